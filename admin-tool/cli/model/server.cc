#include "admin-tool/cli/model/server.h"

namespace yub::admin::model {
namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, Error> Server::New(const std::string& address) {
  auto s = std::unique_ptr<Server>(new Server);
  s->channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!s->channel_) {
    return std::unexpected(
        Error{Kind::kNetConnect, "connect to endpoint " + address + " err:\ncannot create channel"});
  }
  s->stub_ = messages::Keeper::NewStub(s->channel_);
  return s;
}

std::string RpcErrorText(const grpc::Status& status) {
  return std::string("rpc error: code = ") + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

}  // namespace yub::admin::model
