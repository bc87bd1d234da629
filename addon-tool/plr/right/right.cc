/*
 * Sends the requests for rights and rights bundles and turns right names into references. The
 * bundle calls build their paths from one collection path and hand them, with an empty
 * organization id, to shared helpers that send and decode; the two Describe functions name the
 * JSON keys of the records. GetAll reads the rights, and FilterRights builds on it: it reads the
 * list once, matches the names locally, then returns either the whole selection or an error.
 */
#include "addon-tool/plr/right/right.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "addon-tool/plr/collection.h"

namespace yub::addon::plr::right {
namespace {

constexpr const char* kBundles = "/cloudapi/1.0.0/rightsBundles";
constexpr const char* kRights = "/cloudapi/1.0.0/rights";

// The tail is appended as it stands, so it brings its own slash: id "b1" with tail "/rights" gives
// "/cloudapi/1.0.0/rightsBundles/b1/rights".
std::string BundlePath(const std::string& id, std::string_view tail = "") {
  return fmt::format("{}/{}{}", kBundles, PathSegment(id), tail);
}

}  // namespace

void Right::Describe(utils::RecordBuilder<Right>& r) {
  r.Embedded("EntityReference", &Right::Reference);
  r.Field("Description", &Right::Description, R"(json:"description")");
  r.Field("BundleKey", &Right::BundleKey, R"(json:"bundleKey")");
  r.Field("Category", &Right::Category, R"(json:"category")");
  r.Field("ServiceNamespace", &Right::ServiceNamespace, R"(json:"serviceNamespace")");
  r.Field("RightType", &Right::RightType, R"(json:"rightType")");
  r.Field("ImpliedRights", &Right::ImpliedRights, R"(json:"impliedRights")");
}

void Bundle::Describe(utils::RecordBuilder<Bundle>& r) {
  r.Embedded("EntityReference", &Bundle::Reference);
  // Without omitempty an empty description is still sent, so an update can carry an emptied one;
  // the keys below are dropped when empty or false.
  r.Field("Description", &Bundle::Description, R"(json:"description")");
  r.Field("BundleKey", &Bundle::BundleKey, R"(json:"bundleKey,omitempty")");
  r.Field("ReadOnly", &Bundle::ReadOnly, R"(json:"readOnly,omitempty")");
  r.Field("PublishAll", &Bundle::PublishAll, R"(json:"publishAll,omitempty")");
}

errors::Result<std::optional<Bundle>> FindBundleById(Client& client, const std::string& id) {
  return FindFirst<Bundle>(client, "", kBundles, "id", id);
}

errors::Result<std::optional<Bundle>> FindBundleByName(Client& client, const std::string& name) {
  return FindFirst<Bundle>(client, "", kBundles, "name", name);
}

errors::Result<Bundle> GetBundle(Client& client, const std::string& id) {
  return GetRecord<Bundle>(client, "", BundlePath(id));
}

errors::Status CreateBundle(Client& client, Bundle& bundle) {
  return CreateRecord(client, "", kBundles, bundle);
}

// The path comes from the record's own id, so the record must have one before the call.
errors::Status UpdateBundle(Client& client, Bundle& bundle) {
  return UpdateRecord(client, "", BundlePath(bundle.Reference.Id), bundle, {201, 200});
}

errors::Status DeleteBundle(Client& client, const std::string& id) {
  return StatusOf(client.Delete(DeleteRequestParams{.Url = BundlePath(id),
                                                    .Accept = client.HeaderJSONAccept(),
                                                    .ExpectedStatusCodes = {204}}));
}

errors::Result<std::vector<EntityReference>> GetRightRefsFromBundle(Client& client, const std::string& id) {
  return ReferencesByName(client, "", BundlePath(id, "/rights"));
}

errors::Status AssignRightsToBundle(Client& client, const std::string& id,
                                    const std::vector<EntityReference>& rights) {
  return PutReferences(client, "", BundlePath(id, "/rights"), rights);
}

errors::Status BundlePublish(Client& client, const std::string& id,
                             const std::vector<EntityReference>& organizations) {
  return PutReferences(client, "", BundlePath(id, "/tenants"), organizations);
}

errors::Status BundlePublishAll(Client& client, const std::string& id) {
  return PostAction(client, "", BundlePath(id, "/tenants/publishAll"));
}

errors::Result<std::vector<Right>> GetAll(Client& client, const std::string& org_id,
                                          const std::vector<Query>& queries) {
  std::vector<Query> all = queries;
  all.push_back({"sortAsc", "name"});
  return AllValues<Right>(client, org_id, kRights, all);
}

errors::Result<std::vector<EntityReference>> FilterRights(Client& client, const std::vector<std::string>& names,
                                                          const std::string& org_id) {
  if (names.empty()) return std::vector<EntityReference>();
  // No filter is sent, since a name may match any of three fields; the comparison is done below.
  auto rights = GetAll(client, org_id);
  if (!rights) return std::unexpected(rights.error());

  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> found;
  std::set<std::string> ids;
  std::vector<EntityReference> out;
  // The first reference with an id wins. A right that came in earlier as implied keeps that form
  // when it is later selected itself: for the tests' widget namespace, r-edit brings r-view as
  // implied, and r-view's own turn adds nothing.
  auto add = [&](EntityReference ref) {
    if (ids.insert(ref.Id).second) out.push_back(std::move(ref));
  };
  for (const Right& r : *rights) {
    bool selected = false;
    // The loop goes on to the other keys after a match, so that each wanted key is marked found.
    // Stopping at the name would report a bundle key as missing when its rights were also asked
    // for by name.
    for (const std::string* key : {&r.Reference.Name, &r.BundleKey, &r.ServiceNamespace}) {
      // An empty field carries no name: "" must not stand for every right without a bundle key.
      if (key->empty() || !wanted.contains(*key)) continue;
      found.insert(*key);
      selected = true;
    }
    if (!selected) continue;
    add(r.Reference.ToReference());
    for (const EntityReference& implied : r.ImpliedRights) add(implied);
  }

  // Walking names rather than wanted keeps the caller's order, and told drops repeats: "nope", "",
  // "nope" gives "nope" and "". An empty name ends up here too, as empty fields are skipped above.
  std::vector<std::string> missing;
  std::set<std::string> told;
  for (const std::string& name : names) {
    if (!found.contains(name) && told.insert(name).second) missing.push_back(name);
  }
  if (!missing.empty()) {
    return std::unexpected(errors::Newf("one or more rights cannot be found in this version of Pellory: {}",
                                        fmt::join(missing, ", ")));
  }
  return out;
}

}  // namespace yub::addon::plr::right
