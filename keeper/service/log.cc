#include "keeper/service/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace yub::keeper::service {
namespace {

std::mutex g_log_mu;
int g_log_fd = -1;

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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  auto slash = source_file.rfind('/');
  if (slash != std::string_view::npos) source_file.remove_prefix(slash + 1);
  std::string text = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: {}",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, source_file, line, message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(g_log_mu);
  WriteAll(g_log_fd >= 0 ? g_log_fd : 2, text);
}

int SwitchLogOutput(int fd) {
  std::lock_guard lock(g_log_mu);
  int old = g_log_fd;
  g_log_fd = fd;
  return old;
}

}  // namespace yub::keeper::service
