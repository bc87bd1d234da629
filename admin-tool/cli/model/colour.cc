/*
 * Wraps a text in ANSI colour codes when ColourOn allows it; a value in g_forced wins over the
 * terminal check.
 */
#include "admin-tool/cli/model/colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace yub::admin::model {
namespace {

std::optional<bool> g_forced;

bool ColourOn() {
  if (g_forced) return *g_forced;
  // Evaluated once, on first use, so a later change of TERM or of standard output has no effect.
  static const bool on = [] {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return on;
}

std::string Wrap(const char* attrs, const std::string& s) {
  if (!ColourOn()) return s;
  return std::string("\x1b[") + attrs + "m" + s + "\x1b[0m";
}

}  // namespace

std::string Right(const std::string& s) { return Wrap("32", s); }
std::string Wrong(const std::string& s) { return Wrap("31", s); }
std::string Title(const std::string& s) { return Wrap("37;1", s); }
void SetColourForTest(bool on) { g_forced = on; }

}  // namespace yub::admin::model
