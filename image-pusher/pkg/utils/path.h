// Lexical path handling: the package and repository names are built by these rules, not by
// asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace yub::image_pusher::pkg::utils {

// Shortest equivalent path: repeated separators collapsed, "." and ".." segments resolved,
// no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// The elements joined by "/" and cleaned; empty elements are left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace yub::image_pusher::pkg::utils
