/*
 * Builds the registry of element kinds once from a constant table and answers lookups and manifest
 * questions from it. The first call to TheRegistry turns each table row into an elemType and
 * indexes it by name; later calls share that one object. Lookups hand out pointers into the
 * registry, so its kinds must stay where they are once built. BindSpecType is the one function
 * that changes a kind afterwards, and has to run before commands read the registry.
 */
#include "addon-tool/elements/elements.h"

#include <map>
#include <vector>

#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/networkpolicy/networkpolicy.h"
#include "addon-tool/elements/quelm/quelm.h"
#include "addon-tool/elements/rde/rde.h"
#include "addon-tool/elements/rdei/rdei.h"
#include "addon-tool/elements/right/right.h"
#include "addon-tool/elements/role/role.h"
#include "addon-tool/elements/service/service.h"
#include "addon-tool/elements/serviceaccount/serviceaccount.h"
#include "addon-tool/elements/uiplugin/uiplugin.h"
#include "addon-tool/elements/user/user.h"

namespace yub::addon::elements {
namespace {

using element::NewSpecOf;

// One line of the table. A flag a row leaves out is false, so rows name only what sets their kind
// apart.
struct KindRow {
  const char* name;
  const char* friendly_name;
  element::SpecType record;
  bool deliverables = false;  // an artifact folder in the solution folder
  bool landing_zone = false;  // only in an organization with a solutions landing zone
  bool is_mutable = false;    // its definition may change between add-on versions
};

// Every element kind, in the registry's order. A new kind is a row here, with its package's
// header above and its library in CMakeLists.txt.
const KindRow kKinds[] = {
    {.name = "network-policy", .friendly_name = "Network Policy", .record = NewSpecOf<networkpolicy::SpecNetworkPolicy>},
    {.name = "defined-entity", .friendly_name = "Defined Entity Types", .record = NewSpecOf<rde::SpecDefinedEntity>,
     .deliverables = true},
    {.name = "defined-entity-instance", .friendly_name = "Defined Entity",
     .record = NewSpecOf<rdei::SpecDefinedEntityInstance>},
    {.name = "rights-bundle", .friendly_name = "Rights Bundle", .record = NewSpecOf<right::SpecRightsBundle>,
     .is_mutable = true},
    {.name = "role", .friendly_name = "Role", .record = NewSpecOf<role::SpecRole>},
    {.name = "service", .friendly_name = "Network Service", .record = NewSpecOf<service::SpecService>},
    {.name = "service-account", .friendly_name = "Service Account",
     .record = NewSpecOf<serviceaccount::SpecServiceAccount>},
    {.name = "ui-plugin", .friendly_name = "UI Plugin", .record = NewSpecOf<uiplugin::SpecUiPlugin>,
     .deliverables = true},
    {.name = "user", .friendly_name = "User", .record = NewSpecOf<user::SpecUser>},
    {.name = "quelm", .friendly_name = "Quelm", .record = NewSpecOf<quelm::SpecQuelm>, .deliverables = true,
     .landing_zone = true},
};

// by_name points into kinds, so adding to the vector after the index is built, or copying the
// struct, would leave pointers to the wrong elements. The transparent comparison allows lookups by
// other string types without making a std::string.
struct Registry {
  std::vector<element::elemType> kinds;
  std::map<std::string, element::elemType*, std::less<>> by_name;
};

Registry& TheRegistry() {
  // Thread-safe on first use; read-only once commands run (tests rebind records before).
  static Registry registry = [] {
    Registry r;
    r.kinds.reserve(std::size(kKinds));
    for (const KindRow& row : kKinds) {
      // The scope flag is for kinds without a record: these answer from their record's fields.
      r.kinds.emplace_back(row.name, row.friendly_name, row.deliverables, row.landing_zone, row.is_mutable, false,
                           row.record);
    }
    // Indexed only once the vector is full, so no later growth can move a kind. Returning r keeps
    // the addresses too, as a moved vector hands over its storage.
    for (auto& k : r.kinds) r.by_name.emplace(k.Name(), &k);
    return r;
  }();
  return registry;
}

}  // namespace

void RegisterKinds() { TheRegistry(); }

// Stops at the first answer: quelm followed by an unknown kind gives true, while an unknown kind
// followed by quelm fails.
errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest) {
  for (const auto& e : manifest.Elements) {
    auto kind = element::GetManifestType(e.Type);
    if (!kind) return std::unexpected(kind.error());
    if ((*kind)->RequiresSLZ()) return true;
  }
  return false;
}

}  // namespace yub::addon::elements

namespace yub::addon::elements::element {

// Names match exactly, case and spaces included. The pointer refers to the registry's own entry
// and is not the caller's to delete.
errors::Result<const elements::Type*> GetManifestType(const std::string& name) {
  const auto& r = TheRegistry();
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return std::unexpected(errors::Newf("invalid element type {}", name));
  return it->second;
}

// Walks the vector, not the map, to keep the table's order; the map would put defined-entity
// before network-policy.
std::vector<const elements::Type*> Kinds() {
  std::vector<const elements::Type*> out;
  for (const auto& k : TheRegistry().kinds) out.push_back(&k);
  return out;
}

// Replaces the record type in place, so pointers handed out earlier see the change. An unknown
// name throws here, where the lookup returns an error.
void BindSpecType(const std::string& name, SpecType type) {
  auto& r = TheRegistry();
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) throw errors::Fault("invalid element type " + name);
  it->second->spec_type_ = type;
}

// Looks up the artifact folder of each element whose kind has deliverables and ends at the first
// that fails. A ui-plugin is checked, a role is passed over. Unknown kinds are passed over too and
// not reported, and testing for them first keeps a failed lookup from being dereferenced.
errors::Status ValidateElementArtifactDirs(solution::SolutionFolder& folder, const solution::Manifest& manifest) {
  for (const auto& e : manifest.Elements) {
    auto kind = GetManifestType(e.Type);
    if (!kind || !(*kind)->HasDeliverables()) continue;
    if (auto dir = GetElementArtifactDir(&folder, e.Name); !dir) return std::unexpected(dir.error());
  }
  return {};
}

}  // namespace yub::addon::elements::element
