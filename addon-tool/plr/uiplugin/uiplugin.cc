/*
 * Turns operations on UI plug-in registrations into JSON requests under one root path and decodes
 * the answers back into the caller's records. Lookups fetch the list and compare on the client
 * side, whereas changes address one registration by its id, so Create or a lookup has to supply
 * that id before Update, Upload or Publish can be called. An upload takes two stages: the
 * announcement carries name, size and digest, and its answer supplies the address the bytes then
 * go to. Failures travel back as error values, and nothing is kept between calls.
 */
#include "addon-tool/plr/uiplugin/uiplugin.h"

#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "addon-tool/crypto/hash.h"
#include "addon-tool/platform/file_stream.h"
#include "addon-tool/plr/pages.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/progress/progress.h"

namespace yub::addon::plr::uiplugin {
namespace {

// Has no trailing slash: list and create use it bare, and One adds the separator before an id.
constexpr const char* kRoot = "/cloudapi/extensions/ui";

// The announcement of an upload, keys in this order.
struct uploadSpec {
  std::string FileName;
  int64_t Size = 0;
  std::string Checksum;
  ChecksumAlgorithm ChecksumAlgo;
  static void Describe(utils::RecordBuilder<uploadSpec>& r) {
    r.Field("FileName", &uploadSpec::FileName, R"(json:"fileName")");
    r.Field("Size", &uploadSpec::Size, R"(json:"size")");
    r.Field("Checksum", &uploadSpec::Checksum, R"(json:"checksum")");
    r.Field("ChecksumAlgo", &uploadSpec::ChecksumAlgo, R"(json:"checksumAlgo")");
  }
};

// The nine keys an update sends.
struct pluginUpdate {
  // Kept apart from Plugin because a record filled by Create or a lookup holds an id and a status.
  // Plugin's omitempty tags drop those only while they are empty, so sending Plugin itself in a
  // PUT would add them to the body.
  std::string PluginName, Vendor, Description, Version, License, Link;
  bool TenantScoped = false, ProviderScoped = false, Enabled = false;
  static void Describe(utils::RecordBuilder<pluginUpdate>& r) {
    using U = pluginUpdate;
    r.Field("PluginName", &U::PluginName, R"(json:"pluginName")");
    r.Field("Vendor", &U::Vendor, R"(json:"vendor")");
    r.Field("Description", &U::Description, R"(json:"description")");
    r.Field("Version", &U::Version, R"(json:"version")");
    r.Field("License", &U::License, R"(json:"license")");
    r.Field("Link", &U::Link, R"(json:"link")");
    // The three flags stand without omitempty, so false is written too and a flag can be switched
    // off by an update.
    r.Field("TenantScoped", &U::TenantScoped, R"(json:"tenant_scoped")");
    r.Field("ProviderScoped", &U::ProviderScoped, R"(json:"provider_scoped")");
    r.Field("Enabled", &U::Enabled, R"(json:"enabled")");
  }
};

// Only the id goes through PathSegment. Callers append suffixes such as "/tenants/publish"
// afterwards, so the slashes in those remain path separators.
std::string One(std::string_view id) { return std::string(kRoot) + "/" + PathSegment(id); }

// Reduces an answer to success or its error, for calls whose response body is not used.
errors::Status Ok(const ResponseResult& r) {
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

errors::Result<std::vector<Plugin>> List(Client& client) {
  std::vector<Plugin> out;
  // A single GET without paging arguments, unlike GetAllTenants; Find and FindById search just
  // what this one answer holds.
  auto ok = DecodeResponse(
      client.Get(GetRequestParams{.Url = kRoot, .Accept = client.HeaderJSONAccept(), .ExpectedStatusCodes = {200}}),
      &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Cuts after the last slash of either kind, so "C:\tmp\a.zip" has its last separator at 6 and
// gives "a.zip". A path without a separator is returned whole, and one ending in a separator gives
// an empty name.
std::string BaseName(const std::string& path) {
  auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The file's SHA-256 in lower-case hex, read whole into memory.
errors::Result<std::string> getFileSha256(platform::Env& env, const std::string& path) {
  // Reads by path and not through the handle Upload has open, so hashing consumes nothing from the
  // stream that is sent later.
  auto data = env.ReadFile(path);
  if (!data) return std::unexpected(errors::Wrap(data.error()));
  // Moving the content avoids a second copy of the archive in memory; data must not be read after
  // this.
  std::istringstream in(std::move(*data));
  auto hash = crypto::NewHash();
  // The hash is given a raw pointer. The stream is declared before the hash and therefore outlives
  // it.
  std::istream* readers[] = {&in};
  if (auto ok = hash->AddReaders(readers); !ok) return std::unexpected(errors::Wrap(ok.error()));
  std::string hex;
  // The width of two keeps leading zeros: byte 10 becomes "0a", not "a", so the digest has a fixed
  // length of 64 characters.
  for (std::uint8_t b : hash->Sum()) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

// One mapping serves both directions: it decodes list entries and answers, and it forms the body
// of Create, where an empty Id leaves the "id" key out.
void Plugin::Describe(utils::RecordBuilder<Plugin>& r) {
  r.Field("Id", &Plugin::Id, R"(json:"id,omitempty")");
  r.Field("PluginName", &Plugin::PluginName, R"(json:"pluginName")");
  r.Field("Vendor", &Plugin::Vendor, R"(json:"vendor")");
  r.Field("Description", &Plugin::Description, R"(json:"description")");
  r.Field("Version", &Plugin::Version, R"(json:"version")");
  r.Field("License", &Plugin::License, R"(json:"license")");
  r.Field("Link", &Plugin::Link, R"(json:"link")");
  r.Field("TenantScoped", &Plugin::TenantScoped, R"(json:"tenant_scoped")");
  r.Field("ProviderScoped", &Plugin::ProviderScoped, R"(json:"provider_scoped")");
  r.Field("Enabled", &Plugin::Enabled, R"(json:"enabled")");
  r.Field("PluginStatus", &Plugin::PluginStatus, R"(json:"plugin_status,omitempty")");
  r.Field("ResourcePath", &Plugin::ResourcePath, R"(json:"resourcePath,omitempty")");
}

errors::Result<std::optional<Plugin>> Find(Client& client, std::string_view name, std::string_view vendor,
                                           std::string_view version) {
  auto all = List(client);
  if (!all) return std::unexpected(all.error());
  for (auto& p : *all) {
    // All three must agree because one plug-in can be registered in several versions. The match is
    // moved out of the local list, which is discarded on return anyway.
    if (p.PluginName == name && p.Vendor == vendor && p.Version == version) return std::move(p);
  }
  return std::nullopt;
}

// Searches the list and does not request the id's own URL, so an unknown id is an empty optional
// and an error is left to mean that the list could not be fetched.
errors::Result<std::optional<Plugin>> FindById(Client& client, std::string_view id) {
  auto all = List(client);
  if (!all) return std::unexpected(all.error());
  for (auto& p : *all) {
    if (p.Id == id) return std::move(p);
  }
  return std::nullopt;
}

errors::Status Create(Client& client, Plugin* plugin) {
  // The record is both source and target: its copy goes into the request before the answer is
  // decoded over it. It must not be null, and after success its Id is ready for the other calls.
  return DecodeResponse(client.Post(PostRequestParams{.Url = kRoot,
                                              .Accept = client.HeaderJSONAccept(),
                                              .ContentType = Client::HeaderJSONContentType(),
                                              .Body = *plugin,
                                              .ExpectedStatusCodes = {201}}),
                plugin);
}

errors::Status Update(Client& client, Plugin* plugin) {
  // Copied member by member. A key added to pluginUpdate needs a line here as well, or it is sent
  // with its default value.
  pluginUpdate body{.PluginName = plugin->PluginName,
                    .Vendor = plugin->Vendor,
                    .Description = plugin->Description,
                    .Version = plugin->Version,
                    .License = plugin->License,
                    .Link = plugin->Link,
                    .TenantScoped = plugin->TenantScoped,
                    .ProviderScoped = plugin->ProviderScoped,
                    .Enabled = plugin->Enabled};
  // The id appears in the URL alone, so plugin->Id must be filled beforehand.
  return DecodeResponse(client.Put(PutRequestParams{.Url = One(plugin->Id),
                                            .Accept = client.HeaderJSONAccept(),
                                            .ContentType = Client::HeaderJSONContentType(),
                                            .Body = body,
                                            .ExpectedStatusCodes = {200}}),
                plugin);
}

errors::Status Delete(Client& client, std::string_view id) {
  return Ok(client.Delete(
      DeleteRequestParams{.Url = One(id), .Accept = client.HeaderJSONAccept(), .ExpectedStatusCodes = {204}}));
}

std::optional<std::string> LinkAddress(std::string_view link) {
  auto open = link.find('<');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = link.find('>', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(link.substr(open + 1, close - open - 1));
}

errors::Status Upload(Client& client, const std::string& path, const Plugin& plugin) {
  platform::Env& env = client.FileEnv();
  // Opened before any request, so an unreadable path fails without the server having been told of
  // an upload.
  auto opened = env.OpenSequential(path);
  if (!opened) return std::unexpected(errors::Wrap(opened.error()));
  std::shared_ptr<platform::SequentialFile> file = std::move(*opened);
  // Closes the file on every return path. It is declared after file, so it runs while the object
  // still exists; the result of closing is dropped because the file was only read.
  struct Closer {
    platform::SequentialFile& f;
    ~Closer() { (void)f.Close(); }
  } closer{*file};
  auto size = file->Size();
  if (!size) return std::unexpected(errors::Wrap(size.error()));
  auto digest = getFileSha256(env, path);
  if (!digest) return std::unexpected(digest.error());

  // The transfer address is in a header of this answer, which is why the whole response is kept
  // and not reduced by Ok.
  auto announced = client.Post(PostRequestParams{.Url = One(plugin.Id) + "/plugin",
                                                 .Accept = client.HeaderJSONAccept(),
                                                 .ContentType = Client::HeaderJSONContentType(),
                                                 .Body = uploadSpec{.FileName = BaseName(path),
                                                                    .Size = static_cast<int64_t>(*size),
                                                                    .Checksum = *digest,
                                                                    .ChecksumAlgo = kChecksumSha256},
                                                 .ExpectedStatusCodes = {204}});
  // Has to come before the header is read, since the response is dereferenced there.
  if (!announced.ok()) return std::unexpected(announced.error);
  auto address = LinkAddress(announced.response->Header.Get("Link"));
  if (!address || address->empty()) {
    return std::unexpected(errors::Newf("plug-in upload answer for {} names no transfer link", plugin.Id));
  }
  auto p = progress::NewProgress();
  // Size and base name are the same values as in the announcement. The stream is built on *file,
  // so file must stay open until Run returns.
  p.Track(task::NewTransferOperation(client, "Uploading file", std::make_shared<platform::FileStream>(*file),
                                     static_cast<int64_t>(*size), BaseName(path), *address, ""));
  auto [results, ok] = p.Run();
  if (!ok && !results.empty()) return std::unexpected(results.front().Error);
  return {};
}

errors::Result<std::vector<EntityReference>> GetAllTenants(Client& client, std::string_view id) {
  // Gathers the pages into one list; any page error discards what was read so far.
  auto [all, err] = GetAllPages<EntityReference>(client, "", One(id) + "/tenants", {});
  if (err) return std::unexpected(err);
  return all.Values;
}

errors::Status Publish(Client& client, std::string_view id, const std::vector<EntityReference>& orgs) {
  return Ok(client.Post(PostRequestParams{.Url = One(id) + "/tenants/publish",
                                          .Accept = client.HeaderJSONAccept(),
                                          .ContentType = Client::HeaderJSONContentType(),
                                          .Body = orgs,
                                          .ExpectedStatusCodes = {200}}));
}

errors::Status PublishAll(Client& client, std::string_view id) {
  // Carries no body or content type, because the path alone says that every organization is meant.
  return Ok(client.Post(PostRequestParams{
      .Url = One(id) + "/tenants/publishAll", .Accept = client.HeaderJSONAccept(), .ExpectedStatusCodes = {200}}));
}

errors::Status UnpublishAll(Client& client, std::string_view id) {
  return Ok(client.Post(PostRequestParams{
      .Url = One(id) + "/tenants/unpublishAll", .Accept = client.HeaderJSONAccept(), .ExpectedStatusCodes = {200}}));
}

}  // namespace yub::addon::plr::uiplugin
