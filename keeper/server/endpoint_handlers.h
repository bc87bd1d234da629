// The Keeper handlers that store and read endpoints and compare outside certificates:
// SetEndpointConfig, GetEndpointConfig, SetSystemEndpoint and IsSameCert. They log the handler
// line, turn the request into the endpoint service's record and its answer into the reply; the
// work is the endpoint service's. They may run on several RPC threads at once. A returned error
// becomes the RPC error's text.
#pragma once

#include "keeper/server/queue.h"
#include "keeper/service/endpoint_service.h"
#include "keeper/service/registry.h"

namespace messages {
class EndpointConfig;
class OperateReply;
class SystemEndpointRequest;
}  // namespace messages

namespace yub::keeper::server {

inline constexpr const char* errUnknownEndpointType = service::kUnknownEndpointType;

// Posts the kind's queue item (when queue is set) after the endpoint was stored.
service::Result<messages::OperateReply> SetEndpointConfig(service::EndpointService& endpoints,
                                                          const messages::EndpointConfig& request,
                                                          MessageQueue* queue);
service::Result<messages::OperateReply> GetEndpointConfig(service::EndpointService& endpoints,
                                                          const messages::EndpointConfig& request);
service::Result<messages::OperateReply> SetSystemEndpoint(
    service::EndpointService& endpoints, const messages::SystemEndpointRequest& request);
service::Result<messages::OperateReply> IsSameCert(service::EndpointService& endpoints,
                                                   const messages::EndpointConfig& request);

}  // namespace yub::keeper::server
