// The element kinds as a whole: the one table that describes each kind (what a manifest's `type`
// names, its display name and flags, and its definition record, which is how the element's `spec`
// is read and whose members are the kind's operations), in the registry's order; the registry
// lookups of element/kind.h read it. And questions about a manifest's elements that need their
// kinds.
#pragma once

#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::elements {

// True at the first element, in manifest order, whose kind needs the solutions landing zone;
// false when none does. An unknown kind met before that fails as element::GetManifestType does.
errors::Result<bool> HasAnyElementRequiresSLZ(const solution::Manifest& manifest);

// Fills the registry from the table; start-up, before any command runs (a first lookup fills it
// as well). Later calls do nothing.
void RegisterKinds();

}  // namespace yub::addon::elements
