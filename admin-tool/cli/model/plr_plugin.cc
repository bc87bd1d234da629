/*
 * Turns the keeper's plug-in replies into the text that the ui commands print. Install and
 * GetPLRPlugin share one path: call the keeper, decode the JSON held in the reply message, format
 * the record as a block. UninstallPLRPlugin needs only the call to succeed. An RPC failure is
 * passed up unchanged, while a document that cannot be read becomes a kDecode error.
 */
#include "admin-tool/cli/model/plr_plugin.h"

#include <google/protobuf/empty.pb.h>

#include <nlohmann/json.hpp>

#include "admin-tool/cli/model/json_text.h"
#include "admin-tool/cli/model/server.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::admin::model {
namespace {

Error Decode(std::string why) { return Error{Kind::kDecode, std::move(why)}; }

// Moves past the inserted text after each replacement, so a replacement that contains from is not
// matched again. from must not be empty: it would match at each position and the loop would not
// end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::expected<InstalledPluginResponse, Error> DecodePluginDocument(const std::string& text) {
  auto parsed = common::boundedjson::Parse(text);
  if (!parsed) return std::unexpected(Decode(parsed.error().message));
  nlohmann::json doc = std::move(*parsed);
  InstalledPluginResponse out;
  // The text "null" gives the default record, with empty strings and false flags, not an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::unexpected(Decode("the plugin document is not a JSON object"));
  // Pairs each JSON key with the address of its field, so another text field needs one more entry
  // here. The first entry spells out std::pair to fix the element type for the bare braces after
  // it.
  for (auto [key, field] : {std::pair{"pluginName", &out.pluginName}, {"vendor", &out.vendor},
                            {"description", &out.description}, {"version", &out.version},
                            {"license", &out.license}, {"link", &out.link}, {"id", &out.id},
                            {"plugin_status", &out.plugin_status}, {"resourcePath", &out.resourcePath},
                            {"apiUrl", &out.APIURL}}) {
    if (auto r = ReadJsonText(doc, key, field); !r) return std::unexpected(Decode(r.error()));
  }
  for (auto [key, field] : {std::pair{"tenant_scoped", &out.tenant_scoped},
                            {"provider_scoped", &out.provider_scoped}, {"enabled", &out.enabled}}) {
    auto it = doc.find(key);
    // A missing key and an explicit null both leave the field false; a string such as "yes" is
    // refused below, not converted.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::unexpected(Decode(std::string("cannot read the value of \"") + key + "\" as a boolean"));
    *field = it->get<bool>();
  }
  return out;
}

std::string FormatInstallPluginInfo(const InstalledPluginResponse& d) {
  std::string out = "[Installed Plugin Info]\n";
  if (!d.APIURL.empty()) {
    out += "\tYUB public URL\t: " + ReplaceAll(d.APIURL, "/api/v1", "/") + "\n";
  } else {
    out += "\tCan't get YUB public URL now, please run 'yub ui show' to try again\n";
  }
  out += "[Plugin Detail]\n";
  out += "\tPlugin Name\t: " + d.pluginName + "\n";
  out += "\tVendor\t\t: " + d.vendor + "\n";
  out += "\tVersion\t\t: " + d.version + "\n";
  out += std::string("\tEnabled\t\t: ") + Bool(d.enabled) + "\n";
  out += "\tID\t\t: " + d.id + "\n";
  out += "\tPlugin Status\t: " + d.plugin_status + "\n";
  out += std::string("\tTenant Scoped\t: ") + Bool(d.tenant_scoped) + "\n";
  out += std::string("\tProvider Scoped\t: ") + Bool(d.provider_scoped) + "\n";
  out += "\tDescription\t: " + d.description + "\n";
  out += "\tLicense\t\t: " + d.license + "\n";
  out += "\tLink\t\t: " + d.link + "\n";
  out += "\tResource Path\t: " + d.resourcePath + "\n";
  return out;
}

// A reply that cannot be decoded is returned as an error even though the keeper has answered the
// call.
std::expected<std::string, Error> Install(const Plugin&, Server& s) {
  messages::HostName req;
  req.set_version("");
  auto rep = Call(s, &messages::Keeper::Stub::InstallPLRPlugin, req);
  if (!rep) return std::unexpected(rep.error());
  auto doc = DecodePluginDocument(rep->message());  // the reply code is not looked at
  if (!doc) return std::unexpected(doc.error());
  return FormatInstallPluginInfo(*doc);
}

std::expected<std::string, Error> UninstallPLRPlugin(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::RemovePLRPlugin, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return std::string("Uninstalled the YUB UI plugin from Pellory successfully!\n");
}

std::expected<std::string, Error> GetPLRPlugin(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::ListWYXPlugin, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  // An empty message means that no plug-in is installed. It must be caught before decoding, where
  // empty text is an error.
  if (rep->message().empty()) return std::string("No YUB UI plugin is found!\n");
  auto doc = DecodePluginDocument(rep->message());
  if (!doc) return std::unexpected(doc.error());
  return FormatInstallPluginInfo(*doc);
}

}  // namespace yub::admin::model
