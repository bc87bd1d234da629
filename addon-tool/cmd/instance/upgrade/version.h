// Add-on versions as an upgrade reads them: the lenient semantic versions of the tool (an optional
// "v", missing numbers filled up to three, SemVer 2.0.0 order, build metadata ignored), and the
// `upgradesFrom` patterns of a target manifest that say which source versions may be upgraded.
#pragma once

#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::cmd::instance::upgrade {

// "Malformed version: %s" when the text is no version.
errors::Result<utils::SemVersion> ParseVersion(std::string_view text);

// Whether one of the comma-separated patterns (blanks around each trimmed) matches the source
// version: as many core parts as the source has numbers, each "*" or the number's decimal text,
// and a pre-release part (after the first "-") that is "*" or the source's pre-release exactly.
bool MatchesUpgradePath(const utils::SemVersion& source, std::string_view upgrades_from);

// Success when the patterns allow the source version; else "add-on version %s is not eligible
// for upgrade to %s" with the two texts as written.
errors::Status ValidateUpgradePath(std::string_view source_version, std::string_view target_version,
                                   std::string_view upgrades_from);

}  // namespace yub::addon::cmd::instance::upgrade
