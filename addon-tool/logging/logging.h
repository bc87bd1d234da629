// The add-on tool's process-wide leveled logger with structured fields. Records go to the console
// (info and warn to standard output, with debug and trace when the level allows; error and panic
// to standard error), to size-rotated files each with its own highest level, or nowhere when
// silent; as coloured text on the console and plain text in files, or as JSON lines everywhere.
//
// The logger exists from process start with default settings; Configure replaces them once, on
// the main thread, before other threads start. Records may then be written from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/value.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::logging {

// A lower value is more severe.
enum class LogLevel : std::uint32_t { kPanic = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };
enum class LogFormat : std::uint32_t { kText = 0, kJson = 1 };

// One rotating log file.
struct FileHook {
  std::string File;
  int MaxSize = 0;     // megabytes at which the file is rotated; 0 means 100
  int MaxBackups = 0;  // rotated files to keep; 0 keeps all
  int MaxAge = 0;      // days to keep rotated files; 0 keeps them regardless of age
  bool Compress = false;
  LogLevel Level = LogLevel::kInfo;  // the highest level written to this file
};

struct Configuration {
  LogLevel Level = LogLevel::kInfo;
  LogFormat Format = LogFormat::kText;
  bool DisableTimestamp = true;
  bool Silent = false;
  std::vector<FileHook> Hooks;
};

// Writes one record; implemented by the hook-driven engine.
class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual void Log(LogLevel level, const Fields& fields, const std::string& text) = 0;
  // A record whose text the console shows in another form: `shown()` (made at most once, when a
  // console receives it) in place of `text`, which the other destinations get.
  virtual void LogShown(LogLevel level, const Fields& fields, const std::string& text,
                        const std::function<std::string()>& shown) {
    (void)shown;
    Log(level, fields, text);
  }
};

namespace detail {
std::string Sprint(const std::vector<Value>& values);
}

class Logger {
 public:
  Logger(std::shared_ptr<LogProvider> provider, Fields fields, LogLevel level)
      : provider_(std::move(provider)), fields_(std::move(fields)), level_(level) {}

  // Values are joined in their text forms, with one blank between two neighbours neither of
  // which is a text.
  template <class... A> void Trace(const A&... a) const { Emit(LogLevel::kTrace, Join(a...)); }
  template <class... A> void Debug(const A&... a) const { Emit(LogLevel::kDebug, Join(a...)); }
  template <class... A> void Info(const A&... a) const { Emit(LogLevel::kInfo, Join(a...)); }
  template <class... A> void Warn(const A&... a) const { Emit(LogLevel::kWarn, Join(a...)); }
  // Writes the record, then raises a Fault with the message.
  template <class... A> [[noreturn]] void Panic(const A&... a) const {
    PanicText(Join(a...));
  }

  template <class... A> void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Emit(LogLevel::kTrace, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Emit(LogLevel::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) const {
    Emit(LogLevel::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Emit(LogLevel::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A> [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) const {
    PanicText(fmt::format(f, std::forward<A>(a)...));
  }

  // An error record: the plain form below debug level, the detailed form (with call stacks) at
  // debug and trace; a first lower-case letter is raised unless the second is upper case.
  void Error(const errors::Error& err) const;
  // A record at the given level with the text unchanged (panic raises a Fault); other level
  // values log nothing.
  void Log(const std::string& text, LogLevel level) const;
  // A record at the given level with the text unchanged that never raises, for records relayed
  // from elsewhere: a remote panic line is written at panic level, it is no fault of this run.
  void Write(const std::string& text, LogLevel level) const;
  // A logger with the same destinations and these fields added (replacing same-named ones).
  Logger WithFields(const Fields& fields) const;

  const Fields& fields() const { return fields_; }

 private:
  template <class... A>
  static std::string Join(const A&... a) {
    return detail::Sprint(std::vector<Value>{Value(a)...});
  }
  void Emit(LogLevel level, const std::string& text) const;
  [[noreturn]] void PanicText(const std::string& text) const;

  std::shared_ptr<LogProvider> provider_;
  Fields fields_;
  LogLevel level_;
};

// Lower-cased: "panic", "error", "warn"/"warning", "debug", "trace"; anything else is info.
LogLevel ParseLevel(std::string_view text);

// A logger for this configuration writing through env; fails on an unknown format.
errors::Result<Logger> NewLogger(const Configuration& config,
                                 platform::Env& env = platform::Env::Default());

// The process-wide settings and logger. Loggers made earlier keep their destinations.
errors::Status Configure(const Configuration& config);
Logger Default();
LogLevel Level();
LogFormat Format();

template <class... A> void Trace(const A&... a) { Default().Trace(a...); }
template <class... A> void Debug(const A&... a) { Default().Debug(a...); }
template <class... A> void Info(const A&... a) { Default().Info(a...); }
template <class... A> void Tracef(fmt::format_string<A...> f, A&&... a) {
  Default().Tracef(f, std::forward<A>(a)...);
}
template <class... A> void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}
template <class... A> void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <class... A> void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default().Warnf(f, std::forward<A>(a)...);
}
inline void Error(const errors::Error& err) { Default().Error(err); }
inline Logger WithFields(const Fields& fields) { return Default().WithFields(fields); }

}  // namespace yub::addon::logging
