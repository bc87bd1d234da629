// Action programs: the executables an add-on ships in its artifact folders for its triggers and
// custom operations. A Program starts one with a JSON document as its whole standard input and a
// time limit, and turns every line the program writes into a call of one of four callbacks:
//
//   kind ":" JSON object, kind one of
//     log          {"msg", "level", further members = fields}     -> OnLog
//     property     {"name", "value", "secure"} (also "output")    -> OnProperty
//     task         {"operation", further members = data}          -> OnTask
//     transaction  {any members}                                  -> OnTransactionLog
//
// Any other line is log text: info on standard output; on standard error it is logged as an
// error and fails the run, even with exit status 0. Texts reach the callbacks verbatim; the
// runner itself logs nothing (the document and property values may carry secrets).
//
// Threads: Execute blocks its caller. The callbacks run on the two reader threads of the
// program's output, one at a time (one lock for both streams), so what they change needs no lock
// of its own. The program runs in a process group of its own, killed at the time limit, and
// it is ended when the calling thread or the tool ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::action {

using errors::Error;
using errors::Result;
using errors::Status;

// Fields and data maps are JSON objects; null pointers stand for none.
using LogFunc = std::function<void(const std::string& message, logging::LogLevel level,
                                   const nlohmann::json* fields)>;
// value is null when the line has none (the caller removes the property then).
using PropertyFunc =
    std::function<void(const std::string& name, const nlohmann::json& value, bool secure)>;
using TaskFunc = std::function<void(const std::string& operation, const nlohmann::json* data)>;
using TransactionFunc = std::function<void(const nlohmann::json& data)>;

struct Program {
  std::string dir;  // the program's artifact folder
  LogFunc OnLog;
  PropertyFunc OnProperty;
  TaskFunc OnTask;
  TransactionFunc OnTransactionLog;

  platform::Env* env = nullptr;  // Env::Default() when null
  // The length of one minute of the time limit; tests shorten it.
  std::chrono::nanoseconds minute = std::chrono::minutes(1);

  // The system's own executable in dir: "linux" here, "windows.exe" on Windows.
  std::string GetExecutablePath() const;

  // Runs the program once with the input as its standard input; blocks until it ended and all
  // of its output was handled. timeout_minutes 0 (or less) allows 60 minutes.
  Status Execute(const nlohmann::json& input, std::int64_t timeout_minutes) const;
};

// The artifact folder of an action by its name.
using ArtifactDirFunc = std::function<Result<std::string>(const std::string& name)>;

// Checks that the program of every trigger of the manifest and of its elements is there
// (custom operations' programs are not checked): the first folder lookup that fails is returned,
// else every missing program of the distinct folders, combined.
Status ValidateTriggers(const solution::Manifest& manifest, const ArtifactDirFunc& artifact_dir,
                        platform::Env& env = platform::Env::Default());
// The platform's lookup of the program of one folder; its failure is returned as it is.
Status ValidateSingle(const std::string& dir, platform::Env& env = platform::Env::Default());

}  // namespace yub::addon::action
