// The process table as the middleware probe reads it, and the probe's answer over it.
//
// The probe once ran `ps -elf | grep -v grep | grep zomi.jar | awk '{print $4}'` every second;
// ProbeListing gives the same answer from the table itself: the pids of the processes whose
// listing line, as ps -elf prints it, matches the pattern "zomi.jar" (its "." any one
// character) and holds no "grep", one per line in pid order. The line's command column is the
// arguments joined by blanks and made printable as ps does it, or "[name]" when a process has
// no arguments (a zombie's " <defunct>" after it can neither make nor break a match); ps cuts
// a line after kListingLineBytes.
//
// ProcessTable is the seam: the system's reads /proc, tests hand in a table of their own.
// Threads: the system's table may be used from any thread; ProbeListing keeps no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yub::keeper::service {

inline constexpr std::string_view kProbePattern = "zomi.jar";
// ps -elf ends a line after this many bytes; the command column starts after the usual width
// of the columns before it.
inline constexpr std::size_t kListingLineBytes = 128 * 1024;
inline constexpr std::size_t kListingCommandColumn = 75;

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process (not thread), in ascending order.
  virtual std::vector<pid_t> Pids() = 0;
  // The kernel's own threads, in ascending order (empty when not known). The listing shows them
  // as "[name]" with names the kernel gives, none of which holds the pattern, so the probe
  // skips them: they are a third of the table or more.
  virtual std::vector<pid_t> KernelThreads() = 0;
  // The argument block as the system keeps it (each argument ended by a NUL); nullopt when the
  // process is gone.
  virtual std::optional<std::string> CommandLine(pid_t pid) = 0;
  // The short name of the process (its "comm").
  virtual std::optional<std::string> Name(pid_t pid) = 0;
  virtual std::optional<uid_t> EffectiveUser(pid_t pid) = 0;
  // The user column of the listing: the name, or the number when the user has none.
  virtual std::string UserName(uid_t uid) = 0;

  // The table of this machine, read from /proc.
  static ProcessTable& System();
};

// The listing's command column for a process (name: shown when cmdline is empty). utf8: the
// listing's locale uses UTF-8.
std::string ListingCommand(std::string_view cmdline, std::string_view name, bool utf8);
// Whether text holds kProbePattern, "." standing for one character (one byte unless utf8).
bool MatchesProbePattern(std::string_view text, bool utf8);
// The probe's text over the table; empty when no process matches.
std::string ProbeListing(ProcessTable& table, bool utf8);
// Whether this process's environment selects a UTF-8 locale (what ps and grep would use).
bool ListingLocaleIsUTF8();

}  // namespace yub::keeper::service
