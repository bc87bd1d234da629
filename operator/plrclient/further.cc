// Apps, global roles, rights bundles, rights, roles, users, relying parties, UI plug-ins, media
// and the older interface's query.
#include <cctype>

#include <fmt/format.h>

#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

// Maps calls on apps, roles, rights, users, UI plug-ins and media to request paths and hands them
// to the helpers of internal.h, which send them and decode the answers. Lists that go through
// ListInto are read page by page to the end, while ListUIPlugins and Query make a single request.
// The longest path is DownloadMediaFile, which may first have to switch the download on and wait
// for that task, then picks a link, reduces it to a path with TransferPath, and checks the size of
// what arrives. No state is kept here between calls.
constexpr std::string_view kApps = "/cloudapi/1.0.0/apps";
constexpr std::string_view kGlobalRoles = "/cloudapi/1.0.0/globalRoles";
constexpr std::string_view kBundles = "/cloudapi/1.0.0/rightsBundles";
constexpr std::string_view kRelyingParties = "cloudapi/1.0.0/openIdProvider/relyingParties";
constexpr std::string_view kUI = "/cloudapi/extensions/ui";

// Joins a collection, an id and an optional tail: kApps, "a/b" and "/customValues" give
// /cloudapi/1.0.0/apps/a%2Fb/customValues. Only the id is escaped, with its colons kept, so a tail
// must bring its own leading slash and be fit for a path already.
std::string P(std::string_view base, const std::string& id, std::string_view tail = {}) {
  return fmt::format("{}/{}{}", base, Seg(id), tail);
}

}  // namespace

// --- apps ---

Result<App> Session::GetApp(const Context& ctx, const std::string& id) {
  return GetInto<App>(*this, ctx, "GET", P(kApps, id));
}

Result<std::vector<App>> Session::ListApps(const Context& ctx, const Filters& filters) {
  // The explicit std::string is needed because a string_view does not convert by itself to the
  // const std::string& that the helper takes.
  return ListInto<App>(*this, ctx, std::string(kApps), filters);
}

// The id comes from the record itself, unlike the role and bundle updates, which take it as an
// argument, so app.id must be filled in.
Result<App> Session::UpdateApp(const Context& ctx, const App& app) {
  Body body = MakeBody(app);
  return GetInto<App>(*this, ctx, "PUT", P(kApps, app.id), &body);
}

Status Session::DeleteApp(const Context& ctx, const std::string& id, bool force) {
  plrclient::Query query;
  // The parameter is present only when force is wanted; otherwise the query stays empty and no
  // "force=false" is sent.
  if (force) query["force"] = {"true"};
  return StatusOnly(*this, ctx, "DELETE", P(kApps, id), nullptr, &query);
}

Status Session::UpdateAppKubernetesResources(const Context& ctx, const std::string& id,
                                             const std::vector<KubernetesResourceStatus>& res) {
  json j = json::object();
  // An empty list leaves the key out and sends {}, whereas ValuesBody would send {"values": []}.
  // That is why the body is built by hand here.
  if (!res.empty()) j["values"] = res;
  Body body{j.dump(), {}};
  return StatusOnly(*this, ctx, "PUT", P(kApps, id, "/kubernetesResources"), &body);
}

Result<std::string> Session::GetAppCustomValues(const Context& ctx, const std::string& id) {
  // The answer is YAML, so it is returned as raw text with no decoding; a non-2xx status is still
  // an error.
  return Internal::Raw(*this, ctx, P(kApps, id, "/customValues"), "text/yaml");
}

// --- global roles and rights bundles ---

Result<GlobalRole> Session::CreateGlobalRole(const Context& ctx, const GlobalRole& obj) {
  Body body = MakeBody(obj);
  return GetInto<GlobalRole>(*this, ctx, "POST", std::string(kGlobalRoles), &body);
}

Result<GlobalRole> Session::GetGlobalRole(const Context& ctx, const std::string& id) {
  return GetInto<GlobalRole>(*this, ctx, "GET", P(kGlobalRoles, id));
}

Result<std::vector<GlobalRole>> Session::ListGlobalRoles(const Context& ctx,
                                                         const Filters& filters) {
  return ListInto<GlobalRole>(*this, ctx, std::string(kGlobalRoles), filters);
}

Result<GlobalRole> Session::UpdateGlobalRole(const Context& ctx, const std::string& id,
                                             const GlobalRole& gr) {
  Body body = MakeBody(gr);
  return GetInto<GlobalRole>(*this, ctx, "PUT", P(kGlobalRoles, id), &body);
}

Status Session::DeleteGlobalRole(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", P(kGlobalRoles, id));
}

Result<std::vector<Reference>> Session::ListGlobalRoleRights(const Context& ctx,
                                                             const std::string& id,
                                                             const Filters& filters) {
  return ListInto<Reference>(*this, ctx, P(kGlobalRoles, id, "/rights"), filters);
}

Status Session::UpdateGlobalRoleRights(const Context& ctx, const std::string& id,
                                       const std::vector<Reference>& rights) {
  // Sends the complete list that the caller passes in one PUT. To add a single right, start from
  // the list that ListGlobalRoleRights returns.
  Body body = ValuesBody(rights);
  return StatusOnly(*this, ctx, "PUT", P(kGlobalRoles, id, "/rights"), &body);
}

Status Session::PublishGlobalRoleToAllTenants(const Context& ctx, const std::string& id) {
  // The action is in the path alone: the POST carries no body, and only its status is returned.
  return StatusOnly(*this, ctx, "POST", P(kGlobalRoles, id, "/tenants/publishAll"));
}

Result<std::vector<Reference>> Session::ListGlobalRoleTenants(const Context& ctx,
                                                              const std::string& id,
                                                              const Filters& filters) {
  return ListInto<Reference>(*this, ctx, P(kGlobalRoles, id, "/tenants"), filters);
}

Status Session::UnPublishAllGlobalRoleTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", P(kGlobalRoles, id, "/tenants/unpublishAll"));
}

Result<RightsBundle> Session::CreateRightsBundle(const Context& ctx, const RightsBundle& obj) {
  Body body = MakeBody(obj);
  return GetInto<RightsBundle>(*this, ctx, "POST", std::string(kBundles), &body);
}

Result<RightsBundle> Session::GetRightsBundle(const Context& ctx, const std::string& id) {
  return GetInto<RightsBundle>(*this, ctx, "GET", P(kBundles, id));
}

Result<std::vector<RightsBundle>> Session::ListRightsBundles(const Context& ctx,
                                                             const Filters& filters) {
  return ListInto<RightsBundle>(*this, ctx, std::string(kBundles), filters);
}

Result<RightsBundle> Session::UpdateRightsBundle(const Context& ctx, const std::string& id,
                                                 const RightsBundle& rb) {
  // The record does not decide which bundle is written; the id argument does.
  Body body = MakeBody(rb);
  return GetInto<RightsBundle>(*this, ctx, "PUT", P(kBundles, id), &body);
}

Status Session::DeleteRightsBundle(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", P(kBundles, id));
}

Result<std::vector<Reference>> Session::ListRightsBundleRights(const Context& ctx,
                                                               const std::string& id,
                                                               const Filters& filters) {
  return ListInto<Reference>(*this, ctx, P(kBundles, id, "/rights"), filters);
}

Status Session::UpdateRightsBundleRights(const Context& ctx, const std::string& id,
                                         const std::vector<Reference>& rights) {
  // As with global roles, the list goes out as given, and an empty one is sent as an empty array
  // rather than left out.
  Body body = ValuesBody(rights);
  return StatusOnly(*this, ctx, "PUT", P(kBundles, id, "/rights"), &body);
}

// --- rights, roles, users, relying parties ---

Result<std::vector<Right>> Session::ListRights(const Context& ctx, const Filters& filters) {
  return ListInto<Right>(*this, ctx, "/cloudapi/1.0.0/rights", filters);
}

Result<std::vector<Role>> Session::ListRoles(const Context& ctx, const Filters& filters) {
  return ListInto<Role>(*this, ctx, "/cloudapi/1.0.0/roles", filters);
}

Result<plrclient::User> Session::CreateUser(const Context& ctx, const plrclient::User& obj) {
  Body body = MakeBody(obj);
  return GetInto<plrclient::User>(*this, ctx, "POST", "/cloudapi/1.0.0/users", &body);
}

Status Session::DeleteUser(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", "/cloudapi/1.0.0/users/" + Seg(id));
}

Result<std::vector<OIDCRelyingParty>> Session::ListOIDCRelyingParty(const Context& ctx,
                                                                    const Filters& filters) {
  return ListInto<OIDCRelyingParty>(*this, ctx, std::string(kRelyingParties), filters);
}

Result<OIDCRelyingParty> Session::CreateOIDCRelyingParty(const Context& ctx,
                                                         const OIDCRelyingParty& client) {
  Body body = MakeBody(client);
  return GetInto<OIDCRelyingParty>(*this, ctx, "POST", std::string(kRelyingParties), &body);
}

Status Session::DeleteOIDCRelyingParty(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", P(kRelyingParties, id));
}

Result<JsonValue> Session::GetOpenIDConfiguration(const Context& ctx) {
  return GetInto<JsonValue>(*this, ctx, "GET", "oidc/.well-known/openid-configuration");
}

// --- UI plug-ins ---

Result<UIPlugin> Session::GetUIPlugin(const Context& ctx, const std::string& id) {
  return GetInto<UIPlugin>(*this, ctx, "GET", P(kUI, id));
}

Result<std::vector<UIPlugin>> Session::ListUIPlugins(const Context& ctx, const Filters& filters) {
  plrclient::Query query;
  // ListInto would add the filters itself; this call goes around it, so they are joined here as
  // name==value with ";" between them. With no filters the parameter is left out.
  if (!filters.empty()) query["filter"] = {buildFiltersFromMap(filters)};
  // The answer is decoded as a plain JSON array, not as a page object with its values inside, so
  // the paged reader behind ListInto cannot be used.
  return GetInto<std::vector<UIPlugin>>(*this, ctx, "GET", std::string(kUI), nullptr, &query);
}

Status Session::UpdateUIPlugin(const Context& ctx, const std::string& id,
                               const UIPluginMetadata& uiMeta) {
  Body body = MakeBody(uiMeta);
  return StatusOnly(*this, ctx, "PUT", P(kUI, id), &body);
}

Status Session::DeleteUIPlugin(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", P(kUI, id));
}

Status Session::PublishUIPluginToAllTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", P(kUI, id, "/tenants/publishAll"));
}

Status Session::UnpublishUIPluginFromAllTenants(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "POST", P(kUI, id, "/tenants/unpublishAll"));
}

// --- media and the legacy query ---

Result<Media> Session::GetMedia(const Context& ctx, const std::string& id) {
  // The path is under /api, so the id is passed through URNToUUID first, as GetTask does.
  return GetInto<Media>(*this, ctx, "GET", "/api/media/" + Seg(URNToUUID(id)));
}

// Returns as soon as the server has accepted the request. The files can be expected only once the
// returned task has succeeded, so the caller has to wait for it.
Result<Task> Session::EnableMediaDownload(const Context& ctx, const std::string& id) {
  return GetInto<Task>(*this, ctx, "POST", "/api/media/" + Seg(URNToUUID(id)) + "/action/enableDownload");
}

namespace {

// The path of an absolute URI or an absolute path; the parse error otherwise.
Result<std::string> TransferPath(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parse \"{}\": {}", url, why));
  };
  if (url.empty()) return fail("empty url");
  // Anything below 0x21 is refused, which includes the space, and so is 0x7f; bytes from 0x80 up
  // pass. The unsigned type matters, as a signed char would make those high bytes negative and
  // fail the first test.
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string rest;
  // A leading slash means there is no scheme to remove, and the text is kept whole up to the query
  // cut below.
  if (url.front() == '/') {
    rest = url;
  } else {
    auto colon = url.find(':');
    // Text that has neither a leading slash nor a scheme before a colon is a relative reference,
    // and so an error.
    if (colon == std::string::npos || colon == 0) return fail("invalid URI for request");
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = url[i];
      // A scheme starts with a letter and may go on with digits, "+", "-" or ".": "a1:" passes and
      // "1a:" does not. A slash before the first colon also fails here.
      bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
      if (!ok) return fail("invalid URI for request");
    }
    rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
      auto slash = rest.find_first_of("/?#", 2);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
  }
  // Query and fragment are cut last, so that this one step serves both absolute paths and full
  // URIs.
  auto q = rest.find_first_of("?#");
  if (q != std::string::npos) rest.resize(q);
  return rest;
}

}  // namespace

// Returns the whole file in memory as one string, after making it downloadable if need be. That
// can take up to three minutes of waiting besides the requests themselves.
Result<std::string> Session::DownloadMediaFile(const Context& ctx, const std::string& id) {
  auto media = GetMedia(ctx, id);
  if (!media) return base::Fail(media.error());
  // Only an absent file list starts the enabling step. A list that is present but empty skips it
  // and fails at the check below.
  if (!media->files) {
    auto task = EnableMediaDownload(ctx, id);
    if (!task) return base::Fail(task.error());
    // Asks every second for at most 180 seconds. The media must not be read again before this
    // succeeds, because the first answer had no files to offer.
    if (auto st = waitForTaskSuccess(ctx, task->id, std::chrono::seconds(1),
                                     std::chrono::seconds(180));
        !st) {
      // The text gains the step that failed, while the original error stays wrapped inside for
      // callers that look at the cause.
      return base::Fail(base::Error::Wrapping(
          "enable media download task failed: " + st.error().Text(), st.error()));
    }
    // The record read earlier is out of date by now, so it is replaced, and the link and size
    // below come from the new one.
    media = GetMedia(ctx, id);
    if (!media) return base::Fail(media.error());
  }
  if (!media->files || media->files->file.empty()) {
    return base::Fail(base::Errorf("no transfer file found for media {}", id));
  }
  std::string href;
  std::int64_t expected = 0;
  bool found = false;
  // Takes the first link marked as the default download, searching the files in order, and notes
  // the size of the same file so that the check at the end compares like with like.
  for (const auto& f : media->files->file) {
    for (const auto& l : f.link) {
      if (l.rel == "download:default") {
        href = l.href;
        expected = f.size;
        found = true;
        break;
      }
    }
    // The inner break leaves only that file's links; without this second one a later file could
    // overwrite both href and expected.
    if (found) break;
  }
  // When no link matched, href is still empty, and TransferPath's "empty url" error reports it.
  auto path = TransferPath(href);
  if (!path) {
    return base::Fail(base::Error::Wrapping("invalid transfer URL: " + path.error().Text(),
                                            path.error()));
  }
  auto bytes = Internal::Raw(*this, ctx, *path, "application/binary");
  if (!bytes) return base::Fail(bytes.error());
  // A short or overlong body can arrive with a good status, so the length must equal the size in
  // the media record exactly. The cast makes both sides signed for the comparison.
  if (static_cast<std::int64_t>(bytes->size()) != expected) {
    return base::Fail(base::Errorf("unexpected size of media file, expect {}, actual {}", expected,
                                   bytes->size()));
  }
  return bytes;
}

// Makes one request and returns the records of that page alone; a caller that wants more asks
// again with another "page" value. The result pointer must not be null.
Status Session::Query(const Context& ctx, const std::map<std::string, std::string>& params,
                      std::vector<JsonValue>* result) {
  plrclient::Query query{{"pageSize", {"128"}}, {"page", {"1"}}};
  // Assignment replaces a default instead of adding a second value: params with page "2" give
  // pageSize=128 and page=2.
  for (const auto& [k, v] : params) query[k] = {v};
  LegacyPage page;
  // A failure returns before the result is touched, so the caller's vector keeps its old contents.
  if (auto st = Internal::Call(*this, ctx, "GET", "/api/query", nullptr, &page, &query); !st) {
    return st;
  }
  // The records are gathered here first and then moved over the caller's vector, so earlier
  // contents are replaced, not appended to.
  std::vector<JsonValue> out;
  for (auto& r : page.record) out.emplace_back(r);
  *result = std::move(out);
  return {};
}

}  // namespace yub::op::plrclient
