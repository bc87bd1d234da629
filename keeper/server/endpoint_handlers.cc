/*
 * Carries endpoint requests to the EndpointService and its answers back into reply messages. Each
 * handler logs, makes one service call that does the work and passes the outcome through Reply.
 * SetEndpointConfig does a little more, looking up the kind to name it in the log and to post its
 * queue item after a successful store. No state is held here; service and queue come in as
 * arguments.
 */
#include "keeper/server/endpoint_handlers.h"

#include "keeper/service/log.h"
#include "messages/messages.pb.h"

namespace yub::keeper::server {

using service::Result;

namespace {

// An error stays an error, while a code such as 401 or 409 is an ordinary answer and travels
// inside the reply. The answer is taken by value so its message can be moved out.
Result<messages::OperateReply> Reply(Result<service::EndpointAnswer> answer) {
  if (!answer) return service::Fail(answer.error());
  messages::OperateReply r;
  r.set_code(answer->code);
  r.set_message(std::move(answer->message));
  return r;
}

// The type is not part of the record; callers pass it beside the record as an int.
service::EndpointConfig Record(const messages::EndpointConfig& request) {
  return {.url = request.url(),
          .username = request.username(),
          .password = request.password(),
          .region = request.region(),
          .token = request.token()};
}

}  // namespace

Result<messages::OperateReply> SetEndpointConfig(service::EndpointService& endpoints,
                                                 const messages::EndpointConfig& request,
                                                 MessageQueue* queue) {
  KLOG("{} function has been called by CLI to {}\n", "SetEndpointConfig",
       "set endpoint configurations into file system via keeper");
  int type = static_cast<int>(request.type());
  auto answer = endpoints.Set(type, Record(request));
  // Null for an unknown type, so both uses below test the pointer first.
  const service::EndpointKind* kind = service::EndpointKindOf(type);
  if (!answer) {
    if (kind != nullptr && !kind->label.empty())
      KLOG("[SetEndpointConfig] Failed to set {} configurations, ERROR: {}", kind->label,
           answer.error());
    return service::Fail(answer.error());
  }
  // Reached for a 401 answer too, because the endpoint was stored even though its test failed.
  // Returning earlier on an error keeps refused requests out of the queue.
  if (queue && kind != nullptr) queue->Post({std::string(kind->queue_item), true});
  return Reply(std::move(answer));
}

Result<messages::OperateReply> GetEndpointConfig(service::EndpointService& endpoints,
                                                 const messages::EndpointConfig& request) {
  KLOG("{} function has been called by CLI to {}\n", "GetEndpointConfig",
       "get endpoint configuration from keeper");
  return Reply(endpoints.Get(static_cast<int>(request.type())));
}

Result<messages::OperateReply> SetSystemEndpoint(service::EndpointService& endpoints,
                                                 const messages::SystemEndpointRequest& request) {
  KLOG("set system endpoint");
  KLOG("{} function has been called by CLI to {}\n", "set system endpoint",
       fmt::format("system endpoint with endpoint={} and region={}", request.endpoint(),
                   request.region()));
  return Reply(endpoints.SetSystem(request.endpoint(), request.region()));
}

Result<messages::OperateReply> IsSameCert(service::EndpointService& endpoints,
                                          const messages::EndpointConfig& request) {
  KLOG("{} function has been called by CLI to {}\n", "IsSameCert",
       "check whether the third party certificate is same with previous");
  return Reply(endpoints.IsSameCert(static_cast<int>(request.type()), request.url()));
}

}  // namespace yub::keeper::server
