// The operator's logger flags and the logger they build. Flags (one or two dashes):
//   -log-devel               development mode (default true): console encoder, level debug,
//                            ISO 8601 times; false: JSON, level info, epoch seconds
//   -log-encoder             "json" or "console"
//   -log-level               "debug", "info", "error", or an integer N > 0 (verbosity N)
//   -log-stacktrace-level    "info", "error" or "panic": records at or above it carry the call
//                            stack ("panic": none, the operator has no panic records)
//   -log-time-encoding       "epoch", "millis", "nano", "iso8601", "rfc3339", "rfc3339nano"
// Flags left unset take the mode's default, whatever order they were given in.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "operator/base/flags.h"
#include "operator/base/log.h"

namespace yub::op::base {

struct LogOptions {
  bool development = true;
  std::optional<std::string> encoder, time_encoding;
  std::optional<int> verbosity;         // -1: errors only
  std::optional<int> stacktrace_level;  // 0 info, 1 error, 2 none

  void BindFlags(FlagSet& flags);
  // The root logger writing to `out` (standard error by default).
  Logger Build(std::FILE* out = stderr) const;
};

// The sink Build uses, for tests.
std::shared_ptr<Sink> EncodingSink(std::FILE* out, bool json, std::string time_encoding, int stacktrace_level);

}  // namespace yub::op::base
