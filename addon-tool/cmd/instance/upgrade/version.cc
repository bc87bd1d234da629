/*
 * Reads add-on versions and decides whether a target's pattern list admits a source version.
 * ValidateUpgradePath parses the source, MatchesUpgradePath splits the list at commas, and Matches
 * compares one trimmed pattern with the version part by part as text. Patterns are never parsed as
 * versions, so lenient spellings that work for a version do not work in a pattern.
 */
#include "addon-tool/cmd/instance/upgrade/version.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace yub::addon::cmd::instance::upgrade {
namespace {

// Gives at least one piece, and empty pieces are kept: "" yields one empty view and "1..0" yields
// three. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Joins the identifiers with dots, so rc and 1 become "rc.1"; the result is empty for a release
// version.
std::string PreRelease(const utils::SemVersion& v) {
  std::string out;
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i ? "." : "") + v.pre[i];
  return out;
}

bool Matches(const utils::SemVersion& source, const std::string& pre, std::string_view pattern) {
  std::string_view core = pattern;
  std::string_view pattern_pre;
  // Only the first dash splits, so 1.0.0-rc-1 has the pre-release part rc-1.
  if (std::size_t dash = pattern.find('-'); dash != std::string_view::npos) {
    core = pattern.substr(0, dash);
    pattern_pre = pattern.substr(dash + 1);
  }
  auto parts = Split(core, '.');
  // Equal counts also keep the index into source.numbers in range below.
  if (parts.size() != source.numbers.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "*" && parts[i] != std::to_string(source.numbers[i])) return false;
  }
  // A "*" also accepts a source without a pre-release, so 2.0.0-* matches 2.0.0. A pattern without
  // a dash has an empty part here and matches release versions only.
  return pattern_pre == "*" || pattern_pre == pre;
}

}  // namespace

errors::Result<utils::SemVersion> ParseVersion(std::string_view text) {
  auto v = yub::semver::ParseLenient(text);
  if (!v) return std::unexpected(errors::Newf("Malformed version: {}", text));
  return *v;
}

bool MatchesUpgradePath(const utils::SemVersion& source, std::string_view upgrades_from) {
  const std::string pre = PreRelease(source);
  for (std::string_view pattern : Split(upgrades_from, ',')) {
    if (Matches(source, pre, Trim(pattern))) return true;
  }
  return false;
}

// Only the source text is parsed; the target text is used just for the message.
errors::Status ValidateUpgradePath(std::string_view source_version, std::string_view target_version,
                                   std::string_view upgrades_from) {
  auto source = ParseVersion(source_version);
  if (!source) return std::unexpected(source.error());
  if (MatchesUpgradePath(*source, upgrades_from)) return {};
  return std::unexpected(
      errors::Newf("add-on version {} is not eligible for upgrade to {}", source_version, target_version));
}

}  // namespace yub::addon::cmd::instance::upgrade
