// One keeper connection with its Keeper stub: made for one operation and dropped after it.
// Heavy (gRPC): include only in .cc files.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "admin-tool/cli/model/errors.h"
#include "messages/messages.grpc.pb.h"

namespace yub::admin::model {

constexpr std::chrono::seconds kCallDeadline{60};
constexpr std::chrono::seconds kSupportDeadline{300};

class Server {
 public:
  // Opens a plain-text connection; it is set up in the background, so an unreachable
  // keeper shows only at the first call.
  static std::expected<std::unique_ptr<Server>, Error> New(const std::string& address);

  messages::Keeper::Stub& Client() { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<messages::Keeper::Stub> stub_;
};

// "rpc error: code = <name> desc = <message>", the text a failed call renders as.
std::string RpcErrorText(const grpc::Status& status);

// The first text field of req (nested messages included) that is not UTF-8, which the RPC
// layer could not send: kInput "<field> is not UTF-8 text" with exit status 2.
std::expected<void, Error> CheckTextFields(const google::protobuf::Message& req);

// Whether the RPC library refused the call for want of a thread, before any handler saw it: a
// burst of other calls holds the keeper's threads for a moment, and the same call may be sent
// again. The keeper's own refusals (RESOURCE_EXHAUSTED too) have other texts and stand.
bool RefusedBeforeHandling(const grpc::Status& status);

// Calls one Keeper method with a fresh deadline; a failure is kServer around the RPC error. A
// call the library refused before handling it is sent again a few times, within about 3 s.
template <class Req, class Rep>
std::expected<Rep, Error> Call(Server& s,
                               grpc::Status (messages::Keeper::Stub::*method)(grpc::ClientContext*,
                                                                              const Req&, Rep*),
                               const Req& req, std::chrono::seconds deadline = kCallDeadline) {
  if (auto ok = CheckTextFields(req); !ok) return std::unexpected(ok.error());
  std::chrono::milliseconds pause{50};
  for (int attempt = 1;; ++attempt) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    Rep rep;
    grpc::Status st = (s.Client().*method)(&ctx, req, &rep);
    if (st.ok()) return rep;
    if (attempt >= 7 || !RefusedBeforeHandling(st)) return std::unexpected(Error{Kind::kServer, RpcErrorText(st)});
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(800));
  }
}

}  // namespace yub::admin::model
