/*
 * Turns logger flags into a root logger that writes JSON or tab-separated console lines to a C
 * stream. BindFlags registers setters that store what was given, parsing fills the options, and
 * Build then picks a default by mode for what is still unset. The resulting sink formats a record
 * on the calling thread and locks just for the write. The options must stay at their address from
 * BindFlags until parsing is over, because the setters point into them.
 */
#include "operator/base/log_options.h"

#include <execinfo.h>

#include <chrono>
#include <mutex>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

namespace yub::op::base {

namespace {

// Ordered, since Write compares them: a record gets a stack when its own level is at least the
// threshold. kNone is above both record levels, so neither reaches it.
constexpr int kInfo = 0, kError = 1, kNone = 2;

std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // Starts at 2 to leave out the innermost frames, which belong to the logging code. names is null
  // when memory runs out.
  for (int i = 2; names && i < n; ++i) out += std::string(names[i]) + "\n";
  // backtrace_symbols returns one block, so the single strings are not freed.
  std::free(names);
  return out;
}

class EncoderSink : public Sink {
 public:
  EncoderSink(std::FILE* out, bool json, std::string time_encoding, int stacktrace_level)
      : out_(out), json_(json), time_(std::move(time_encoding)), stack_(stacktrace_level) {}

  void Write(const Record& r) override {
    const char* level = r.error ? "error" : r.verbosity > 0 ? "debug" : "info";
    const bool with_stack = (r.error ? kError : kInfo) >= stack_;
    std::string line;
    if (json_) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["level"] = level;
      j["ts"] = Time();
      if (!r.logger.empty()) j["logger"] = r.logger;
      j["msg"] = r.message;
      // A repeated key keeps its first place but takes the last value.
      for (const auto& f : r.fields) j[f.key] = f.value;
      if (r.error) j["error"] = r.error_text;
      if (with_stack) j["stacktrace"] = Stack();
      // Invalid UTF-8 is replaced; the default handler would throw out of the logging call.
      line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
      std::string upper = level;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const nlohmann::json t = Time();
      // Text times are written bare; dump would put quotes around them.
      line = (t.is_string() ? t.get<std::string>() : t.dump()) + "\t" + upper + "\t";
      if (!r.logger.empty()) line += r.logger + "\t";
      line += r.message;
      nlohmann::ordered_json kv = nlohmann::ordered_json::object();
      for (const auto& f : r.fields) kv[f.key] = f.value;
      if (r.error) kv["error"] = r.error_text;
      if (!kv.empty()) line += "\t" + kv.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line += "\n";
      if (with_stack) line += Stack();
    }
    std::lock_guard g(mu_);
    // One write of the finished text under the lock keeps records from mixing, stack included.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  // A number for the epoch forms, a text for the others.
  nlohmann::json Time() const {
    auto now = std::chrono::system_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (time_ == "epoch") return static_cast<double>(ns) / 1e9;
    if (time_ == "millis") return static_cast<double>(ns) / 1e6;
    if (time_ == "nano") return ns;
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    if (time_ == "iso8601") {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
      return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, ms);
    }
    // The remainder is the part below a second: 1500000000 ns gives 500000000 after the dot.
    if (time_ == "rfc3339nano") return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09d}Z", secs, ns % 1000000000);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
  }

  std::FILE* out_;
  bool json_;
  std::string time_;
  int stack_;
  std::mutex mu_;
};

Status OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return {};
  }
  return Fail(Error::New("unrecognized value"));
}

}  // namespace

std::shared_ptr<Sink> EncodingSink(std::FILE* out, bool json, std::string time_encoding, int stacktrace_level) {
  return std::make_shared<EncoderSink>(out, json, std::move(time_encoding), stacktrace_level);
}

void LogOptions::BindFlags(FlagSet& flags) {
  flags.Bool("log-devel", &development,
             "Development mode: console encoder, debug level, ISO 8601 times and stack traces from error records. "
             "false: JSON encoder, info level, epoch times");
  flags.Func("log-encoder", "value", "", "Log encoding (one of 'json' or 'console')", [this](const std::string& v) {
    if (auto s = OneOf(v, {"json", "console"}); !s) return s;
    encoder = v;
    return Status{};
  });
  // At most three digits are accepted, which keeps stoi within range: "999" is verbosity 999,
  // while "0", "1000" and "-1" are errors.
  flags.Func("log-level", "value", "",
             "Log level: 'debug', 'info', 'error', or an integer greater than 0 for more verbosity",
             [this](const std::string& v) -> Status {
               if (v == "debug") verbosity = 1;
               else if (v == "info") verbosity = 0;
               else if (v == "error") verbosity = -1;
               else if (!v.empty() && v.size() < 4 && v.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(v) > 0)
                 verbosity = std::stoi(v);
               else
                 return Fail(Error::New("unrecognized level"));
               return {};
             });
  flags.Func("log-stacktrace-level", "value", "",
             "Level from which records carry a stack trace ('info', 'error' or 'panic')", [this](const std::string& v) {
               if (auto s = OneOf(v, {"info", "error", "panic"}); !s) return s;
               stacktrace_level = v == "info" ? kInfo : v == "error" ? kError : kNone;
               return Status{};
             });
  flags.Func("log-time-encoding", "value", "",
             "Time encoding ('epoch', 'millis', 'nano', 'iso8601', 'rfc3339' or 'rfc3339nano')",
             [this](const std::string& v) {
               if (auto s = OneOf(v, {"epoch", "millis", "nano", "iso8601", "rfc3339", "rfc3339nano"}); !s) return s;
               time_encoding = v;
               return Status{};
             });
}

// Defaults are settled here rather than in the setters, so flag order does not matter:
// "-log-encoder=json -log-level=2" in development mode gives JSON, verbosity 2 and ISO 8601 times.
// The sink does not close the stream, which must stay open while the logger is used.
Logger LogOptions::Build(std::FILE* out) const {
  const bool json = encoder ? *encoder == "json" : !development;
  std::string time = time_encoding.value_or(development ? "iso8601" : "epoch");
  int level = verbosity.value_or(development ? 1 : 0);
  auto sink = EncodingSink(out, json, std::move(time), stacktrace_level.value_or(kError));
  return Logger(sink, level);
}

}  // namespace yub::op::base
