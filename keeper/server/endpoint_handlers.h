// The Keeper handlers that store and read endpoints and compare outside certificates:
// SetEndpointConfig, GetEndpointConfig, SetSystemEndpoint and IsSameCert. They reach the
// configuration and the endpoint tests through Shared() (bound by the RPC server's Init) and
// may run on several RPC threads at once. A returned error becomes the RPC error's text.
#pragma once

#include <functional>

#include "keeper/server/queue.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/registry.h"

namespace messages {
class EndpointConfig;
class OperateReply;
class SystemEndpointRequest;
}  // namespace messages

namespace yub::keeper::server {

inline constexpr char errUnknownEndpointType[] = "unknown endpoint type";

using EndpointTest = std::function<service::Status(const service::EndpointConfig&)>;

// Writes URL, user name and password under the first keys of the list (no save).
service::Status saveEndpointConfig(const service::KeyList& keys,
                                   const service::EndpointConfig& record);
// The common store-and-test path of SetEndpointConfig.
service::Result<messages::OperateReply> PushEndpointConfig(const messages::EndpointConfig& request,
                                                           const EndpointTest& test,
                                                           const service::KeyList& keys);

service::Result<messages::OperateReply> SetEndpointConfig(const messages::EndpointConfig& request,
                                                          MessageQueue* queue);
service::Result<messages::OperateReply> GetEndpointConfig(const messages::EndpointConfig& request);
service::Result<messages::OperateReply> SetSystemEndpoint(
    const messages::SystemEndpointRequest& request);
service::Result<messages::OperateReply> IsSameCert(const messages::EndpointConfig& request);

}  // namespace yub::keeper::server
