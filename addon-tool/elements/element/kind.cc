#include "addon-tool/elements/element/kind.h"

#include <map>

namespace yub::addon::elements::element {
namespace {

struct Registry {
  std::vector<elemType> kinds;
  std::map<std::string, const elemType*> by_name;
};

const Registry& TheRegistry() {
  // Filled on first use, which plr-ext makes at start-up; read-only afterwards.
  static const Registry registry = [] {
    Registry r;
    //               name, friendly name, deliverables, landing zone, mutable, scope
    r.kinds = {
        {"network-policy", "Network Policy", false, false, false, false},
        {"defined-entity", "Defined Entity Types", true, false, false, false},
        {"defined-entity-instance", "Defined Entity", false, false, false, false},
        {"rights-bundle", "Rights Bundle", false, false, true, true},
        {"role", "Role", false, false, false, true},
        {"service", "Network Service", false, false, false, false},
        {"service-account", "Service Account", false, false, false, false},
        {"ui-plugin", "UI Plugin", true, false, false, true},
        {"user", "User", false, false, false, false},
        {"quelm", "Quelm", true, true, false, false},
    };
    for (const auto& k : r.kinds) r.by_name.emplace(k.Name(), &k);
    return r;
  }();
  return registry;
}

}  // namespace

errors::Result<const elements::Type*> GetManifestType(const std::string& name) {
  const auto& r = TheRegistry();
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) return std::unexpected(errors::Newf("invalid element type {}", name));
  return it->second;
}

std::vector<const elements::Type*> Kinds() {
  std::vector<const elements::Type*> out;
  for (const auto& k : TheRegistry().kinds) out.push_back(&k);
  return out;
}

}  // namespace yub::addon::elements::element
