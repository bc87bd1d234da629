#include "addon-tool/elements/elements.h"

#include <mutex>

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

errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest) {
  for (const auto& e : manifest.Elements) {
    auto kind = element::GetManifestType(e.Type);
    if (!kind) return std::unexpected(kind.error());
    if ((*kind)->RequiresSLZ()) return true;
  }
  return false;
}

void BindSpecTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    element::BindSpecType("network-policy", element::NewSpecOf<networkpolicy::SpecNetworkPolicy>);
    element::BindSpecType("defined-entity", element::NewSpecOf<rde::SpecDefinedEntity>);
    element::BindSpecType("defined-entity-instance", element::NewSpecOf<rdei::SpecDefinedEntityInstance>);
    element::BindSpecType("service", element::NewSpecOf<service::SpecService>);
    element::BindSpecType("quelm", element::NewSpecOf<quelm::SpecQuelm>);
    element::BindSpecType("service-account", element::NewSpecOf<serviceaccount::SpecServiceAccount>);
    element::BindSpecType("user", element::NewSpecOf<user::SpecUser>);
    element::BindSpecType("rights-bundle", element::NewSpecOf<right::SpecRightsBundle>);
    element::BindSpecType("role", element::NewSpecOf<role::SpecRole>);
    element::BindSpecType("ui-plugin", element::NewSpecOf<uiplugin::SpecUiPlugin>);
  });
}

}  // namespace yub::addon::elements
