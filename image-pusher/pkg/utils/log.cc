#include "image-pusher/pkg/utils/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/encoding/utf8.h"

namespace yub::image_pusher::pkg::utils {
namespace {

bool PlainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) plain = plain && PlainChar(c);
  if (plain) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      if (size_t n = common::encoding::Utf8SequenceLength(value, i)) {
        out.append(value.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600,
                     (off % 3600) / 60);
}

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         const Fields& fields) {
  std::string line = "time=" + QuoteValue(time) + " level=" + LevelName(level) + " msg=" + QuoteValue(msg);
  for (const auto& [key, value] : fields) line += " " + key + "=" + QuoteValue(value);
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
      ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace yub::image_pusher::pkg::utils
