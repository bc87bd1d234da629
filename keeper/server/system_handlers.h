// The Keeper handlers of the middleware life cycle: StartAPI, StopAPI, RestartAPI, StatusAPI
// and StartAPIProgress. They post the auto-start switch to the loop's queue (blocking while it
// is full) and call the SYSTEM service; any RPC thread may run them.
#pragma once

#include "keeper/server/queue.h"
#include "keeper/service/registry.h"
#include "messages/messages.pb.h"

namespace yub::keeper::service {
class SystemService;
class ValidateService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

// The command to run first for a failed required item, or "" for an item that only is logged.
std::string CommandFor(const std::string& item_name);

// values split at every occurrence of delimiter; an empty delimiter splits into characters.
std::vector<std::string> SplitValues(const std::string& values, const std::string& delimiter);

service::Result<messages::OperateReply> StartAPI(service::SystemService& system,
                                                 service::ValidateService* validate, MessageQueue* queue,
                                                 const messages::DebugArgumentList& req);
service::Result<messages::OperateReply> StopAPI(service::SystemService& system, MessageQueue* queue);
service::Result<messages::OperateReply> RestartAPI(service::SystemService& system);
messages::OperateReply StatusAPI(service::SystemService& system);
service::Result<messages::OperateReply> StartAPIProgress(service::SystemService& system);

}  // namespace yub::keeper::server
