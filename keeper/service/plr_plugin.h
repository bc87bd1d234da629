// The product's UI plug-in package in the keeper's working folder: finding it, reading its
// description, re-packing it with the appliance's URL and the middleware's certificate, and the
// records the plug-in operations exchange with Pellory and keep in the configuration.
// Local work only: nothing here talks to Pellory. Free functions, safe on any thread; two
// re-packings at once use separate private folders.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kErrWyxPlrPluginZipNotFound[] = "yub pellory plug-in Zip file is absent";
inline constexpr char kErrWYXPLRPluginError[] = "yub pellory plugin error";
inline constexpr char kErrWYXPLRPluginInstall[] = "installing yub pellory plugin error";
inline constexpr char kErrWYXPLRIntalledPlugin[] = "can not find the installed plugin info";
inline constexpr char kReadManifestError[] = "Read ManifestContent Error";
// What a UI plug-in package may inflate to: manifest.json and app-config.json, any other entry,
// and the whole package.
inline constexpr size_t kMaxDescriptionEntryBytes = 1024 * 1024;
inline constexpr size_t kMaxEntryBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxPackageBytes = 256 * 1024 * 1024;
// The configuration key of the local record of the installed package.
inline constexpr char kInstalledPluginKey[] = "halvek.fidu.ui-plugin";

// The plug-in's description, read from the package's manifest.json.
struct PLRPlugin {
  std::string pluginName, vendor, description, version, license, link;
  bool tenant_scoped = false, provider_scoped = false, enabled = false;
};

// One UI extension as Pellory lists it.
struct PLRPluginResponse : PLRPlugin {
  std::string id, plugin_status, resourcePath;
};

// The product's extension as the keeper reports it.
struct InstalledPluginResponse : PLRPluginResponse {
  std::string apiUrl;
};

// The plug-in's run-time configuration (app-config.json). VIPConfig is the JSON text of an
// object with members of any kind.
struct VIPConfigJson {
  std::string apiPrefix, apiUrl;
  std::string VIPConfig = "{}";
};

// The keeper's record of the package it installed, kept under kInstalledPluginKey.
struct InstalledPlugin {
  std::string filename, version, apiPrefix, apiUrl;
  bool operator==(const InstalledPlugin&) const = default;
};

// JSON texts with the keys in the records' order, every key written.
std::string ToJson(const PLRPlugin& p);
std::string ToJson(const InstalledPluginResponse& p);
std::string ToJson(const InstalledPlugin& p);
std::string ToJson(const VIPConfigJson& c);

// Decoders: a missing key reads as empty or false; a member of the wrong kind is an error.
Result<std::vector<PLRPluginResponse>> DecodePluginList(std::string_view json);
Result<InstalledPlugin> DecodeInstalledPlugin(std::string_view json);
Result<VIPConfigJson> DecodeVIPConfig(std::string_view json);

// The package's file name in folder (the last "wyx-ui-plr-plugin*.zip" in name order), or "".
std::string GetLocalPLRPluginName(const std::string& folder);
// The version part of a package name ("wyx-ui-plr-plugin-<version>.zip" less 18 and 8
// characters); a name of another form is its own version.
std::string PluginVersionOf(const std::string& name);

// The description from the package's manifest.json.
Result<PLRPlugin> GetLocalPLRPluginInfo(const std::string& folder);

// The DER bytes of the middleware's certificate, for the package's certificate entry.
using CertificateSource = std::function<Result<std::string>()>;

// A re-packed copy of the package in a private folder of its own, removed with the object.
class RePackedPlugin {
 public:
  RePackedPlugin() = default;
  RePackedPlugin(RePackedPlugin&& other) noexcept;
  RePackedPlugin& operator=(RePackedPlugin&& other) noexcept;
  ~RePackedPlugin();

  const std::string& path() const { return path_; }  // "<private folder>/plr.<package name>"
  // The local record built while rewriting app-config.json; none when the package has no
  // such entry. The caller stores it once the plug-in is registered.
  const std::optional<InstalledPlugin>& record() const { return record_; }

 private:
  friend Result<RePackedPlugin> ReZipLocalPLRPlugin(const std::string&, const std::string&,
                                                    const CertificateSource&);
  std::string dir_, path_;
  std::optional<InstalledPlugin> record_;
};

// Re-packs the package of folder for the appliance URL api_url: every app-config.json entry
// points at api_url, every fidu-ssl.cer entry holds the certificate. The private folder is made
// under $TMPDIR (else /tmp) with mode 0700.
Result<RePackedPlugin> ReZipLocalPLRPlugin(const std::string& folder, const std::string& api_url,
                                           const CertificateSource& certificate);

// The record stored under kInstalledPluginKey (reads only the configuration).
Result<InstalledPlugin> GetInstalledPluginInfo(ConfigService& config);
// Stores the record under kInstalledPluginKey and saves the configuration.
Status StoreInstalledPlugin(ConfigService& config, const InstalledPlugin& record);

}  // namespace yub::keeper::service
