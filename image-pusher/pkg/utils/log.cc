/*
 * Turns a log call into one text line and writes it to a stdio stream and a file descriptor,
 * either of which may be absent. The line is built before the lock is taken. Both writes then
 * happen under the same mutex, so records from several threads have the same order in both
 * outputs.
 */
#include "image-pusher/pkg/utils/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/encoding/quote.h"

namespace yub::image_pusher::pkg::utils {
namespace {

using common::encoding::LogValue;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is already saved, so the divisions work on a positive offset: -12600 seconds becomes
  // 12600, which gives 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
                     (off % 3600) / 60);
}

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         const Fields& fields) {
  std::string line =
      "time=" + LogValue(time) + " level=" + LevelName(level) + " msg=" + LogValue(msg);
  for (const auto& [key, value] : fields) line += " " + key + "=" + LogValue(value);
  return line;
}

Logger::Logger(std::FILE* out, int file_fd) : out_(out), fd_(file_fd) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields) {
  std::string line = FormatRecord(Rfc3339Local(std::chrono::system_clock::now()), level, msg, fields);
  line += '\n';
  std::lock_guard lock(mu_);
  if (out_) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  if (fd_ >= 0) {
    // One write per record on an append descriptor keeps lines whole.
    size_t done = 0;
    while (done < line.size()) {
      // A write may take only part of the line, so the loop goes on at done. An interrupted call
      // is repeated; any other failure drops the rest of the record silently.
      ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace yub::image_pusher::pkg::utils
