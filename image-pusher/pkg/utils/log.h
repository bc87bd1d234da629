// Leveled text log of the push: one "key=value" record per line, written whole to standard
// output and appended to the push log. One Logger may be shared by every worker of a push.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace yub::image_pusher::pkg::utils {

enum class Level { kInfo, kWarning, kError };

using Fields = std::map<std::string, std::string>;  // sorted by key, as the record shows them


// Local time in RFC 3339 form with a numeric zone offset ("2026-12-15T22:56:06+01:00").
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

// One record without its line end: time, level, msg, then the fields by key.
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         const Fields& fields);

class Logger {
 public:
  // out: where the lines always go (standard output). file_fd: an open append descriptor of
  // the push log, or -1; the logger owns and closes it.
  Logger(std::FILE* out, int file_fd);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg, const Fields& fields = {});
  void Info(std::string_view msg, const Fields& fields = {}) { Log(Level::kInfo, msg, fields); }
  void Warning(std::string_view msg, const Fields& fields = {}) { Log(Level::kWarning, msg, fields); }
  void Error(std::string_view msg, const Fields& fields = {}) { Log(Level::kError, msg, fields); }

 private:
  std::mutex mu_;
  std::FILE* out_;
  int fd_;
};

}  // namespace yub::image_pusher::pkg::utils
