#include "keeper/service/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>

namespace yub::keeper::service {
namespace {

// Reads below /proc relative to one descriptor of it, into one buffer per thread: the probe
// runs every second over every process, and path walks, allocations and the extra read that
// finds the end were most of its cost. A read of a /proc file that returns fewer bytes than
// asked for has reached its end.
class ProcTable final : public ProcessTable {
 public:
  ProcTable() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  std::vector<pid_t> Pids() override {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
      pids.push_back(static_cast<pid_t>(std::atol(name)));
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  // kthreadd (pid 2) and its children, all in one read.
  std::vector<pid_t> KernelThreads() override {
    std::vector<pid_t> pids;
    auto children = Read(2, "task/2/children");
    if (!children) return pids;
    pids.push_back(2);
    for (const char* at = children->c_str(); *at != '\0';) {
      char* end = nullptr;
      long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      pids.push_back(static_cast<pid_t>(pid));
      at = end;
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  std::optional<std::string> CommandLine(pid_t pid) override { return Read(pid, "cmdline"); }

  std::optional<std::string> Name(pid_t pid) override {
    auto comm = Read(pid, "comm");
    if (comm && !comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
  }

  // "Uid:\treal\teffective\tsaved\tfs".
  std::optional<uid_t> EffectiveUser(pid_t pid) override {
    auto status = Read(pid, "status");
    if (!status) return std::nullopt;
    size_t at = status->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(status->c_str() + at + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return static_cast<uid_t>(effective);
  }

  std::string UserName(uid_t uid) override {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return found->pw_name;
    return std::to_string(uid);
  }

 private:
  // The whole file <pid>/<file>; nullopt when it cannot be read (the process is gone).
  std::optional<std::string> Read(pid_t pid, const char* file) {
    char path[64];
    std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(pid), file);
    int fd = ::openat(proc_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    thread_local std::string buf(64 * 1024, '\0');
    std::string out;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      out.append(buf.data(), static_cast<size_t>(n));
      if (static_cast<size_t>(n) < buf.size()) break;
    }
    ::close(fd);
    return out;
  }

  int proc_;
};

// Character classes of a UTF-8 locale, for the command column.
locale_t UTF8Classes() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool Printable(wchar_t wc) {
  if (locale_t loc = UTF8Classes()) return ::iswprint_l(static_cast<wint_t>(wc), loc) != 0;
  return !(wc < 0xa0 || wc == 0x2028 || wc == 0x2029);
}

// Length of the UTF-8 sequence that lead begins, or 0 when lead cannot begin one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The sequence at s (length n, its bytes continuations) as a code point; -1 when it is overlong,
// a surrogate or past U+10FFFF.
long Decode(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  long cp = b(0) & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3f);
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  return cp;
}

// One argument made printable, as ps prints it. A byte that cannot begin or continue a
// character leaves ps's decoder broken for the rest of the line: every later byte above ASCII
// then prints as "?" (broken carries it over).
void AppendPrintable(std::string& out, std::string_view arg, bool utf8, bool& broken) {
  for (size_t i = 0; i < arg.size();) {
    const auto c = static_cast<unsigned char>(arg[i]);
    if (c < 0x80) {
      if (c == '\n') out += ' ';
      else if (c < 0x20 || c == 0x7f) out += utf8 ? '?' : '.';
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (!utf8 || broken) {
      out += '?';
      ++i;
      continue;
    }
    const size_t n = SequenceLength(c);
    size_t have = 1;
    while (have < n && i + have < arg.size() && Continuation(static_cast<unsigned char>(arg[i + have])))
      ++have;
    if (n != 0 && have < n && i + have == arg.size()) {  // cut short by the argument's end
      out.append(have, '?');
      i += have;
      continue;
    }
    long cp = (n != 0 && have == n) ? Decode(arg.substr(i, n), n) : -1;
    if (cp < 0) {
      out += '?';
      broken = true;
      ++i;
      continue;
    }
    if (Printable(static_cast<wchar_t>(cp))) out.append(arg.substr(i, n));
    else out += '?';
    i += n;
  }
}

// Bytes of the character at text[i].
size_t CharBytes(std::string_view text, size_t i, bool utf8) {
  if (!utf8) return 1;
  size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
  return n == 0 || i + n > text.size() ? 1 : n;
}

}  // namespace

ProcessTable& ProcessTable::System() {
  static ProcTable table;
  return table;
}

std::string ListingCommand(std::string_view cmdline, std::string_view name, bool utf8) {
  std::string out;
  bool broken = false;
  if (cmdline.empty()) {
    out += '[';
    AppendPrintable(out, name, utf8, broken);
    out += ']';
    return out;
  }
  if (cmdline.back() == '\0') cmdline.remove_suffix(1);
  for (size_t at = 0;;) {
    size_t end = cmdline.find('\0', at);
    AppendPrintable(out, cmdline.substr(at, end == std::string_view::npos ? end : end - at), utf8, broken);
    if (end == std::string_view::npos) break;
    out += ' ';
    at = end + 1;
  }
  return out;
}

bool MatchesProbePattern(std::string_view text, bool utf8) {
  constexpr std::string_view kHead = kProbePattern.substr(0, 4), kTail = kProbePattern.substr(5);
  for (size_t at = text.find(kHead); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    size_t any = at + kHead.size();
    if (any >= text.size()) return false;
    if (text.substr(any + CharBytes(text, any, utf8)).starts_with(kTail)) return true;
  }
  return false;
}

std::string ProbeListing(ProcessTable& table, bool utf8) {
  constexpr size_t kCommandBytes = kListingLineBytes - kListingCommandColumn;
  std::string out;
  const std::vector<pid_t> kernel = table.KernelThreads();
  for (pid_t pid : table.Pids()) {
    if (std::binary_search(kernel.begin(), kernel.end(), pid)) continue;
    auto cmdline = table.CommandLine(pid);
    if (!cmdline) continue;
    std::optional<std::string> name;
    if (cmdline->empty() && !(name = table.Name(pid))) continue;
    // Making a line printable changes no ASCII letter: without "zomi" in the raw bytes there is
    // none in the line.
    if ((cmdline->empty() ? *name : *cmdline).find(kProbePattern.substr(0, 4)) == std::string::npos) continue;
    std::string command = ListingCommand(*cmdline, name ? *name : "", utf8);
    if (command.size() > kCommandBytes) command.resize(kCommandBytes);
    if (command.find("grep") != std::string::npos || !MatchesProbePattern(command, utf8)) continue;
    // The user column is part of the line that "grep -v grep" reads; ps shortens a long name
    // to seven characters and "+".
    auto euid = table.EffectiveUser(pid);
    if (!euid) continue;
    std::string user = table.UserName(*euid);
    if (user.size() > 8) user = user.substr(0, 7) + "+";
    if (user.find("grep") != std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += std::to_string(pid);
  }
  return out;
}

bool ListingLocaleIsUTF8() {
  static const bool utf8 = [] {
    locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    bool yes = std::strcmp(::nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    ::freelocale(loc);
    return yes;
  }();
  return utf8;
}

}  // namespace yub::keeper::service
