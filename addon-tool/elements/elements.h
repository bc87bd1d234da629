// Questions about a manifest's elements that need their kinds.
#pragma once

#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::elements {

// True at the first element, in manifest order, whose kind needs the solutions landing zone;
// false when none does. An unknown kind met before that fails as element::GetManifestType does.
errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest);

}  // namespace yub::addon::elements
