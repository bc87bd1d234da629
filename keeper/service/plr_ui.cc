// The UI plug-in operations of the Pellory client: registration, removal, listing and the
// start-up upgrade. Every Pellory reply is checked: a step Pellory refuses is an error. The
// bearer token goes only to the endpoint's own scheme, host and port.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/boundedjson/bounded_json.h"
#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/endpoint.h"
#include "keeper/service/log.h"
#include "keeper/service/plr.h"
#include "keeper/service/ssl_client.h"

namespace yub::keeper::service {
namespace {

// Appended to the endpoint's URL. The extension's own address adds "/<id>", and the package and
// publishing steps add further segments to that.
constexpr char kUiExtensions[] = "/cloudapi/extensions/ui";

// from must not be empty, or the search would match at every step and never end. The position
// moves past the inserted text, so a replacement that contains from isn't replaced again.
std::string ReplaceEvery(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

bool Accepted(long status) { return status >= 200 && status < 300; }

std::string Refusal(std::string_view what, long status) {
  return fmt::format("can't {} with response code [{}]", what, status);
}

// Scheme, host (lower case) and port of an http(s) URL; nullopt when it is none.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Origin o{url.substr(0, sep), "", 0};
  for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.scheme != "https" && o.scheme != "http") return std::nullopt;
  // Without a path, query or fragment the search gives npos; the length is then larger than the
  // rest of the text and substr stops at its end.
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - sep - 3);
  if (authority.find('@') != std::string::npos || authority.empty()) return std::nullopt;
  std::string port;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    o.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    o.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    // At most five digits, and digits alone, keep std::stoi from throwing.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    o.port = std::stoi(port);
  }
  return o;
}

// The token may be sent to url only when it is on the endpoint's Pellory.
Status OnPellory(const std::string& url, const EndpointConfig& endpoint) {
  auto target = OriginOf(url);
  auto pellory = OriginOf(endpoint.url);
  // A URL that can't be parsed on either side counts as a mismatch, so the token stays here in
  // doubt.
  if (!target || !pellory || !(*target == *pellory))
    return Fail(fmt::format("refuse to send the Pellory token to {}: not the Pellory endpoint", url));
  return {};
}

// An extension id as one path segment.
std::string PathSegment(const std::string& id) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and a byte above 127 has
  // to print as two hex digits. "urn:ext:1" passes unchanged, while "a/b" becomes "a%2Fb" and
  // can't add a path level.
  for (unsigned char c : id) {
    if (std::isalnum(c) || std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string Bearer(const std::string& token) { return fmt::format("Bearer {}", token); }

// The requests of one group share a client, the Accept header and one token.
struct Session {
  // Both references belong to the caller, which must keep the client and the endpoint alive as
  // long as the session. Sessions here are locals of the functions that received them.
  const httpclient::HttpClient& client;
  const EndpointConfig& endpoint;
  std::string accept;
  std::string token;

  std::vector<httpclient::HttpHeader> Headers(bool json_body) const {
    std::vector<httpclient::HttpHeader> h{{"Authorization", Bearer(token)}};
    if (json_body) h.push_back({"Content-Type", "application/json"});
    h.push_back({"Accept", accept});
    return h;
  }
};

// Gets the token first, so a failed login ends here without a session. The header lookup has no
// failure of its own to report.
Result<Session> Open(const httpclient::HttpClient& client, const EndpointConfig& endpoint) {
  auto token = GetPLRToken(client, endpoint);
  if (!token) return Fail(token.error());
  return Session{client, endpoint, GetPLRAcceptHeaders(client, endpoint.url), std::move(*token)};
}

// Opens a session of its own for each call, so callers need no token. The status is checked before
// decoding; otherwise an error body could be reported as a malformed list.
Result<std::vector<PLRPluginResponse>> getPLRPlugInAll(const httpclient::HttpClient& client,
                                                       const EndpointConfig& endpoint) {
  auto s = Open(client, endpoint);
  if (!s) return Fail(fmt::format("failed to get plr token, ERROR: {}", s.error()));
  auto reply = client.Do({.url = endpoint.url + kUiExtensions, .headers = s->Headers(false)});
  if (!reply)
    return Fail(fmt::format("failed to get Pellory plugin list by system admin token, ERROR: {}", reply.error()));
  if (!Accepted(reply->status)) return Fail(Refusal("get Pellory plugin list", reply->status));
  KLOG("[getPLRPlugInAll] {}", reply->body);
  return DecodePluginList(reply->body);
}

// The first product extension of the list (ready ones only when ready_only).
const PLRPluginResponse* ProductExtension(const std::vector<PLRPluginResponse>& list, bool ready_only) {
  // The result points into list, so the caller must keep the list alive and unchanged while using
  // it.
  for (const auto& p : list)
    if (IsProductExtension(p) && (!ready_only || p.plugin_status == "ready")) return &p;
  return nullptr;
}

Status removePLRPlugin(const httpclient::HttpClient& client, const EndpointConfig& endpoint,
                       const std::string& id) {
  auto s = Open(client, endpoint);
  if (!s) return Fail(fmt::format("get Pellory token, ERROR: {}", s.error()));
  const std::string base = endpoint.url + kUiExtensions + "/" + PathSegment(id);
  // The package goes first, then the extension that owned it. Because 404 counts as done, a
  // removal that stopped between the two requests can simply be repeated.
  for (const std::string& url : {base + "/plugin", base}) {
    auto reply = client.Do({.method = "DELETE", .url = url, .headers = s->Headers(false)});
    if (!reply) return Fail(fmt::format("do delete plugin of Pellory request, ERROR: {}", reply.error()));
    // Absent already is what a delete wants.
    if (!Accepted(reply->status) && reply->status != 404)
      return Fail(Refusal("delete plugin of Pellory", reply->status));
  }
  KLOG("[removePLRPlugin] Removed the UI plugin {} from Pellory", id);
  return {};
}

Result<VIPConfigJson> getAppConfigJson(const httpclient::HttpClient& client, const EndpointConfig& endpoint,
                                       const std::string& resource_path) {
  auto token = GetPLRToken(client, endpoint);
  if (!token) return Fail(token.error());
  // Pellory may list the resource under the system tenant's path; "/tenant/System/a" is fetched as
  // "/provider/a" to match the provider login used here.
  std::string path = ReplaceEvery(resource_path, "tenant/System", "provider");
  std::string url = (path.starts_with("http") ? path : endpoint.url + path) + "/assets/wyx-ui/" + "app-config.json";
  KLOG("[getAppConfigJson] Resource URL: {}", url);
  // The address may come complete from Pellory's listing and the request below carries the token,
  // so the origin has to be checked before sending.
  if (auto on = OnPellory(url, endpoint); !on) return Fail(on.error());
  // The token travels as a cookie here, not in the Authorization header that Session builds.
  auto reply = client.Do({.url = url, .headers = {{"Cookie", "nebrix_jwt=" + *token}}});
  if (!reply) {
    KLOG("[getAppConfigJson] Can't get {} from {}", "app-config.json", url);
    return Fail(reply.error());
  }
  if (!Accepted(reply->status)) return Fail(Refusal("get app config json", reply->status));
  KLOG("[getAppConfigJson] Get AppConfig by {}\nresult : {}", url, reply->body);
  return DecodeVIPConfig(reply->body);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream data;
  // An empty file sets the fail bit on data, not on in, so it is returned as an empty string. Only
  // a real read error shows in in.bad().
  data << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: failed", path));
  return data.str();
}

// postExtenstion: the new extension's id.
Result<std::string> postExtenstion(const Session& s, const PLRPlugin& plugin) {
  // In this step the exact reasons go to the log, and the caller gets just the general plug-in
  // error.
  auto reply = s.client.Do({.method = "POST", .url = s.endpoint.url + kUiExtensions,
                            .headers = s.Headers(true), .body = ToJson(plugin)});
  if (!reply) {
    KLOG("[postExtension] Failed to do request, ERROR: {}", reply.error());
    return Fail(kErrWYXPLRPluginError);
  }
  if (!Accepted(reply->status)) {
    KLOG("[postExtension] Failed to do request, ERROR: {}", Refusal("post UI extension", reply->status));
    return Fail(kErrWYXPLRPluginError);
  }
  nlohmann::json body = common::boundedjson::ParseOrDiscarded(reply->body);
  if (body.is_discarded() || !body.is_object()) {
    KLOG("[postExtension] Failed to unmarshal response, ERROR: {}", "the reply is no JSON object");
    return Fail(kErrWYXPLRPluginError);
  }
  auto id = body.find("id");
  // Without an id the following steps would have no address, so a missing, null or empty one ends
  // the installation.
  if (id == body.end() || id->is_null() || (id->is_string() && id->get<std::string>().empty())) {
    KLOG("[postExtension] Failed to unmarshal response, ERROR: {}", "the reply holds no id");
    return Fail(kErrWYXPLRPluginError);
  }
  // A numeric id is accepted as its JSON text: 42 becomes "42".
  std::string eid = id->is_string() ? id->get<std::string>() : id->dump();
  KLOG("[postExtension] RespObj : {}, eid : {}", reply->body, eid);
  return eid;
}

// postPlugin: announces the file; answers the transfer URL of the reply's Link header.
Result<std::string> postPlugin(const Session& s, const std::string& id, const std::string& file) {
  // The size is announced before the file is sent, and uploadPlugin reads the file again later, so
  // it must not change in between.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0)
    return Fail(fmt::format("get zip file size, ERROR: stat {}: {}", file, std::strerror(errno)));
  // Takes the part after the last "/"; with no slash rfind gives npos, and adding 1 wraps to 0,
  // which keeps the whole name. The JSON library does the quoting of the name.
  std::string body = "{\"fileName\":" + nlohmann::json(file.substr(file.rfind('/') + 1)).dump() +
                     ",\"size\":" + std::to_string(st.st_size) + "}";
  auto reply = s.client.Do({.method = "POST",
                            .url = s.endpoint.url + kUiExtensions + "/" + PathSegment(id) + "/plugin",
                            .headers = s.Headers(true),
                            .body = body});
  if (!reply) return Fail(fmt::format("do request to post UI plugin, ERROR: {}", reply.error()));
  if (!Accepted(reply->status)) return Fail(Refusal("post UI plugin to Pellory", reply->status));
  auto link = reply->Header("Link");
  if (!link) return Fail(kErrWYXPLRPluginError);
  auto close = link->find('>');
  // Expects the form "<url>;...". For "<>" the closing bracket is at 1, so the test for less than
  // 2 refuses an empty URL.
  if (link->empty() || link->front() != '<' || close == std::string::npos || close < 2)
    return Fail(kErrWYXPLRPluginError);
  std::string url = link->substr(1, close - 1);
  // A path alone is completed with the endpoint's URL, which also gives OriginOf a scheme to work
  // with.
  if (url.starts_with("/")) url = s.endpoint.url + url;
  // The URL comes from a reply header and uploadPlugin will send the bearer token to it, so it
  // must lie on the endpoint's own origin.
  if (auto on = OnPellory(url, s.endpoint); !on) return Fail(on.error());
  return url;
}

// Sends to transfer without checking it again: it relies on postPlugin having compared the origin.
// The whole package is held in memory for the request.
Status uploadPlugin(const Session& s, const std::string& transfer, const std::string& file) {
  auto data = ReadWholeFile(file);
  if (!data) {
    KLOG("[uploadPlugin] Failed to open YUB plugin file, ERROR: {}", data.error());
    return Fail(data.error());
  }
  auto reply = s.client.Do({.method = "PUT", .url = transfer, .headers = s.Headers(true), .body = std::move(*data)});
  if (!reply) {
    KLOG("[uploadPlugin] Failed to do upload plugin request, ERROR: {}", reply.error());
    return Fail(reply.error());
  }
  if (!Accepted(reply->status)) {
    std::string why = Refusal("upload UI plugin to Pellory", reply->status);
    KLOG("[uploadPlugin] Failed to do upload plugin request, ERROR: {}", why);
    return Fail(why);
  }
  return {};
}

Status publishExtension(const Session& s, const std::string& id) {
  auto reply = s.client.Do({.method = "POST",
                            .url = s.endpoint.url + kUiExtensions + "/" + PathSegment(id) + "/tenants/publishAll",
                            .headers = s.Headers(true)});
  if (!reply) return Fail(fmt::format("do publish extension request, ERROR: {}", reply.error()));
  if (!Accepted(reply->status)) return Fail(Refusal("publish UI extension", reply->status));
  return {};
}

// installPLRPlugin: register, announce, upload, publish; answers the new extension's id.
Result<std::string> installPLRPlugin(const httpclient::HttpClient& client, const EndpointConfig& endpoint,
                                     const PLRPlugin& plugin, const std::string& file) {
  // Logs the detailed reason and gives the caller the fixed installation text instead.
  auto failed = [](const std::string& why) {
    KLOG("[installPLRPlugin] Failed to install ui plugin, ERROR: {}", why);
    return Fail(kErrWYXPLRPluginInstall);
  };
  // One session serves all the steps below. Their order is forced by the data: registering yields
  // the id, announcing yields the transfer URL, and publishing comes last so that tenants aren't
  // given an extension without its package.
  auto s = Open(client, endpoint);
  if (!s) return failed(s.error());
  auto id = postExtenstion(*s, plugin);
  if (!id) return failed(id.error());
  KLOG("[installPLRPlugin] Get eid {} from plr", *id);
  auto transfer = postPlugin(*s, *id, file);
  if (!transfer) return failed(transfer.error());
  if (auto up = uploadPlugin(*s, *transfer, file); !up) {
    KLOG("[installPLRPlugin] Failed to install ui plugin as failed to upload plugin");
    return Fail(kErrWYXPLRPluginInstall);
  }
  // Unlike the earlier steps, a publishing failure reaches the caller with its own text.
  if (auto pub = publishExtension(*s, *id); !pub) return Fail(pub.error());
  return *id;
}

}  // namespace

EndpointConfig ReadPLRConfig(ConfigService& config) {
  EndpointConfig e = GetEndpointConfig(config, PlrKeys);
  // The API token has a key of its own; GetPLRToken prefers it to the user name and password when
  // both are set.
  e.token = config.GetConfigValue(std::string(kPlrApiTokenKey));
  return e;
}

// The name only has to contain "Yubrel", so "Yubrel Storage" matches, but the vendor must be
// exactly "Halvek". The manifest of a new package must meet this too, or ListWYXPlugin won't find
// it after the installation.
bool IsProductExtension(const PLRPlugin& p) {
  return p.pluginName.find("Yubrel") != std::string::npos && p.vendor == "Halvek";
}

httpclient::HttpClient PLRServiceObject::Client() const {
  // A client factory given to the object wins; this is how the tests reach their fake server.
  // Otherwise the client is built from the configuration.
  return client_ ? client_() : GetSSLClient(Config());
}

ConfigService* PLRServiceObject::Config() const { return config_; }

Result<InstalledPlugin> PLRServiceObject::GetInstalledPluginInfo() {
  ConfigService* config = Config();
  if (config == nullptr) return Fail(kErrWYXPLRIntalledPlugin);
  // The qualifier is needed because the member function of the same name hides the free one.
  return service::GetInstalledPluginInfo(*config);
}

Status PLRServiceObject::RemoveWYXPlugin(const EndpointConfig& endpoint) {
  auto client = Client();
  auto list = getPLRPlugInAll(client, endpoint);
  if (!list) return Fail(list.error());
  // Extensions that aren't ready count as well, so a half-finished installation can be removed.
  // Just the first match is taken.
  const PLRPluginResponse* product = ProductExtension(*list, false);
  if (product == nullptr) return Fail(kNoPluginToUninstall);
  return removePLRPlugin(client, endpoint, product->id);
}

Result<InstalledPluginResponse> PLRServiceObject::ListWYXPlugin(const EndpointConfig& endpoint) {
  auto client = Client();
  auto list = getPLRPlugInAll(client, endpoint);
  if (!list) {
    KLOG("[ListWYXPlugin] Failed to get Pellory plugin list, ERROR: {}", list.error());
    return Fail(fmt::format("failed to get Pellory plugin list, ERROR: {}", list.error()));
  }
  KLOG("[ListWYXPlugin] Plugin list of Pellory: {} extensions", list->size());
  const PLRPluginResponse* product = ProductExtension(*list, true);
  if (product == nullptr) return Fail(kNoReadyPlugin);
  InstalledPluginResponse out;
  // Copies the listed part into the larger record and leaves apiUrl empty until the configuration
  // has been read.
  static_cast<PLRPluginResponse&>(out) = *product;
  // The plug-in is still reported when its configuration can't be fetched, with an empty apiUrl.
  if (auto config = getAppConfigJson(client, endpoint, product->resourcePath); !config)
    KLOG("[ListWYXPlugin] Failed to get app config json file, ERROR: {}", config.error());
  else
    out.apiUrl = config->apiUrl;
  return out;
}

Result<std::string> PLRServiceObject::InstallWYXPlugin(const EndpointConfig& endpoint,
                                                       const std::string& api_url) {
  // Held to the end, including the pauses of the final listing, so two installations on this
  // object can't remove each other's extension.
  std::lock_guard lock(install_mu_);
  auto plugin = GetLocalPLRPluginInfo(plugin_path_);
  if (!plugin) return Fail(plugin.error());
  // The manifest reader leaves this false, and the flag is part of the JSON that registers the
  // extension.
  plugin->enabled = true;

  auto client = Client();
  // What Pellory holds now is removed only once the new registration is in place.
  auto before = getPLRPlugInAll(client, endpoint);
  if (!before) {
    KLOG("[InstallWYXPlugin] Failed to get Pellory plugin list, ERROR: {}", before.error());
    return Fail(before.error());
  }

  // Runs only if the package has a certificate entry, so a missing certificate service matters
  // only then.
  CertificateSource certificate = [this]() -> Result<std::string> {
    if (cert_ == nullptr) return Fail("Get CertificateService Error");
    return cert_->GetCertficateData();
  };
  // packed must live until the upload is over, since its destructor deletes the file.
  auto packed = ReZipLocalPLRPlugin(plugin_path_, api_url, certificate);
  if (!packed) {
    KLOG("[InstallWYXPlugin] ReZip the plugin, ERROR: {}", packed.error());
    return Fail(packed.error());
  }

  auto id = installPLRPlugin(client, endpoint, *plugin, packed->path());
  if (!id) return Fail(id.error());

  for (const auto& old : *before) {
    // Ready or not, every earlier product extension goes, including one left by a failed attempt.
    // The new id is skipped in case Pellory answered with an id that was already listed.
    if (!IsProductExtension(old) || old.id == *id) continue;
    if (auto removed = removePLRPlugin(client, endpoint, old.id); !removed) {
      KLOG("[InstallWYXPlugin] Failed to remove the old UI plugin {}, ERROR: {}", old.id, removed.error());
      // Returning before the record is stored leaves the old file name in the configuration, so
      // AutoUpgradeUI sees a difference and tries again.
      return Fail(removed.error());
    }
  }

  // Recorded only now, so that a failed installation is tried again at the next start.
  if (packed->record()) {
    // A record that can't be saved is only logged, because the plug-in is already in place on
    // Pellory.
    if (ConfigService* config = Config(); config == nullptr) {
      KLOG("[InstallWYXPlugin] Failed to save the plugin record, ERROR: {}", "no configuration store");
    } else if (auto stored = StoreInstalledPlugin(*config, *packed->record()); !stored) {
      KLOG("[InstallWYXPlugin] Failed to save the plugin record, ERROR: {}", stored.error());
    }
  }

  // buildResponseForInstallUIPlugin
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto listed = ListWYXPlugin(endpoint)) return ToJson(*listed);
    KLOG("[buildResponseForInstallUIPlugin] Can't get YUB UI Plugin after install-ui-plugin @ {}", attempt);
    std::this_thread::sleep_for(list_retry_pause);
  }
  return Fail(kNoPluginAfterInstall);
}

// Returns true only when an installation ran and succeeded; having nothing to do and failing both
// give false.
bool PLRServiceObject::AutoUpgradeUI() {
  ConfigService* config = Config();
  auto text = config != nullptr ? config->GetConfigValueWithCheck(kInstalledPluginKey) : std::nullopt;
  if (!text) {
    KLOG("[AutoUpgradeUI] The UI-Plugin info does not exist. Please run command 'yub ui show' firstly!");
    return false;
  }
  auto record = DecodeInstalledPlugin(*text);
  if (!record) return false;
  std::string current = GetLocalPLRPluginName(plugin_path_);
  // Compares file names, not version order, so an older package is installed too. With no package
  // in the folder the names differ as well, and InstallWYXPlugin then fails on the manifest before
  // it contacts Pellory.
  if (current == record->filename) {
    KLOG("[AutoUpgradeUI] UI has already been installed to Pellory! [{}]", current);
    return false;
  }
  KLOG("[AutoUpgradeUI] Prepare to upgrade [{}] to Pellory", current);
  auto installed = InstallWYXPlugin(ReadPLRConfig(*config), ReplaceEvery(record->apiUrl, "/api/v1", ""));
  if (!installed) KLOG("[AutoUpgradeUI] Failed to upgrade the UI plugin, ERROR: {}", installed.error());
  return installed.has_value();
}

}  // namespace yub::keeper::service
