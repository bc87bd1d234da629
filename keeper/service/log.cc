#include "keeper/service/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace yub::keeper::service {
namespace {

// Lines are written at the same time (a whole line per write, and the file is opened for
// appending, so lines do not mix); only a switch of the file waits for the writers.
std::shared_mutex g_log_mu;
int g_log_fd = -1;

// "YYYY/MM/DD HH:MM:SS", formatted once a second per thread.
std::string_view Stamp(std::time_t now) {
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  thread_local size_t len = 0;
  if (now != last) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    last = now;
  }
  return {buf, len};
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view source_file, int line, std::string_view message) {
  auto slash = source_file.rfind('/');
  if (slash != std::string_view::npos) source_file.remove_prefix(slash + 1);
  std::string text = fmt::format("{} {}:{}: {}", Stamp(std::time(nullptr)), source_file, line, message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::shared_lock lock(g_log_mu);
  WriteAll(g_log_fd >= 0 ? g_log_fd : 2, text);
}

int SwitchLogOutput(int fd) {
  std::unique_lock lock(g_log_mu);
  int old = g_log_fd;
  g_log_fd = fd;
  return old;
}

}  // namespace yub::keeper::service
