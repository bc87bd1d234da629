/*
 * Checks arguments and passwords and asks the user for missing values. The three prompts share
 * ReadLine, which turns end of input into the plain error "EOF", so a prompt on a closed input
 * ends and does not loop. GetValueWithHelp and GetPassword leave a value that is already set
 * untouched and ask nothing. CheckPassword walks the rule table and reports on all rules at once,
 * not just the first that fails.
 */
#include "admin-tool/cli/model/checker.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>

#include "admin-tool/cli/model/colour.h"

namespace yub::admin::model {
namespace {

constexpr const char* kCheck = "Y";
constexpr const char* kCross = "N";

bool AnyOf(const std::string& s, bool (*pred)(unsigned char)) {
  for (unsigned char c : s) {
    if (pred(c)) return true;
  }
  return false;
}

struct Rule {
  const char* detail;
  bool (*validate)(const std::string&);
};

// The order here is the order of the report lines. The length rule counts bytes, so four two-byte
// letters satisfy it.
const std::array<Rule, 5> kRules{{
    {"At least 8 characters in length", [](const std::string& s) { return s.size() >= 8; }},
    {"Minimum 1 uppercase character",
     [](const std::string& s) { return AnyOf(s, [](unsigned char c) { return c >= 'A' && c <= 'Z'; }); }},
    {"Minimum 1 lowercase character",
     [](const std::string& s) { return AnyOf(s, [](unsigned char c) { return c >= 'a' && c <= 'z'; }); }},
    {"Minimum 1 numeric digit character",
     [](const std::string& s) { return AnyOf(s, [](unsigned char c) { return c >= '0' && c <= '9'; }); }},
    {"Minimum 1 special character. Only visible ASCII characters, excluding space and "
     "non-printing control characters such as BEL, Nul,...",
     [](const std::string& s) {
       // Bytes of multi-byte UTF-8 characters are >= 0x80 and never match.
       return AnyOf(s, [](unsigned char c) {
         // The printable ASCII characters around the digits and letters; space (0x20) and 0x7F
         // fall outside.
         return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                (c >= 0x7B && c <= 0x7E);
       });
     }},
}};

// One line of input without its line break; nothing at end of input.
std::expected<std::string, Error> ReadLine() {
  std::cout.flush();
  std::string line;
  // A last line without a line break is still returned; the error comes when nothing could be
  // read.
  if (!std::getline(std::cin, line)) return std::unexpected(Plain("EOF"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::expected<void, Error> CheckPassword(const std::string& secret) {
  std::string report;
  bool failed = false;
  for (const Rule& r : kRules) {
    bool ok = r.validate(secret);
    failed |= !ok;
    // The mark comes first on its line and is not coloured, so the result can be read without
    // colours too.
    report += std::string(ok ? kCheck : kCross) + "  [" + (ok ? Right(r.detail) : Wrong(r.detail)) + "]\n";
  }
  if (!failed) return {};
  return std::unexpected(
      Plain("The given password does not meet criteria of the enforcing password policy:\n" + report));
}

std::expected<void, Error> CheckEqualZeroArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return std::unexpected(
      Error{Kind::kInput, "accept 0 args, got " + std::to_string(args.size()) + " args"});
}

std::expected<void, Error> CheckAtMostOneArgs(const std::vector<std::string>& args) {
  if (args.size() <= 1) return {};
  return std::unexpected(
      Error{Kind::kInput, "accept at most 1 args, got " + std::to_string(args.size()) + " args"});
}

std::expected<void, Error> GetValueWithHelp(std::string* value, const std::string& message,
                                            const std::string& help) {
  if (!value->empty()) return {};
  for (;;) {
    std::cout << message << " ";
    if (!help.empty()) std::cout << "[? for help] ";
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    // Without a help text "?" is taken as the answer. An empty line is an answer too and leaves
    // *value empty.
    if (!help.empty() && *line == "?") {
      std::cout << help << "\n";
      continue;
    }
    *value = *line;
    return {};
  }
}

std::expected<void, Error> GetPassword(std::string* value, const std::string& message) {
  if (!value->empty()) return {};
  // Echo goes off before the prompt shows and nothing typed is flushed: an answer typed (or
  // pasted) right after the prompt is neither shown nor lost.
  termios saved{};
  // Both calls must succeed, since saved is written back later; piped input skips the echo
  // handling.
  bool tty = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cout << message << " ";
  std::cout.flush();
  auto line = ReadLine();
  if (tty) {
    // Comes before the test of line, or end of input would leave the terminal without echo. The
    // Enter key was not echoed either, hence the line break.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cout << "\n";
  }
  if (!line) return std::unexpected(line.error());
  *value = *line;
  return {};
}

std::expected<void, Error> GetConfirm(bool* answer, const std::string& message) {
  for (;;) {
    std::cout << "? " << message << " (y/N) ";
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    std::string a;
    // A lower case copy serves the comparison; the message about an invalid reply shows it as
    // typed.
    for (char c : *line) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a.empty() || a == "n" || a == "no") {
      *answer = false;
      return {};
    }
    if (a == "y" || a == "yes") {
      *answer = true;
      return {};
    }
    std::cout << "Sorry, your reply was invalid: \"" << *line << "\" is not a valid answer, please try again.\n";
  }
}

}  // namespace yub::admin::model
