// The Pellory client of the keeper (registry "PLR"): the choice of the API version for the
// Accept header, the two ways to an access token, the paged query of the account's rights, and
// the endpoint test built from them. The UI plug-in operations build on the same calls.
// Thread-safe: the only shared state is the Accept-header cache, guarded here.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/httpclient/http_client.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/plr_plugin.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class CertificateService;
class ConfigService;

inline constexpr char kDefaultPLRAcceptHeader[] = "application/json;version=36.0";

// The rights the Pellory account must hold, in this order.
const std::vector<std::string>& PLRRequiredRights();

// The Accept header for requests to a Pellory: the highest undeprecated version of its
// /api/versions list, cached process-wide once found (not per URL). Never fails: without a
// usable list it answers the default and leaves the cache empty.
std::string GetPLRAcceptHeaders(const httpclient::HttpClient& client, const std::string& url);
// Empties the cache (every endpoint test selects the version anew).
void ResetPLRAcceptHeaders();

Result<std::string> GetPLRTokenByApiToken(const httpclient::HttpClient& client,
                                          const EndpointConfig& endpoint);
Result<std::string> GetPLRTokenByUser(const httpclient::HttpClient& client,
                                      const EndpointConfig& endpoint);
// By API token when one is set, else by user and password.
Result<std::string> GetPLRToken(const httpclient::HttpClient& client, const EndpointConfig& endpoint);

// Every right the token's account holds, over all pages (page size 128).
Result<std::vector<std::string>> GetPLRProviderRightsByToken(const httpclient::HttpClient& client,
                                                             const std::string& url,
                                                             const std::string& token);
// Nothing when all required rights are held, else "the required rights [%s] are absent".
Status CheckPLRProviderRightsByToken(const httpclient::HttpClient& client, const std::string& url,
                                     const std::string& token);

inline constexpr char kNoPluginToUninstall[] = "No YUB UI-Plugin to uninstall!";
inline constexpr char kNoReadyPlugin[] = "can't get Pellory YUB plugin";
inline constexpr char kNoPluginAfterInstall[] = "Can't get YUB UI Plugin after install-ui-plugin";

// The product's extension among those Pellory lists: "pluginName" holds "Yubrel" and "vendor"
// is "Halvek".
bool IsProductExtension(const PLRPlugin& p);

// The stored Pellory endpoint: URL, user, password and API token.
EndpointConfig ReadPLRConfig(ConfigService& config);

// What testing Pellory answers while no Pellory URL is configured.
inline constexpr char kPlrUrlEmpty[] = "Pellory URL is empty";

class PLRService : public WYXService {
 public:
  // Re-installs the UI plug-in when the package in the working folder is not the one recorded
  // as installed; true only when it re-installed successfully.
  virtual bool AutoUpgradeUI() = 0;
  // The local record of the installed package (the configuration only, never Pellory).
  virtual Result<InstalledPlugin> GetInstalledPluginInfo() = 0;
  // Registers the package for the appliance URL api_url; answers the new extension's
  // InstalledPluginResponse as JSON.
  virtual Result<std::string> InstallWYXPlugin(const EndpointConfig& endpoint,
                                               const std::string& api_url) = 0;
  // The product's ready extension, with the appliance URL of its served app-config.json.
  virtual Result<InstalledPluginResponse> ListWYXPlugin(const EndpointConfig& endpoint) = 0;
  // Removes the product's (first) extension from Pellory.
  virtual Status RemoveWYXPlugin(const EndpointConfig& endpoint) = 0;
  // A token can be had and the account holds the required rights.
  virtual Status TestPLR(const EndpointConfig& endpoint) = 0;
};

class PLRServiceObject : public PLRService {
 public:
  using ClientFactory = std::function<httpclient::HttpClient()>;

  // `client` makes the outbound HTTPS client of each test; by default the keeper's
  // GetSSLClient over the configuration store.
  PLRServiceObject(WYXServicesMap* services, std::string plugin_path, ClientFactory client = {});
  Status Init() override;  // binds CONFIG and CERT
  std::vector<std::string> Dependencies() const override { return {"CONFIG", "CERT"}; }
  bool AutoUpgradeUI() override;
  Result<InstalledPlugin> GetInstalledPluginInfo() override;
  Result<std::string> InstallWYXPlugin(const EndpointConfig& endpoint,
                                       const std::string& api_url) override;
  Result<InstalledPluginResponse> ListWYXPlugin(const EndpointConfig& endpoint) override;
  Status RemoveWYXPlugin(const EndpointConfig& endpoint) override;
  Status TestPLR(const EndpointConfig& endpoint) override;

  const std::string& PluginPath() const { return plugin_path_; }
  // The pause between the listings that confirm an installation (tests shorten it).
  std::chrono::milliseconds list_retry_pause{1000};

 private:
  httpclient::HttpClient Client() const;
  ConfigService* Config() const;

  WYXServicesMap* services_;
  std::string plugin_path_;
  ClientFactory client_;
  ConfigService* config_ = nullptr;
  CertificateService* cert_ = nullptr;
  // One installation at a time: the administrator's and the start-up upgrade share the record.
  std::mutex install_mu_;
};

}  // namespace yub::keeper::service
