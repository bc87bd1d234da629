/*
 * Decides whether a run keeps its record by comparing identifiers as strings, looking again while
 * only larger rivals are seen.
 */
#include "addon-tool/entity/claim.h"

#include <algorithm>
#include <chrono>

namespace yub::addon::entity {

errors::Result<std::optional<std::string>> Claim(retry::Clock& clock, const std::string& own,
                                                 const std::function<errors::Result<std::vector<std::string>>()>& others,
                                                 int looks) {
  std::optional<std::string> smallest;
  for (int look = 0; look < looks; ++look) {
    if (look > 0) clock.SleepUntil(clock.Now() + std::chrono::seconds(1));
    auto seen = others();
    if (!seen) return std::unexpected(seen.error());
    std::erase(*seen, own);
    if (seen->empty()) return std::optional<std::string>();
    smallest = *std::min_element(seen->begin(), seen->end());
    if (*smallest < own) break;
  }
  // Reached after a smaller rival, or when larger ones outlasted the looks: with rivals "d" and
  // "c", "b" yields to "c".
  return smallest;
}

}  // namespace yub::addon::entity
