// Keeper operations of the ui commands and the printed plug-in block.
#pragma once

#include <expected>
#include <string>

#include "admin-tool/cli/model/errors.h"

namespace yub::admin::model {

class Server;

// Carries the install operation; the commands fill nothing in it.
struct Plugin {};

// The keeper's plug-in document; a missing key reads as empty or false.
struct InstalledPluginResponse {
  std::string pluginName, vendor, description, version, license, link;
  bool tenant_scoped = false, provider_scoped = false, enabled = false;
  std::string id, plugin_status, resourcePath;
  std::string APIURL;  // "apiUrl"
};

// kDecode when the text is no plug-in document.
std::expected<InstalledPluginResponse, Error> DecodePluginDocument(const std::string& text);
std::string FormatInstallPluginInfo(const InstalledPluginResponse& doc);

std::expected<std::string, Error> Install(const Plugin& p, Server& s);
std::expected<std::string, Error> UninstallPLRPlugin(Server& s);
std::expected<std::string, Error> GetPLRPlugin(Server& s);

}  // namespace yub::admin::model
