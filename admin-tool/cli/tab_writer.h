// Elastic tabs for usage text: tab-terminated cells of consecutive lines form a column
// whose width is the widest cell plus padding, rounded up to the tab width, padded with tabs.
#pragma once

#include <string>

namespace yub::admin::cli {

// Minimum cell width 0, tab width 8, padding 1, tabs as padding.
std::string AlignTabs(const std::string& text);

}  // namespace yub::admin::cli
