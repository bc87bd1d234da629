/*
 * Turns operations on entity types, interfaces, behaviors and access controls into calls on the
 * Client, and maps the records to and from JSON. Lists and searches go through the collection
 * helpers, while creates and deletes share a few small functions that accept exactly one status
 * each. The two Realize functions build on the matching Get and Create functions: they read what
 * exists, then post what is lacking. A failure at any step is handed back as the error of the
 * Result or Status.
 */
#include "addon-tool/plr/rde/types.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "addon-tool/plr/collection.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::plr::rde {
namespace {

// No trailing slash: the bare path serves lists and creates, and Under adds the slash before an
// id.
constexpr const char* kEntityTypes = "/cloudapi/1.0.0/entityTypes";
constexpr const char* kInterfaces = "/cloudapi/1.0.0/interfaces";

// Only the id passes through PathSegment. The tail is appended as it stands, so it must bring its
// own slash, as "/behaviors" does.
std::string Under(const char* collection, const std::string& id, std::string_view tail = "") {
  return fmt::format("{}/{}{}", collection, PathSegment(id), tail);
}

// POST of a new declaration (201); the answer fills the record.
template <class T>
errors::Status PostCreated(Client& client, const char* collection, T& record) {
  // The record is both the request body and the target of the answer, so after a success the
  // caller holds the server's values in place of its own.
  return client.PostEntity(PostRequestParams{.Url = collection,
                                             .Accept = client.HeaderJSONAccept(),
                                             .ContentType = Client::HeaderJSONContentType(),
                                             .Body = record,
                                             .ExpectedStatusCodes = {201}},
                           &record);
}

// For posts whose answer is not decoded: the caller learns only whether the status was the
// expected one.
errors::Status PostExpecting(Client& client, const std::string& url, JsonBody body, int status) {
  auto r = client.Post(PostRequestParams{.Url = url,
                                         .Accept = client.HeaderJSONAccept(),
                                         .ContentType = Client::HeaderJSONContentType(),
                                         .Body = std::move(body),
                                         .ExpectedStatusCodes = {status}});
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

// Any status but 204 is an error, so deleting an id that no longer exists fails rather than
// counting as done.
errors::Status DeleteExpecting(Client& client, const std::string& url) {
  auto r = client.Delete(DeleteRequestParams{.Url = url,
                                             .Accept = client.HeaderJSONAccept(),
                                             .ExpectedStatusCodes = {204}});
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

// Drops one leading "v" for the comparison only: "v1.9.0" is ranked as 1.9.0. Text that does not
// parse gives no key instead of an error.
std::optional<utils::SemVersion> SortKey(const std::string& text) {
  std::string_view v = text;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parsed = semver::Parse(v);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

// Nothing is escaped, so a colon inside a part would add a segment to the URN.
std::string GetTypeIdentifier(std::string_view vendor, std::string_view nss, std::string_view version) {
  return fmt::format("urn:nebrix:type:{}:{}:{}", vendor, nss, version);
}

std::string GetTypeNamespace(std::string_view vendor, std::string_view nss) {
  return fmt::format("urn:nebrix:type:{}:{}", vendor, nss);
}

std::string GetInterfaceIdentifier(std::string_view vendor, std::string_view nss,
                                   std::string_view version) {
  return fmt::format("urn:nebrix:interface:{}:{}:{}", vendor, nss, version);
}

// The behavior name comes before the vendor, for example
// "urn:nebrix:behavior-interface:createInstance:halvek:solutions_add_on:1.0.0".
std::string GetInterfaceBehaviorIdentifier(std::string_view behavior, std::string_view vendor,
                                           std::string_view nss, std::string_view version) {
  return fmt::format("urn:nebrix:behavior-interface:{}:{}:{}:{}", behavior, vendor, nss, version);
}

void SortVersions(AnyEntityTypeCollection& types, bool descending) {
  std::vector<std::pair<std::optional<utils::SemVersion>, AnyEntityType>> keyed;
  keyed.reserve(types.size());
  // Each version is parsed once here, not at every comparison. The type is moved from only inside
  // emplace_back, after SortKey has read its Version.
  for (auto& t : types) keyed.emplace_back(SortKey(t.Version), std::move(t));
  std::sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    // Handled before the direction is looked at, which keeps versions without a key last both
    // ways. "1.0.0" against "bad" gives true, "bad" against "1.0.0" false, and "bad" against "x"
    // false both ways, so two such versions count as equivalent.
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    int c = semver::Compare(*a.first, *b.first);
    // Both comparisons are strict: std::sort requires that equal versions compare false in either
    // direction.
    return descending ? c > 0 : c < 0;
  });
  // The elements left in types were moved from above, so they are dropped before the sorted ones
  // are put back.
  types.clear();
  for (auto& [key, t] : keyed) types.push_back(std::move(t));
}

void Interface::Describe(utils::RecordBuilder<Interface>& r) {
  r.Field("Id", &Interface::Id, R"(json:"id")");
  r.Field("Name", &Interface::Name, R"(json:"name")");
  r.Field("Version", &Interface::Version, R"(json:"version")");
  r.Field("Vendor", &Interface::Vendor, R"(json:"vendor")");
  r.Field("Nss", &Interface::Nss, R"(json:"nss")");
  r.Field("Readonly", &Interface::Readonly, R"(json:"readonly")");
}

void InterfaceBehaviorExecution::Describe(utils::RecordBuilder<InterfaceBehaviorExecution>& r) {
  r.Field("Type", &InterfaceBehaviorExecution::Type, R"(json:"type")");
  r.Field("Id", &InterfaceBehaviorExecution::Id, R"(json:"id")");
  // This key has an underscore where others, such as behaviorId, use camel case; it is part of the
  // JSON format and must stay so.
  r.Field("ExecutionProperties", &InterfaceBehaviorExecution::ExecutionProperties,
          R"(json:"execution_properties,omitempty")");
}

void InterfaceBehavior::Describe(utils::RecordBuilder<InterfaceBehavior>& r) {
  r.Field("Id", &InterfaceBehavior::Id, R"(json:"id")");
  r.Field("Ref", &InterfaceBehavior::Ref, R"(json:"ref")");
  r.Field("Name", &InterfaceBehavior::Name, R"(json:"name")");
  r.Field("Description", &InterfaceBehavior::Description, R"(json:"description,omitempty")");
  r.Field("Execution", &InterfaceBehavior::Execution, R"(json:"execution")");
}

void EntityTypeBehaviorAccessControl::Describe(
    utils::RecordBuilder<EntityTypeBehaviorAccessControl>& r) {
  r.Field("BehaviorId", &EntityTypeBehaviorAccessControl::BehaviorId, R"(json:"behaviorId")");
  r.Field("AccessLevelId", &EntityTypeBehaviorAccessControl::AccessLevelId, R"(json:"accessLevelId")");
}

errors::Result<AnyEntityTypeCollection> FindTypesByVendorAndNss(Client& client, const std::string& vendor,
                                                                const std::string& nss) {
  // A value that Filter refuses ends the call before a request is sent. The two conditions are
  // joined with a semicolon, as in "vendor==halvek;nss==solutions_add_on", and a type must meet
  // both.
  auto by_vendor = Filter("vendor", vendor);
  if (!by_vendor) return std::unexpected(by_vendor.error());
  auto by_nss = Filter("nss", nss);
  if (!by_nss) return std::unexpected(by_nss.error());
  return AllValues<AnyEntityType>(client, "", kEntityTypes, {{"filter", *by_vendor + ";" + *by_nss}});
}

// An unknown id is a success holding an empty optional here, whereas GetType reports it as an
// error.
errors::Result<std::optional<AnyEntityType>> FindTypeById(Client& client, const std::string& id) {
  return FindFirst<AnyEntityType>(client, "", kEntityTypes, "id", id);
}

errors::Result<AnyEntityType> GetType(Client& client, const std::string& id) {
  AnyEntityType type;
  auto s = client.GetEntity(GetRequestParams{.Url = Under(kEntityTypes, id),
                                             .Accept = client.HeaderJSONAccept(),
                                             .ExpectedStatusCodes = {200}},
                            &type);
  if (!s) return std::unexpected(s.error());
  return type;
}

errors::Status CreateType(Client& client, AnyEntityType& type) {
  return PostCreated(client, kEntityTypes, type);
}

errors::Status DeleteType(Client& client, const std::string& id) {
  return DeleteExpecting(client, Under(kEntityTypes, id));
}

errors::Result<std::vector<EntityTypeBehaviorAccessControl>> GetTypeBehaviorAccessControls(
    Client& client, const std::string& type_id) {
  return AllValues<EntityTypeBehaviorAccessControl>(
      client, "", Under(kEntityTypes, type_id, "/behaviorAccessControls"));
}

errors::Status CreateTypeBehaviorAccessControl(Client& client, const std::string& type_id,
                                               const EntityTypeBehaviorAccessControl& control) {
  // This post expects 200, unlike the 201 of a new type, and the control is not updated from the
  // answer.
  return PostExpecting(client, Under(kEntityTypes, type_id, "/behaviorAccessControls"), control, 200);
}

errors::Status RealizeTypeBehaviorAccessControls(
    Client& client, const std::string& type_id,
    const std::vector<EntityTypeBehaviorAccessControl>& wanted) {
  auto existing = GetTypeBehaviorAccessControls(client, type_id);
  // Without the list there is no telling what is lacking, so a failed read ends the call before
  // any post.
  if (!existing) return std::unexpected(existing.error());
  std::map<std::string, std::string> levels;
  // Assignment overwrites, which is what makes the later listing of a behavior win; insert would
  // keep the earlier one.
  for (const auto& c : *existing) levels[c.BehaviorId] = c.AccessLevelId;
  for (const auto& c : wanted) {
    auto it = levels.find(c.BehaviorId);
    // A behavior at another level is posted just like an absent one. The map is not updated after
    // a post, so a control listed twice in wanted is posted twice.
    if (it != levels.end() && it->second == c.AccessLevelId) continue;
    if (auto s = CreateTypeBehaviorAccessControl(client, type_id, c); !s) return s;
  }
  return {};
}

errors::Result<std::optional<Interface>> FindInterfaceById(Client& client, const std::string& id) {
  return FindFirst<Interface>(client, "", kInterfaces, "id", id);
}

errors::Status CreateInterface(Client& client, Interface& iface) {
  return PostCreated(client, kInterfaces, iface);
}

errors::Status DeleteInterface(Client& client, const std::string& id) {
  return DeleteExpecting(client, Under(kInterfaces, id));
}

errors::Result<std::vector<InterfaceBehavior>> GetInterfaceBehaviors(Client& client,
                                                                     const std::string& interface_id) {
  return AllValues<InterfaceBehavior>(client, "", Under(kInterfaces, interface_id, "/behaviors"));
}

errors::Status CreateInterfaceBehavior(Client& client, const std::string& interface_id,
                                       const InterfaceBehavior& behavior) {
  return PostExpecting(client, Under(kInterfaces, interface_id, "/behaviors"), behavior, 200);
}

errors::Status RealizeInterfaceBehaviors(Client& client, const std::string& interface_id,
                                         const std::vector<InterfaceBehavior>& wanted) {
  auto existing = GetInterfaceBehaviors(client, interface_id);
  if (!existing) return std::unexpected(existing.error());
  std::set<std::string> names;
  // Only names are collected, so a wanted behavior with a known name but another id or execution
  // counts as present.
  for (const auto& b : *existing) names.insert(b.Name);
  for (const auto& b : wanted) {
    if (names.contains(b.Name)) continue;
    // Earlier posts stay in place after a failure; a repeated call reads the list afresh and skips
    // the names it then finds.
    if (auto s = CreateInterfaceBehavior(client, interface_id, b); !s) return s;
  }
  return {};
}

}  // namespace yub::addon::plr::rde
