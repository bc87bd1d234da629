/*
 * Each public check pairs a length limit with a pattern and hands both to Check, which tests them
 * independently and returns one message for each that fails. An empty vector therefore means
 * acceptance, and a text can be refused for two reasons at once. The only statics are the compiled
 * patterns, which do not change after they are built.
 */
#include "operator/kube/names.h"

#include <regex>

namespace yub::op::kube {

namespace {

// Every dot-separated piece must itself start and end alphanumeric, so "a..b" and "a-.b" fail. A
// piece has no length limit of its own; only the whole text has one.
constexpr char kSubdomainFmt[] = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr char kLabelFmt[] = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr char k1035Fmt[] = "[a-z]([-a-z0-9]*[a-z0-9])?";
constexpr char kLabelValueFmt[] = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";

std::string RegexError(const std::string& msg, const std::string& fmt, const std::vector<std::string>& examples) {
  std::string out = msg + " (e.g. ";
  // For "my-name" and "123-abc" this adds "'my-name',  or '123-abc', ", with two spaces before
  // "or".
  for (size_t i = 0; i < examples.size(); ++i) out += (i ? " or '" : "'") + examples[i] + "', ";
  return out + "regex used for validation is '" + fmt + "')";
}

std::string MaxLenError(size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

std::vector<std::string> Check(std::string_view text, size_t max, const std::regex& re, const char* fmt,
                               const std::string& msg, const std::vector<std::string>& examples) {
  std::vector<std::string> out;
  if (text.size() > max) out.push_back(MaxLenError(max));
  // regex_match must consume the whole text, which is why the patterns carry no anchors; a search
  // would accept "a/b" for its "a".
  if (!std::regex_match(text.begin(), text.end(), re)) out.push_back(RegexError(msg, fmt, examples));
  return out;
}

}  // namespace

std::vector<std::string> IsDNS1123Subdomain(std::string_view name) {
  // Compiled on the first call and then reused, since building a std::regex is costly.
  static const std::regex re(kSubdomainFmt);
  return Check(name, 253, re, kSubdomainFmt,
               "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
               "must start and end with an alphanumeric character",
               {"example.com"});
}

std::vector<std::string> IsDNS1123Label(std::string_view name) {
  static const std::regex re(kLabelFmt);
  return Check(name, 63, re, kLabelFmt,
               "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start "
               "and end with an alphanumeric character",
               {"my-name", "123-abc"});
}

std::vector<std::string> IsDNS1035Label(std::string_view name) {
  static const std::regex re(k1035Fmt);
  return Check(name, 63, re, k1035Fmt,
               "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
               "character, and end with an alphanumeric character",
               {"my-name", "abc-123"});
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  static const std::regex re(kLabelValueFmt);
  return Check(value, 63, re, kLabelValueFmt,
               "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and "
               "must start and end with an alphanumeric character",
               {"MyValue", "my_value", "12345"});
}

}  // namespace yub::op::kube
