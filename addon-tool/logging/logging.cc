/*
 * Delivers log records to a list of hooks, each joining a set of levels, a formatter and an
 * output. A Logger hands text and its fields to the shared provider, which builds one record and
 * fires the hooks whose mask holds its level. NewLogger assembles that chain from a configuration,
 * Configure installs the result for the whole process, and Default hands out copies of it,
 * building one first if none is installed. The process-wide configuration and logger are guarded
 * by one mutex, while the level can be read without it.
 */
#include "addon-tool/logging/logging.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "addon-tool/logging/format.h"
#include "addon-tool/logging/rotating_file.h"

namespace yub::addon::logging {
namespace {

// Gives each level its own bit, so a hook's levels fit in one mask: panic is 1, warning 8, info
// 16.
constexpr unsigned Bit(EngineLevel l) { return 1u << static_cast<unsigned>(l); }

// LogLevel has no fatal, so this never yields the engine's fatal level. A value outside the enum
// counts as info.
EngineLevel ToEngine(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic: return EngineLevel::kPanic;
    case LogLevel::kError: return EngineLevel::kError;
    case LogLevel::kWarn: return EngineLevel::kWarning;
    case LogLevel::kInfo: return EngineLevel::kInfo;
    case LogLevel::kDebug: return EngineLevel::kDebug;
    case LogLevel::kTrace: return EngineLevel::kTrace;
  }
  return EngineLevel::kInfo;
}

class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view data) = 0;
};

class ConsoleWriter final : public Writer {
 public:
  ConsoleWriter(platform::Env& env, platform::Console stream) : env_(env), stream_(stream) {}
  errors::Status Write(std::string_view data) override { return env_.WriteConsole(stream_, data); }

 private:
  // Held by reference, so the environment must outlive each logger built on it.
  platform::Env& env_;
  platform::Console stream_;
};

class FileWriter final : public Writer {
 public:
  explicit FileWriter(RotatingFileOptions opt) : file_(std::move(opt)) {}
  errors::Status Write(std::string_view data) override { return file_.Write(data); }

 private:
  RotatingFile file_;
};

// One destination: the levels it receives, its formatter and its output.
class StreamHook {
 public:
  StreamHook(std::string name, unsigned levels, std::unique_ptr<Formatter> format,
             std::unique_ptr<Writer> writer, bool console)
      : name_(std::move(name)), levels_(levels), format_(std::move(format)),
        writer_(std::move(writer)), console_(console) {}

  bool Receives(EngineLevel l) const { return (levels_ & Bit(l)) != 0; }
  // What the user sees, where errors show their call stacks resolved.
  bool Console() const { return console_; }

  // Formatting comes first, so a record that cannot be formatted writes nothing. Both errors carry
  // the hook's name, which tells the outputs apart in the failure message.
  errors::Status Fire(const Record& r) const {
    auto text = format_->Format(r);
    if (!text) return std::unexpected(errors::Wrapf(text.error(), "{} format log", name_));
    if (auto s = writer_->Write(*text); !s) {
      return std::unexpected(errors::Wrapf(s.error(), "{} write log", name_));
    }
    return {};
  }

 private:
  std::string name_;
  unsigned levels_;
  std::unique_ptr<Formatter> format_;
  std::unique_ptr<Writer> writer_;
  bool console_;
};

// The engine: every record goes to the hooks of its level, in the order they were added.
class HookProvider final : public LogProvider {
 public:
  HookProvider(platform::Env& env, std::vector<std::shared_ptr<const StreamHook>> hooks)
      : env_(env), hooks_(std::move(hooks)) {}

  void Log(LogLevel level, const Fields& fields, const std::string& text) override {
    LogShown(level, fields, text, nullptr);
  }

  void LogShown(LogLevel level, const Fields& fields, const std::string& text,
                const std::function<std::string()>& shown) override {
    // The record points to the caller's fields without copying them, which works because the hooks
    // run before this call returns. The time is taken once, so all hooks get the same one.
    Record r{ToEngine(level), text, &fields, std::chrono::system_clock::now()};
    std::optional<Record> shown_record;
    std::vector<std::shared_ptr<const StreamHook>> hooks;
    {
      // Only the list is copied under the lock, and the hooks fire outside it, so slow output does
      // not hold up other callers here. Two threads may therefore be inside the same hook at once.
      std::lock_guard lock(mu_);
      hooks = hooks_;
    }
    for (const auto& h : hooks) {
      if (!h->Receives(r.level)) continue;
      const Record* record = &r;
      if (shown && h->Console()) {
        // The console text is made at most once, and only when a console hook receives this level.
        // With file hooks alone, shown() is never called.
        if (!shown_record) shown_record.emplace(Record{r.level, shown(), &fields, r.time});
        record = &*shown_record;
      }
      if (auto s = h->Fire(*record); !s) {
        // Written directly to the error stream, since logging the failure would lead back into the
        // same hooks.
        env_.WriteConsole(platform::Console::kErr,
                          "Failed to fire hook: " + EscapeControls(s.error().Plain()) + "\n");
        // The first failure ends the delivery of this record; hooks added later do not get it.
        break;
      }
    }
  }

 private:
  platform::Env& env_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const StreamHook>> hooks_;
};

// Raises a first lower-case ASCII letter unless the second character is upper case.
std::string Capitalised(std::string text) {
  // Texts of one or two characters stay as they are. Beyond that "disk full" becomes "Disk full",
  // while "iSCSI target" keeps its small first letter because the second one is upper case.
  if (text.size() < 3) return text;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(text[0]) || upper(text[1])) return text;
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

struct State {
  // Guards config and logger together.
  std::mutex mu;
  Configuration config;
  // Null until Configure or the first Default call sets it.
  std::shared_ptr<Logger> logger;
  // config.Level, read without the lock: every request asks it, from every task that sends one.
  std::atomic<LogLevel> level{Configuration{}.Level};
};

State& Global() {
  // Built on first use, so code that logs during static initialisation finds it ready; the
  // language makes this construction thread-safe.
  static State state;
  return state;
}

}  // namespace

namespace detail {

std::string Sprint(const std::vector<Value>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A space goes only between two neighbours that are both not text: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !values[i].IsText() && !values[i - 1].IsText()) out += ' ';
    out += values[i].Text();
  }
  return out;
}

}  // namespace detail

void Logger::Emit(LogLevel level, const std::string& text) const {
  provider_->Log(level, fields_, text);
}

void Logger::PanicText(const std::string& text) const {
  // The record goes out before the throw, so it is logged even if the exception is caught further
  // up. This method never returns normally.
  Emit(LogLevel::kPanic, text);
  throw errors::Fault(text);
}

// At debug the console shows the call stacks resolved (bounded in time); log files get their raw
// addresses, which cost nothing to write.
void Logger::Error(const errors::Error& err) const {
  // Levels grow with verbosity. Below debug the hooks all get the short text, and no call stack is
  // prepared.
  if (level_ < LogLevel::kDebug) {
    Emit(LogLevel::kError, Capitalised(err.Plain()));
    return;
  }
  // The detailed text goes to the file hooks and the lambda's text to the console. Capturing err
  // by reference is enough, as the provider calls the lambda before it returns.
  provider_->LogShown(LogLevel::kError, fields_, Capitalised(err.Detailed()),
                      [&err] { return Capitalised(err.Shown()); });
}

void Logger::Log(const std::string& text, LogLevel level) const {
  switch (level) {
    // Needs no return, because PanicText throws and control cannot run on into the error case.
    case LogLevel::kPanic: PanicText(text);
    // Wrapping the text in an error sends it through Error, so it is capitalised like other
    // errors.
    case LogLevel::kError: Error(errors::Foreign(text)); return;
    case LogLevel::kWarn: Warn(text); return;
    case LogLevel::kInfo: Info(text); return;
    case LogLevel::kDebug: Debug(text); return;
    case LogLevel::kTrace: Trace(text); return;
  }
}

void Logger::Write(const std::string& text, LogLevel level) const {
  // Drops values beyond trace. Unlike Log, this writes the text as given: a panic level does not
  // throw here and an error is not capitalised.
  if (level > LogLevel::kTrace) return;
  Emit(level, text);
}

Logger Logger::WithFields(const Fields& fields) const {
  // Works on a copy, so this logger keeps its fields. On equal keys the new value wins, and both
  // loggers share the same provider.
  Fields merged = fields_;
  for (const auto& [k, v] : fields) merged.insert_or_assign(k, v);
  return Logger(provider_, std::move(merged), level_);
}

// Ignores ASCII case, so "WARN" and "Warning" mean the same. Empty or unknown text gives info
// instead of an error.
LogLevel ParseLevel(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "panic") return LogLevel::kPanic;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn" || lower == "warning") return LogLevel::kWarn;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

errors::Result<Logger> NewLogger(const Configuration& config, platform::Env& env) {
  // The format decides once which factories are used, and each hook then gets its own formatter
  // from them. Text differs between coloured console lines and plain file lines, while JSON is the
  // same for both.
  std::unique_ptr<Formatter> (*console)(bool) = nullptr;
  std::unique_ptr<Formatter> (*file)(bool) = nullptr;
  switch (config.Format) {
    case LogFormat::kText:
      console = NewConsoleFormatter;
      file = NewPlainFormatter;
      break;
    case LogFormat::kJson:
      console = NewJsonFormatter;
      file = NewJsonFormatter;
      break;
    default:
      return std::unexpected(errors::Newf("Log Format {} is not supported",
                                          static_cast<std::uint32_t>(config.Format)));
  }
  const bool stamps = !config.DisableTimestamp;
  std::vector<std::shared_ptr<const StreamHook>> hooks;
  // Silent removes the two console hooks only; the configured file hooks still receive their
  // records.
  if (!config.Silent) {
    // Info and warning are in the mask whatever the configured level is; debug and trace are added
    // by it. At trace the mask is 8 + 16 + 32 + 64 = 120.
    unsigned out = Bit(EngineLevel::kInfo) | Bit(EngineLevel::kWarning);
    if (config.Level >= LogLevel::kDebug) out |= Bit(EngineLevel::kDebug);
    if (config.Level >= LogLevel::kTrace) out |= Bit(EngineLevel::kTrace);
    hooks.push_back(std::make_shared<StreamHook>(
        "stdout", out, console(stamps), std::make_unique<ConsoleWriter>(env, platform::Console::kOut), true));
    // Shares no bit with the standard output mask, so a record appears on one console stream only.
    unsigned err = Bit(EngineLevel::kPanic) | Bit(EngineLevel::kFatal) | Bit(EngineLevel::kError);
    hooks.push_back(std::make_shared<StreamHook>(
        "stderr", err, console(stamps), std::make_unique<ConsoleWriter>(env, platform::Console::kErr), true));
  }
  for (const auto& fh : config.Hooks) {
    unsigned levels = 0;
    // Collects the bits from panic down to the hook's own level: a warning hook gets 1 + 2 + 4 + 8
    // = 15. The break comes after the bit is set, so the named level is included.
    for (int l = 0; l <= static_cast<int>(EngineLevel::kTrace); ++l) {
      levels |= 1u << l;
      if (static_cast<EngineLevel>(l) == ToEngine(fh.Level)) break;
    }
    RotatingFileOptions opt{fh.File, fh.MaxSize, fh.MaxBackups, fh.MaxAge, fh.Compress, &env, {}};
    // Marked as not a console, so errors reach files in their detailed form. File hooks follow the
    // console hooks and fire after them.
    hooks.push_back(std::make_shared<StreamHook>("rotatingfile", levels, file(stamps),
                                                 std::make_unique<FileWriter>(std::move(opt)), false));
  }
  return Logger(std::make_shared<HookProvider>(env, std::move(hooks)), {}, config.Level);
}

errors::Status Configure(const Configuration& config) {
  // Built before the lock is taken and before anything is stored, so a rejected configuration
  // leaves the current logger in place.
  auto logger = NewLogger(config);
  if (!logger) return std::unexpected(logger.error());
  State& s = Global();
  std::lock_guard lock(s.mu);
  // Configuration, level and logger change under one lock, so Default and Format cannot see half
  // of the change. Loggers handed out earlier keep their own provider and level.
  s.config = config;
  s.level = config.Level;
  s.logger = std::make_shared<Logger>(std::move(*logger));
  return {};
}

Logger Default() {
  State& s = Global();
  std::lock_guard lock(s.mu);
  // Runs only while nothing has been configured, because Configure stores a configuration together
  // with its logger. So value() meets only the default configuration.
  if (!s.logger) s.logger = std::make_shared<Logger>(NewLogger(s.config).value());
  // Returns a copy made under the lock; a later Configure does not affect it.
  return *s.logger;
}

// Takes no lock, so during a Configure call it may already give the new level while the old logger
// is still installed.
LogLevel Level() { return Global().level; }

LogFormat Format() {
  State& s = Global();
  std::lock_guard lock(s.mu);
  return s.config.Format;
}

}  // namespace yub::addon::logging
