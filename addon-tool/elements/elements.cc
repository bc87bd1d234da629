#include "addon-tool/elements/elements.h"

#include "addon-tool/elements/element/kind.h"

namespace yub::addon::elements {

errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest) {
  for (const auto& e : manifest.Elements) {
    auto kind = element::GetManifestType(e.Type);
    if (!kind) return std::unexpected(kind.error());
    if ((*kind)->RequiresSLZ()) return true;
  }
  return false;
}

}  // namespace yub::addon::elements
