// The element kinds as a whole: their definition records bound to the registry, and questions about
// a manifest's elements that need their kinds.
#pragma once

#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::elements {

// True at the first element, in manifest order, whose kind needs the solutions landing zone;
// false when none does. An unknown kind met before that fails as element::GetManifestType does.
errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest);

// Binds the definition record of every kind built so far to the registry, before any command runs
// (the operations of the other kinds fail); later calls do nothing.
void BindSpecTypes();

}  // namespace yub::addon::elements
