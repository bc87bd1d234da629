/*
 * Runs an add-on's executable and turns its output into callbacks and one final status. Execute
 * wraps Run, which starts the process, a reader thread for each stream and a waiter thread. The
 * readers feed their chunks to one OutWriter per stream, and both writers share an ErrorCollector
 * and a line lock. Meanwhile the calling thread watches RunState, the deadline and the stop
 * signal, and it joins the three threads before it flushes the writers or reads the collected
 * errors. Validation looks the executables up without starting them.
 */
#include "addon-tool/action/program.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "addon-tool/platform/stop.h"
#include "addon-tool/solution/boundary.h"
#include "addon-tool/utils/text.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::action {
namespace {

using nlohmann::json;

#ifdef _WIN32
constexpr const char* kExecutableName = "windows.exe";
#else
constexpr const char* kExecutableName = "linux";
#endif

// A slash at the end counts as a separator on every platform: "act" and "act/" both give
// "act/linux", and an empty folder gives the bare name.
std::string JoinPath(const std::string& dir, const std::string& name, platform::Env& env) {
  if (dir.empty()) return name;
  if (dir.back() == env.PathSeparator() || dir.back() == '/') return dir + name;
  return dir + env.PathSeparator() + name;
}

// Error lines of both streams, in the order handled: the first is the error's text, every
// further one is appended after a line break. Texts are taken as they are.
class ErrorCollector {
 public:
  void Add(const std::string& line) {
    // The error is rebuilt from its plain text, so "a" followed by "b" reads "a\nb". The single
    // lines are kept as well, because Since has to return them apart.
    err_ = err_ ? errors::New(err_.Plain() + "\n" + line) : errors::New(line);
    added_.push_back(line);
  }
  const Error& err() const { return err_; }
  // The lines added from now on, for the last lines handled after the program ended.
  std::size_t Mark() const { return added_.size(); }
  // The mark must come from Mark of the same collector. Lines are only appended, so an earlier
  // mark stays a valid start.
  std::vector<std::string> Since(std::size_t mark) const {
    return {added_.begin() + static_cast<std::ptrdiff_t>(mark), added_.end()};
  }

 private:
  Error err_;
  std::vector<std::string> added_;
};

// The match is exact, so HandleLog lowers the name first. A name that is not listed, such as
// "warning", gives none and the stream then decides the level.
std::optional<logging::LogLevel> KnownLevel(const std::string& name) {
  static const std::map<std::string, logging::LogLevel, std::less<>> kLevels = {
      {"error", logging::LogLevel::kError}, {"warn", logging::LogLevel::kWarn},
      {"info", logging::LogLevel::kInfo},   {"debug", logging::LogLevel::kDebug},
      {"trace", logging::LogLevel::kTrace},
  };
  auto it = kLevels.find(name);
  if (it == kLevels.end()) return std::nullopt;
  return it->second;
}

// The JSON object of a line's rest; none when the rest is no JSON or no object. null reads as an
// empty object.
std::optional<json> ParseObject(std::string_view rest) {
  // A line "task:null" thus yields an object without an operation, while "task:5" yields none and
  // is taken as a bare word by HandleTask.
  json value = common::boundedjson::ParseOrDiscarded(rest);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_null()) return json::object();
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The line splitter of one stream. Write is called by the stream's own reader only; the handling
// of each line takes the lock that both splitters share.
class OutWriter {
 public:
  OutWriter(bool is_stderr, ErrorCollector& errors, const Program& program, std::mutex& mu)
      : is_stderr_(is_stderr), errors_(errors), program_(program), mu_(mu) {}

  // Chunks may break anywhere. "ab\ncd" handles "ab" and keeps "cd"; a following "e\n" completes
  // it to "cde".
  void Write(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Taken per line, not per chunk, so lines of the other stream can come in between. It covers
      // the callback and the shared collector.
      std::lock_guard lock(mu_);
      Handle(pending_.substr(start, nl - start));
    }
    pending_.erase(0, start);
  }

  // The last line when it had no line break.
  void Flush() {
    // Call it after the stream's reader was joined, since pending_ is read here without the lock.
    if (pending_.empty()) return;
    std::string line = std::move(pending_);
    // A moved-from string has an unspecified value; clearing it makes a second Flush do nothing.
    pending_.clear();
    std::lock_guard lock(mu_);
    Handle(line);
  }

 private:
  // Only spaces are trimmed; tabs and carriage returns stay. An empty line is dropped, but a line
  // of spaces goes on as an empty plain line.
  void Handle(std::string line) {
    if (line.empty()) return;
    std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) {
      line.clear();
    } else {
      // For "  a b " the first kept index is 2 and the last is 4, so 3 characters remain: "a b".
      line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    }
    std::size_t colon = line.find(':');
    // The first colon splits, so the colons inside the JSON stay in the rest. "log:" has its colon
    // at 3 and size 4, so nothing follows and it is plain text.
    if (colon != std::string::npos && colon > 0 && colon + 1 < line.size()) {
      std::string_view kind(line.data(), colon);
      std::string rest = line.substr(colon + 1);
      if (kind == "log") return HandleLog(rest);
      if (kind == "property" || kind == "output") return HandleProperty(rest);
      if (kind == "task") return HandleTask(rest);
      if (kind == "transaction") return HandleTransaction(rest);
    }
    HandlePlain(line);
  }

  void HandlePlain(const std::string& line) {
    // Collected before the callback is looked at, so a plain error line fails the run even when
    // OnLog is not set.
    if (is_stderr_) errors_.Add(line);
    if (program_.OnLog) {
      program_.OnLog(line, is_stderr_ ? logging::LogLevel::kError : logging::LogLevel::kInfo,
                     nullptr);
    }
  }

  void HandleLog(const std::string& rest) {
    // Without OnLog the line is dropped before its level is read, so even one at level error adds
    // nothing to the run's error.
    if (!program_.OnLog) return;
    std::string message;
    std::optional<std::string> level_name;
    json fields = json::object();
    if (auto object = ParseObject(rest)) {
      fields = std::move(*object);
      if (auto it = fields.find("msg"); it != fields.end()) {
        if (it->is_string()) message = it->get<std::string>();
        // Removed even when it is no string, so the fields passed on never hold "msg"; "level" is
        // treated alike below.
        fields.erase(it);
      }
      if (auto it = fields.find("level"); it != fields.end()) {
        if (it->is_string()) {
          level_name = utils::ToLower(it->get<std::string>());
        }
        fields.erase(it);
      }
    } else {
      message = rest;
    }
    // {"level":"warn","msg":5} ends here: both members were removed and neither text nor fields
    // are left.
    if (message.empty() && fields.empty()) return;
    const json* field_ptr = fields.empty() ? nullptr : &fields;
    std::optional<logging::LogLevel> level;
    if (level_name) level = KnownLevel(*level_name);
    // A known level wins over the stream, so "warn" on standard error does not fail the run.
    // Without one, the stream decides, and standard error then counts as an error.
    if (!level) {
      level = is_stderr_ ? logging::LogLevel::kError : logging::LogLevel::kInfo;
      if (is_stderr_) errors_.Add(message);
    } else if (*level == logging::LogLevel::kError) {
      errors_.Add(message);
    }
    program_.OnLog(message, *level, field_ptr);
  }

  // An absent or null name reads as empty and an absent or null secure as false, but a wrong type
  // drops the whole line.
  void HandleProperty(const std::string& rest) {
    if (!program_.OnProperty) return;
    auto object = ParseObject(rest);
    if (!object) return;
    std::string name;
    bool secure = false;
    json value;
    if (auto it = object->find("name"); it != object->end() && !it->is_null()) {
      if (!it->is_string()) return;
      name = it->get<std::string>();
    }
    if (auto it = object->find("secure"); it != object->end() && !it->is_null()) {
      if (!it->is_boolean()) return;
      secure = it->get<bool>();
    }
    if (auto it = object->find("value"); it != object->end()) value = *it;
    program_.OnProperty(name, value, secure);
  }

  void HandleTask(const std::string& rest) {
    if (!program_.OnTask) return;
    auto object = ParseObject(rest);
    // A rest that is no object is itself the operation, as in "task:Deploying". An object without
    // a string operation is dropped instead.
    if (!object) return program_.OnTask(rest, nullptr);
    auto it = object->find("operation");
    if (it == object->end() || !it->is_string()) return;
    std::string operation = it->get<std::string>();
    object->erase(it);
    // The data points to a local, so it is valid during the call only. It is an empty object, not
    // null, when the operation was the sole member.
    program_.OnTask(operation, &*object);
  }

  void HandleTransaction(const std::string& rest) {
    if (!program_.OnTransactionLog) return;
    auto object = ParseObject(rest);
    if (!object) return;
    program_.OnTransactionLog(*object);
  }

  const bool is_stderr_;
  ErrorCollector& errors_;
  const Program& program_;
  std::mutex& mu_;
  // The text after the last line break. It is not guarded by mu_: it belongs to the stream's
  // reader until that thread is joined.
  std::string pending_;
};

// A signal is reported ahead of the code. The name's first letter is lowered, so "Killed" becomes
// "signal: killed"; the cast is needed because tolower is undefined for negative values.
Error ExitError(const platform::ExitStatus& status) {
  if (status.signal != 0) {
    std::string name = platform::Env::Default().SignalName(status.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return errors::Foreign("signal: " + name);
  }
  if (status.code != 0) return errors::Foreign(fmt::format("exit status {}", status.code));
  return Error();
}

// The longest wait between two looks for a stop; the end of the last thread wakes the wait sooner.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

// What the reader and waiter threads leave for Execute, under its lock.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  int running = 3;  // two readers and the waiter
  Error read_error;
  std::exception_ptr fault;
  Result<platform::ExitStatus> exit = platform::ExitStatus{};
};

// When several things went wrong, the first of these decides: a callback's exception, a stop, the
// time limit, a failed wait, the exit status, a read error, the collected lines.
Status Run(const Program& program, const json& input, std::int64_t timeout_minutes) {
  platform::Env& env = program.env != nullptr ? *program.env : platform::Env::Default();
  const std::int64_t minutes = timeout_minutes > 0 ? timeout_minutes : 60;
  const auto limit = program.minute * minutes;

  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, so the input is serialised before anything is
    // started.
    text = input.dump();
  } catch (const json::exception& e) {
    return std::unexpected(errors::Wrap(errors::Foreign(e.what())));
  }

  // Separate from the lock in RunState, so a slow callback does not keep the calling thread from
  // noticing the deadline.
  std::mutex line_mu;
  ErrorCollector collected;
  OutWriter out(false, collected, program, line_mu);
  OutWriter err(true, collected, program, line_mu);

  // Only the program itself is run, never what a link in its place leads to.
  const std::string path = program.GetExecutablePath();
  if (auto inside = solution::CheckInside(program.dir, path, env); !inside) return inside;
  auto started = env.StartProcess({path, program.dir, std::move(text)});
  if (!started) return std::unexpected(errors::Wrap(started.error()).CausedBy(collected.err()));
  platform::Process& process = **started;

  RunState state;
  // Each thread must call this exactly once, or running would not reach 0 and the wait would last
  // until the deadline. The first fault and the first read error are kept.
  auto finish = [&state](std::exception_ptr fault, Error read_error) {
    std::lock_guard lock(state.mu);
    if (fault && !state.fault) state.fault = fault;
    if (read_error && !state.read_error) state.read_error = read_error;
    --state.running;
    state.cv.notify_all();
  };
  auto pump = [&](platform::Console stream, OutWriter& writer) {
    std::exception_ptr fault;
    Error read_error;
    try {
      char buf[4096];
      while (true) {
        auto n = process.Read(stream, buf, sizeof buf);
        if (!n) {
          read_error = n.error();
          break;
        }
        if (*n == 0) break;
        writer.Write(std::string_view(buf, *n));
      }
    } catch (...) {
      // An exception that left a thread's function would terminate the tool, so it is carried over
      // to the calling thread.
      fault = std::current_exception();
    }
    finish(fault, read_error);
  };
  std::thread out_reader(pump, platform::Console::kOut, std::ref(out));
  std::thread err_reader(pump, platform::Console::kErr, std::ref(err));
  std::thread waiter([&] {
    auto exit = process.Wait();
    {
      std::lock_guard lock(state.mu);
      state.exit = std::move(exit);
    }
    // The lock above is released by now; finish takes it again, and a std::mutex cannot be locked
    // twice by one thread.
    finish(nullptr, Error());
  });

  // The program is ended, with its group, at the time limit and when the run is stopped (a
  // cancel of its request or an interrupt), which is looked at every little while.
  bool timed_out = false;
  errors::Error stopped;
  {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state.mu);
    while (state.running != 0) {
      if (stopped = platform::StopErrorRaised(); stopped) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      state.cv.wait_until(lock, std::min(deadline, now + kStopCheck), [&] { return state.running == 0; });
    }
  }
  // Must come before the joins, which would otherwise wait for the program to end by itself.
  if (timed_out || stopped) process.Kill();
  out_reader.join();
  err_reader.join();
  waiter.join();
  // Rethrown after the joins, because destroying a std::thread that is still joinable terminates
  // the tool.
  if (state.fault) std::rethrow_exception(state.fault);

  // The flushes still bring the last lines to the callbacks, but the stop error is returned
  // without any collected text.
  if (stopped) {
    err.Flush();
    out.Flush();
    return std::unexpected(stopped);
  }
  Error failure;
  // Tested before the exit status, since the kill itself shows there as a signal.
  if (timed_out) {
    failure = errors::Wrap(errors::Foreign("signal: killed"),
                           fmt::format("time limit of {} minutes exceeded", minutes));
  } else if (!state.exit) {
    failure = state.exit.error();
  } else if (Error e = ExitError(*state.exit)) {
    failure = e;
  } else if (state.read_error) {
    failure = state.read_error;
  }
  if (failure) failure = errors::Wrap(failure).CausedBy(collected.err());

  // The cause was attached above, so lines that the flushes add must be appended by hand. With
  // "first\nlate" and exit status 1, "exit status 1: first" gains "\nlate". Without a failure they
  // are part of the error returned below.
  std::size_t mark = collected.Mark();
  err.Flush();
  out.Flush();
  if (failure) {
    for (const std::string& line : collected.Since(mark)) {
      failure = errors::New(failure.Plain() + "\n" + line);
    }
    return std::unexpected(failure);
  }
  if (collected.err()) return std::unexpected(collected.err());
  return {};
}

}  // namespace

std::string Program::GetExecutablePath() const {
  return JoinPath(dir, kExecutableName, env != nullptr ? *env : platform::Env::Default());
}

Status Program::Execute(const json& input, std::int64_t timeout_minutes) const {
  try {
    return Run(*this, input, timeout_minutes);
  } catch (...) {
    // Exceptions, among them those of callbacks, become an error here, so the caller has one way
    // of failing to handle.
    return std::unexpected(errors::Wrap(std::current_exception()));
  }
}

Status ValidateSingle(const std::string& dir, platform::Env& env) {
  Program program;
  program.dir = dir;
  program.env = &env;
  const std::string path = program.GetExecutablePath();
  // The containment check comes first, so a path that fails it is not looked up.
  if (auto inside = solution::CheckInside(dir, path, env); !inside) return inside;
  return env.LookExecutable(path);
}

Status ValidateTriggers(const solution::Manifest& manifest, const ArtifactDirFunc& artifact_dir,
                        platform::Env& env) {
  std::vector<const solution::Trigger*> triggers;
  for (const auto& trigger : manifest.Triggers) triggers.push_back(&trigger);
  for (const auto& element : manifest.Elements) {
    for (const auto& trigger : element.Triggers) triggers.push_back(&trigger);
  }
  // Collects every folder before a program is looked up, so a failed folder lookup returns with
  // none checked. Triggers that share a folder lead to one check, and failures come in the order
  // of the folder names.
  std::set<std::string> dirs;
  for (const auto* trigger : triggers) {
    auto dir = artifact_dir(trigger->Action);
    if (!dir) return std::unexpected(dir.error());
    dirs.insert(*dir);
  }
  std::vector<Error> failures;
  for (const auto& dir : dirs) {
    if (auto checked = ValidateSingle(dir, env); !checked) failures.push_back(checked.error());
  }
  if (failures.empty()) return {};
  return std::unexpected(errors::Combine(failures));
}


}  // namespace yub::addon::action
