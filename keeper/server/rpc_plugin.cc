/*
 * Turns plug-in requests into calls on the PLR service and wraps what comes back as an
 * `OperateReply`. The install, remove and list calls read the PLR endpoint from the configuration
 * anew each time, so a changed setting applies to the next call; the query for the installed
 * plug-in needs no configuration. A service error is logged, then returned as the failed `Result`
 * with its text unchanged. No state is kept here between calls.
 */
#include "keeper/server/rpc_plugin.h"

#include "keeper/service/config.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"

namespace yub::keeper::server {
namespace {

// Used for success only: the code is fixed at 200, and failures leave through `service::Fail`
// without a reply being built.
messages::OperateReply PluginReply(std::string message) {
  messages::OperateReply rep;
  rep.set_code(200);
  rep.set_message(std::move(message));
  return rep;
}

}  // namespace

service::Result<messages::OperateReply> InstallPLRPlugin(service::ConfigService& config,
                                                         service::PLRService& plr) {
  KLOG("{} function has been called by CLI to {}", "InstallPLRPlugin", "install YUB to Pellory");
  service::EndpointConfig endpoint = service::ReadPLRConfig(config);
  auto url = config.GetConfigValueWithCheck("zomi.system.endpoint.url");
  if (!url) {
    // The lookup's own error is dropped for this fixed text, which tells the user which command to
    // run first. Nothing has been sent to the PLR service by then.
    return service::Fail(fmt::format("{}.\nPlease run 'yub endpoint set' in first.\n",
                                     "YUB endpoint URL is empty"));
  }
  std::string api_url = *url;
  if (api_url.ends_with('/')) api_url.pop_back();
  auto installed = plr.InstallWYXPlugin(endpoint, api_url);
  if (!installed) {
    KLOG("[InstallPLRPlugin] Failed to install YUB to Pellory, ERROR: {}", installed.error());
    return service::Fail(installed.error());
  }
  return PluginReply(std::move(*installed));
}

service::Result<messages::OperateReply> RemovePLRPlugin(service::ConfigService& config,
                                                        service::PLRService& plr) {
  KLOG("{} function has been called by CLI to {}", "RemovePLRPlugin", "uninstall YUB from Pellory");
  if (auto removed = plr.RemoveWYXPlugin(service::ReadPLRConfig(config)); !removed) {
    KLOG("[RemovePLRPlugin] Failed to uninstall YUB from Pellory, ERROR: {}", removed.error());
    return service::Fail(removed.error());
  }
  // Success carries no text, so the caller has to go by the code.
  return PluginReply("");
}

service::Result<messages::OperateReply> ListWYXPlugin(service::ConfigService& config,
                                                      service::PLRService& plr) {
  KLOG("{} function has been called by CLI to {}", "ListWYXPlugin",
       "list plugin which has been installed in Pellory");
  auto listed = plr.ListWYXPlugin(service::ReadPLRConfig(config));
  if (!listed) {
    KLOG("[ListWYXPlugin] Failed to list Pellory plugins, ERROR: {}", listed.error());
    return service::Fail(listed.error());
  }
  std::string json = service::ToJson(*listed);
  // Must stay ahead of the return, which moves `json` away.
  KLOG("[ListWYXPlugin] Pellory plugins: {}", json);
  return PluginReply(std::move(json));
}

service::Result<messages::OperateReply> GetInstalledWYXPluginInfo(service::PLRService& plr) {
  KLOG("{} function has been called by CLI to {}", "GetInstalledWYXPluginInfo",
       "get installed YUB plugin informations");
  auto record = plr.GetInstalledPluginInfo();
  if (!record) {
    KLOG("[GetInstalledWYXPluginInfo] Failed to get installed YUB plugin informations, ERROR: {}",
         record.error());
    return service::Fail(record.error());
  }
  return PluginReply(service::ToJson(*record));
}

}  // namespace yub::keeper::server
