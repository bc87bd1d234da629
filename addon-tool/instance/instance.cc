/*
 * Defines how an add-on instance is stored as a JSON entity and how its requests, elements and
 * resources are searched and removed. The Describe methods tie members to JSON keys, and
 * EntityTypeSpec joins the record type to the schema those keys have to satisfy. ParseScope and
 * NewRuntime produce the scope and runtime parts of an instance. GetSolutionInstances reads stored
 * instances back by a name prefix and sorts out records of other solutions, while DescribeDamaged
 * summarises those that could not be decoded. Lookups in the lists return pointers into them, so a
 * pointer should not be kept across a change to its list.
 */
#include "addon-tool/instance/instance.h"

#include <algorithm>

#include <fmt/format.h>

#include "addon-tool/global/global.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/plr/org/org.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::instance {
namespace {

using solution::kStatusFailed;
using solution::kStatusInProgress;
using solution::kStatusPending;
using solution::kStatusReady;

// What type version 1.0.0 declares to Pellory, as every build declares it. The scope's
// "allTenants" is not declared and passes as an undeclared key.
constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "name": {"type": "string", "minLength": 1},
    "addonInstanceSolutionName": {"type": "string"},
    "addonInstanceSolutionVendor": {"type": "string"},
    "addonInstanceSolutionVersion": {"type": "string"},
    "status": {"type": "string"},
    "prototype": {"type": "string", "minLength": 1},
    "encryptionKey": {"type": "string", "x-nebrix-restricted": ["private", "secure"]},
    "runtime": {"$ref": "#/$defs/Runtime"},
    "scope": {"$ref": "#/$defs/Scope"},
    "agent": {"type": "object", "additionalProperties": true},
    "properties": {"type": "object", "additionalProperties": true},
    "requests": {"type": "array", "items": {"$ref": "#/$defs/Request"}},
    "resources": {"type": "array", "items": {"$ref": "#/$defs/Resource"}},
    "elements": {"type": "array", "items": {"$ref": "#/$defs/Element"}}
  },
  "required": ["name", "status", "prototype", "encryptionKey", "runtime", "requests", "resources", "elements"],
  "$defs": {
    "Scope": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "providerScoped": {"type": "boolean"},
        "tenantScoped": {"type": "boolean"},
        "tenants": {"type": "array", "items": {"type": "string"}}
      },
      "required": ["providerScoped", "tenantScoped"]
    },
    "Runtime": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "sdkVersion": {"type": "string"},
        "goVersion": {"type": "string"},
        "plrVersion": {"type": "string"},
        "environment": {"type": "string"}
      },
      "required": ["sdkVersion", "goVersion", "plrVersion", "environment"]
    },
    "Request": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "status": {"type": "string"},
        "operation": {"type": "string"},
        "error": {"type": "string"},
        "invocationId": {"type": "string"},
        "startedBy": {"type": "string", "minLength": 1},
        "startedOn": {"type": "string", "format": "date-time"},
        "completedOn": {"type": "string", "format": "date-time"}
      },
      "required": ["status", "operation", "startedBy", "startedOn"]
    },
    "Resource": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "ref": {"type": "string", "minLength": 1},
        "owner": {"type": "string", "minLength": 1},
        "createdBy": {"type": "string", "minLength": 1},
        "external": {"type": "boolean"},
        "createdOn": {"type": "string", "format": "date-time"}
      },
      "required": ["name", "ref", "owner", "createdBy", "external", "createdOn"]
    },
    "Element": {
      "type": "object",
      "additionalProperties": true,
      "properties": {
        "name": {"type": "string", "minLength": 1},
        "status": {"type": "string"},
        "timestamp": {"type": "string", "format": "date-time"}
      },
      "required": ["name", "status", "timestamp"]
    }
  }
})json";

// Returns the first match, or null if there is none. The return type follows the list, so a const
// list gives a pointer to const and one template serves both kinds of Find.
template <class List>
auto FindIn(List& list, auto pred) -> decltype(&*list.begin()) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// The keys must agree with the Scope definition in kSchema. Tenants may be omitted when empty,
// which fits the schema: it requires only providerScoped and tenantScoped.
void Scope::Describe(utils::RecordBuilder<Scope>& r) {
  r.Field("ProviderScoped", &Scope::ProviderScoped, R"(json:"providerScoped")");
  r.Field("TenantScoped", &Scope::TenantScoped, R"(json:"tenantScoped")");
  r.Field("Tenants", &Scope::Tenants, R"(json:"tenants,omitempty")");
  r.Field("AllTenants", &Scope::AllTenants, R"(json:"allTenants")");
}

// Joins without spaces, so two tenants give "a,b" and an empty list gives an empty text. All
// tenants being in scope does not show here.
std::string Scope::TenantNames() const { return fmt::format("{}", fmt::join(Tenants, ",")); }

// The schema requires all four keys, so none is marked omitempty.
void Runtime::Describe(utils::RecordBuilder<Runtime>& r) {
  r.Field("SdkVersion", &Runtime::SdkVersion, R"(json:"sdkVersion")");
  r.Field("GoVersion", &Runtime::GoVersion, R"(json:"goVersion")");
  r.Field("PlrVersion", &Runtime::PlrVersion, R"(json:"plrVersion")");
  r.Field("Environment", &Runtime::Environment, R"(json:"environment")");
}

// Only completedOn is marked omitempty; the schema does not require it, so a request can be stored
// without a completion time.
void Request::Describe(utils::RecordBuilder<Request>& r) {
  r.Field("Status", &Request::Status, R"(json:"status")");
  r.Field("Operation", &Request::Operation, R"(json:"operation")");
  r.Field("Error", &Request::Error, R"(json:"error")");
  r.Field("InvocationId", &Request::InvocationId, R"(json:"invocationId")");
  r.Field("StartedBy", &Request::StartedBy, R"(json:"startedBy")");
  r.Field("StartedOn", &Request::StartedOn, R"(json:"startedOn")");
  r.Field("CompletedOn", &Request::CompletedOn, R"(json:"completedOn,omitempty")");
}

// Pending counts as running. A status outside the four known ones is neither running nor
// completed, so the two tests are not opposites of each other.
bool Request::IsRunning() const { return Status == kStatusPending || Status == kStatusInProgress; }
bool Request::HasCompleted() const { return Status == kStatusReady || Status == kStatusFailed; }
bool Request::HasSucceeded() const { return Status == kStatusReady; }
bool Request::HasFailed() const { return Status == kStatusFailed; }

// The last entry is the latest only as long as requests are appended in order; the backward
// searches below rest on the same order.
Request* RequestList::Last() { return empty() ? nullptr : &back(); }
const Request* RequestList::Last() const { return empty() ? nullptr : &back(); }

// Searches from the front, so of several running requests the earliest entry is returned.
const Request* RequestList::FindFirstRunning() const {
  return FindIn(*this, [](const Request& r) { return r.IsRunning(); });
}

// Goes backwards and ignores the status, so the result may be running, failed or ready.
const Request* RequestList::FindLastByOperation(std::string_view operation) const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->Operation == operation) return &*it;
  }
  return nullptr;
}

// Answers whether a failure still stands. Going backwards, a success of any operation ends the
// search, because it came after whatever failed before it. With "a" failed then "b" ready, asking
// for "a" gives null; with "a" failed then "b" failed, it gives the first entry. Running requests
// and failures of other operations are passed over.
const Request* RequestList::FindLastFailedByOperation(std::string_view operation) const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->HasSucceeded()) return nullptr;
    if (it->HasFailed() && it->Operation == operation) return &*it;
  }
  return nullptr;
}

void Element::Describe(utils::RecordBuilder<Element>& r) {
  r.Field("Name", &Element::Name, R"(json:"name")");
  r.Field("Status", &Element::Status, R"(json:"status")");
  r.Field("Timestamp", &Element::Timestamp, R"(json:"timestamp")");
}

// Compares the exact name, case included; with duplicates the first entry wins.
Element* ElementList::Find(std::string_view name) {
  return FindIn(*this, [&](const Element& e) { return e.Name == name; });
}

const Element* ElementList::Find(std::string_view name) const {
  return FindIn(*this, [&](const Element& e) { return e.Name == name; });
}

// For callers that need the element to exist: a successful result holds a pointer that is never
// null, and a missing element becomes an error naming it.
errors::Result<Element*> ElementList::Get(std::string_view name) {
  if (Element* e = Find(name)) return e;
  return std::unexpected(errors::Newf("element {} does not exist", name));
}

void Resource::Describe(utils::RecordBuilder<Resource>& r) {
  r.Field("Name", &Resource::Name, R"(json:"name")");
  r.Field("Ref", &Resource::Ref, R"(json:"ref")");
  r.Field("Owner", &Resource::Owner, R"(json:"owner")");
  r.Field("External", &Resource::External, R"(json:"external")");
  r.Field("CreatedBy", &Resource::CreatedBy, R"(json:"createdBy")");
  r.Field("CreatedOn", &Resource::CreatedOn, R"(json:"createdOn")");
}

// Resources are looked up by Ref, not by Name. Owner is not compared, so if two elements hold the
// same ref the first entry is returned.
Resource* ResourceList::Find(std::string_view ref) {
  return FindIn(*this, [&](const Resource& r) { return r.Ref == ref; });
}

const Resource* ResourceList::Find(std::string_view ref) const {
  return FindIn(*this, [&](const Resource& r) { return r.Ref == ref; });
}

// Keeps the list order and returns an empty vector for an unknown owner. The pointers lead into
// this list, so use them up before removing resources.
std::vector<Resource*> ResourceList::FindByElement(std::string_view owner) {
  std::vector<Resource*> out;
  for (auto& r : *this) {
    if (r.Owner == owner) out.push_back(&r);
  }
  return out;
}

// The three solution members are stored under longer keys than their names suggest, and the schema
// leaves them optional. Renaming a key here without changing kSchema would break the match between
// them, and additionalProperties would let the new key pass undeclared.
void Instance::Describe(utils::RecordBuilder<Instance>& r) {
  r.Field("Name", &Instance::Name, R"(json:"name")");
  r.Field("SolutionName", &Instance::SolutionName, R"(json:"addonInstanceSolutionName")");
  r.Field("SolutionVendor", &Instance::SolutionVendor, R"(json:"addonInstanceSolutionVendor")");
  r.Field("SolutionVersion", &Instance::SolutionVersion, R"(json:"addonInstanceSolutionVersion")");
  r.Field("Status", &Instance::Status, R"(json:"status")");
  r.Field("Prototype", &Instance::Prototype, R"(json:"prototype")");
  r.Field("EncryptionKey", &Instance::EncryptionKey, R"(json:"encryptionKey")");
  r.Field("Scope", &Instance::Scope, R"(json:"scope,omitempty")");
  r.Field("Runtime", &Instance::Runtime, R"(json:"runtime")");
  r.Field("Properties", &Instance::Properties, R"(json:"properties")");
  r.Field("Requests", &Instance::Requests, R"(json:"requests")");
  r.Field("Resources", &Instance::Resources, R"(json:"resources")");
  r.Field("Elements", &Instance::Elements, R"(json:"elements")");
}

// The same rule as for a request, applied to the status of the instance as a whole; the requests
// themselves are not consulted.
bool Instance::HasCompleted() const { return Status == kStatusReady || Status == kStatusFailed; }

// Removes the first element of that name and leaves its resources in place;
// RemoveResourcesByElement clears those.
bool Instance::RemoveElement(std::string_view name) {
  auto it = std::find_if(Elements.begin(), Elements.end(), [&](const Element& e) { return e.Name == name; });
  if (it == Elements.end()) return false;
  Elements.erase(it);
  return true;
}

// Returns how many resources were removed, 0 if the owner had none.
int Instance::RemoveResourcesByElement(std::string_view owner) {
  return static_cast<int>(std::erase_if(Resources, [&](const Resource& r) { return r.Owner == owner; }));
}

// Owner and ref must both match. Searching from the end means that, of duplicate entries, the one
// added last goes first, and each call removes at most one.
bool Instance::RemoveResourceByElement(std::string_view owner, std::string_view ref) {
  for (auto it = Resources.rbegin(); it != Resources.rend(); ++it) {
    if (it->Owner == owner && it->Ref == ref) {
      // erase needs a forward iterator, and the base of a reverse iterator lies one place past its
      // element, hence the step. For the last of three entries base() is the end, while
      // next(it).base() is index 2.
      Resources.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

// The namespace qualifier is needed: inside the class the plain name finds this member, which
// takes no argument, instead of the free function.
PropertyBagPtr Instance::NewPropertyBag() { return instance::NewPropertyBag(Properties); }

// Built on the first call and shared from then on, so the schema text is parsed once per process.
const entity::TypeSpec<Instance>& EntityTypeSpec() {
  static const auto spec = entity::NewTypeSpec<Instance>(
      "Solution Add-On EntityInstance", "Solution Add-On instance.", "solutions_add_on_instance", "halvek",
      "1.0.0", entity::ParseLocalSchema(kSchema),
      {{.Behavior = "invoke",
        .Activity = "RealizeActivity",
        .AccessControl = "urn:nebrix:accessLevel:FullControl",
        .Timeout = 18000}});
  return spec;
}

// The part before the instance name already carries vendor, name and version: "v.app-1.0.0" and
// "dev" give "v.app-1.0.0-dev", the form that IsInstanceName takes apart again.
std::string GetEntityName(std::string_view solution_entity_name, std::string_view instance_name) {
  return fmt::format("{}-{}", solution_entity_name, instance_name);
}

// Splits the names at commas and looks up each organization, stopping at the first that fails or
// is unknown, so the caller gets either the whole scope or an error. The provider scope is set in
// every case. Parts are not trimmed: a space after a comma belongs to the name that is looked up.
errors::Result<Scope> ParseScope(plr::Client& client, std::string_view names, bool all_tenants) {
  Scope scope{.ProviderScoped = true, .AllTenants = all_tenants};
  size_t start = 0;
  // Equality is allowed so that the part after the last comma is seen. For "a,b", of size 3, start
  // goes 0, 2, 4 and the loop ends after "b".
  while (start <= names.size()) {
    // With no comma left, find returns npos; taking the minimum turns that into the end of the
    // text, which also keeps the addition below from wrapping to 0.
    size_t comma = std::min(names.find(',', start), names.size());
    std::string part(names.substr(start, comma - start));
    start = comma + 1;
    // Covers an empty argument, doubled commas and a trailing comma, none of which is an error.
    if (part.empty()) continue;
    auto org = plr::org::FindByName(client, part);
    if (!org) return std::unexpected(org.error());
    // The lookup has two levels: the outer result tells whether the query worked, the inner one
    // whether an organization was found.
    if (!*org) return std::unexpected(errors::Newf("Organization '{}' not found", part));
    // Stores the name from the organization's reference, not the text that was typed.
    scope.Tenants.push_back((*org)->Reference.Name);
  }
  // All tenants count as tenant scope although the list may then be empty, so TenantScoped cannot
  // be worked out from Tenants alone.
  scope.TenantScoped = all_tenants || !scope.Tenants.empty();
  return scope;
}

// Records which tool and platform versions handled the instance. GoVersion receives the compiler's
// name and version, under the key that the schema requires.
Runtime NewRuntime(const plr::Client& client) {
  return {.SdkVersion = global::Version(),
          .GoVersion = global::RuntimeVersion(),
          .PlrVersion = client.ProductVersion().String(),
          .Environment = global::Environment()};
}

namespace {

// The record name is vendor "." name "-" <semantic version> "-" <payload name>.
bool IsInstanceName(std::string_view record_name, std::string_view prefix, const std::string& payload_name) {
  // With prefix "v.app-" and payload name "dev", "v.app-1.2.0-dev" is cut down to "1.2.0" and
  // accepted. A record of another solution, "v.app-store-1.2.0-dev", leaves "store-1.2.0", which
  // is no version, and is refused.
  std::string_view rest = record_name;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  const std::string suffix = "-" + payload_name;
  if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  return utils::ParseSemVersion(rest).has_value();
}

// Gives an empty text for a missing key, a value that is not a text, or a parent that is not an
// object, so partly broken records can be read without an exception.
std::string TextAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Works in two steps: the query fetches every record whose name starts with the prefix, then
// IsInstanceName drops those of solutions whose longer names share it. Damaged records go through
// the same test and are reported only if the caller passes a list.
errors::Result<std::vector<InstanceEntity>> GetSolutionInstances(const entity::TypeList<Instance>& types,
                                                                 std::string_view vendor,
                                                                 std::string_view name,
                                                                 std::vector<plr::rde::DamagedRecord>* damaged) {
  const std::string prefix = solution::GetEntityName(vendor, name, "");
  // The prefix passes the filter check, so neither vendor nor name brings a wildcard or a joining
  // character of its own.
  auto filter = plr::FilterPrefix("name", prefix);
  if (!filter) return std::unexpected(filter.error());
  std::vector<plr::rde::DamagedRecord> unread;
  // Without a list from the caller unread stays empty, so the loop that writes through damaged
  // never runs on a null pointer.
  auto found = types.FindEntities(*filter, damaged ? &unread : nullptr);
  if (!found) return std::unexpected(found.error());
  std::vector<InstanceEntity> out;
  for (auto& e : *found) {
    if (IsInstanceName(e.Name(), prefix, e.Object().Name)) out.push_back(std::move(e));
  }
  // A damaged record has no decoded object to ask, so both names are taken from its raw JSON; the
  // payload sits under "entity".
  for (auto& d : unread) {
    if (IsInstanceName(TextAt(d.Record, "name"), prefix, TextAt(d.Record.value("entity", nlohmann::json()), "name")))
      damaged->push_back(std::move(d));
  }
  return out;
}

// Makes a summary from whatever can still be read; texts that are missing come out empty, and the
// whole record is kept alongside.
DamagedInstance DescribeDamaged(const plr::rde::DamagedRecord& damaged) {
  // A record without a payload yields a JSON null here, for which TextAt returns empty texts.
  const nlohmann::json payload = damaged.Record.value("entity", nlohmann::json());
  std::string reason = damaged.Reason;
  // The decoder's message ends with what it met; the first line is enough to tell.
  if (auto nl = reason.find('\n'); nl != std::string::npos) reason.resize(nl);
  return {.Id = TextAt(damaged.Record, "id"),
          .Name = TextAt(payload, "name"),
          .Status = TextAt(payload, "status"),
          .Reason = std::move(reason),
          .Record = damaged.Record};
}

}  // namespace yub::addon::instance
