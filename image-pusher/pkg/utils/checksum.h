// The package checksum: XXH64 (seed 0) over the names and contents of every file below the
// package members, in a fixed walk order. It detects damage; it is not a signature.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::utils {

// The package members, in hashing order. Anything else in the package root is outside the sum.
inline constexpr std::array<std::string_view, 3> paths = {"bundles", "images", "dependencies"};

// The checksum of the package below root: 16 lower-case hexadecimal digits.
std::expected<std::string, Error> ChecksumPackage(const std::string& root);

// No error when the checksum of the package below root equals expected.
std::expected<void, Error> ValidateChecksum(const std::string& root, std::string_view expected);

}  // namespace yub::image_pusher::pkg::utils
