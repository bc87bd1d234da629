// The UI plug-in's Keeper methods: InstallPLRPlugin, RemovePLRPlugin, ListWYXPlugin and
// GetInstalledWYXPluginInfo. No gRPC here, so tests call them.
#pragma once

#include "keeper/service/registry.h"
#include "messages/messages.pb.h"

namespace yub::keeper::service {
class ConfigService;
class PLRService;
}  // namespace yub::keeper::service

namespace yub::keeper::server {

service::Result<messages::OperateReply> InstallPLRPlugin(service::ConfigService& config,
                                                         service::PLRService& plr);
service::Result<messages::OperateReply> RemovePLRPlugin(service::ConfigService& config,
                                                        service::PLRService& plr);
service::Result<messages::OperateReply> ListWYXPlugin(service::ConfigService& config,
                                                      service::PLRService& plr);
service::Result<messages::OperateReply> GetInstalledWYXPluginInfo(service::PLRService& plr);

}  // namespace yub::keeper::server
