// The add-on tool's semantic versions: SemVer 2.0.0 order, texts with fewer or more than three
// numbers read leniently ("38.0" is 38.0.0, "10.4.1.0" keeps its four parts).
#pragma once

#include <string_view>

#include "addon-tool/errors/errors.h"
#include "common/semver/semver.h"

namespace yub::addon::utils {

using SemVersion = yub::semver::Version;

// A foreign error with the parser's text when the text is no version.
errors::Result<SemVersion> ParseSemVersion(std::string_view text);

}  // namespace yub::addon::utils
