/*
 * Opens the keeper connection and supplies the helpers around each call. The Call template runs
 * CheckTextFields before sending, asks RefusedBeforeHandling whether a failed attempt may be
 * repeated, and words the final failure with RpcErrorText. Server::New makes the channel first and
 * then the stub that sends through it.
 */
#include "admin-tool/cli/model/server.h"

#include <vector>

#include "common/encoding/utf8.h"

namespace yub::admin::model {
namespace {

// Spells the codes as gRPC's Go library does, for example "Canceled" with one l. The names end up
// in the error text users see, and a code outside the list reads as "Unknown".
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

std::expected<void, Error> CheckTextFields(const google::protobuf::Message& req) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = req.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only the fields that are set, ordered by field number, so the error names
  // the lowest-numbered bad field and unset ones cost nothing.
  refl->ListFields(req, &fields);
  auto bad = [](const FieldDescriptor* f) {
    return std::unexpected(Error{Kind::kInput, f->name() + " is not UTF-8 text", "", 2});
  };
  for (const FieldDescriptor* f : fields) {
    // Fields of type bytes are passed over, since they may hold any content.
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(req, f); ++i)
          if (!common::encoding::IsValidUtf8(refl->GetRepeatedString(req, f, i))) return bad(f);
      } else if (!common::encoding::IsValidUtf8(refl->GetString(req, f))) {
        return bad(f);
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      // Nested messages are checked by recursion. The error carries the inner field's own name,
      // without the path that leads to it.
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(req, f); ++i)
          if (auto ok = CheckTextFields(refl->GetRepeatedMessage(req, f, i)); !ok) return ok;
      } else if (auto ok = CheckTextFields(refl->GetMessage(req, f)); !ok) {
        return ok;
      }
    }
  }
  return {};
}

// The text must match the gRPC library's wording exactly. If that wording differed, the call would
// not be repeated and the error would come back at once.
bool RefusedBeforeHandling(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message() == "Server Threadpool Exhausted";
}

// NOT_FOUND with the message "no row" gives "rpc error: code = NotFound desc = no row".
std::string RpcErrorText(const grpc::Status& status) {
  return std::string("rpc error: code = ") + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

}  // namespace yub::admin::model
