// Semantic versions: the strict SemVer 2.0.0 grammar, and a lenient reading for texts that
// write fewer parts ("1.0" is 1.0.0), more parts (10.4.1.0) or a leading "v". Order is SemVer
// precedence (build metadata ignored; a missing number counts as 0).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace yub::semver {

struct Version {
  std::vector<std::uint64_t> numbers;  // at least three
  std::vector<std::string> pre;        // pre-release identifiers
  std::vector<std::string> build;      // build metadata identifiers

  // Normal form: "1.2.3", "1.2.3-rc.1+b.7", "10.4.1.0".
  std::string String() const;
};

// Exactly MAJOR.MINOR.PATCH[-PRE][+BUILD]: no "v", no leading zeros in numbers or numeric
// pre-release identifiers.
std::expected<Version, std::string> Parse(std::string_view text);
// An optional "v", one or more dot-separated decimal numbers (filled up to three with zeros),
// then "-" and a pre-release (letters, digits, "-", "~") and "+" and build metadata.
std::expected<Version, std::string> ParseLenient(std::string_view text);

// Precedence: <0, 0, >0.
int Compare(const Version& a, const Version& b);
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return Compare(a, b) <=> 0;
}
// Equal precedence (build metadata does not count).
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

}  // namespace yub::semver
