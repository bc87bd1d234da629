// Terminal colours. Off for the whole run when standard output is not a terminal or
// TERM is "dumb"; the text then comes back unchanged.
#pragma once

#include <string>

namespace yub::admin::model {

std::string Right(const std::string& s);  // green
std::string Wrong(const std::string& s);  // red
std::string Title(const std::string& s);  // bold white

// Overrides the terminal check (tests).
void SetColourForTest(bool on);

}  // namespace yub::admin::model
