/*
 * Passes text to the shared lenient parser and converts its failure into a foreign error.
 */
#include "addon-tool/utils/semver.h"

namespace yub::addon::utils {

errors::Result<SemVersion> ParseSemVersion(std::string_view text) {
  auto v = yub::semver::ParseLenient(text);
  if (!v) return std::unexpected(errors::Foreign(v.error()));
  return *v;
}

}  // namespace yub::addon::utils
