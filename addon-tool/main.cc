// plr-ext: one command per run. The command's error is logged once, here; the work that must
// finish (the usage-report submitters) gets at most 5 s, other threads are not waited for; the exit status is 1 on error, else 0, and
// 128 + the signal after an interrupt.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "addon-tool/cmd/cli/cli.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/utils/tasks.h"

namespace addon = yub::addon;

namespace {

// The arguments in UTF-8. On Windows main's are in the ANSI code page, which cannot hold every
// character and is not what the tool's texts are in: they are read from the wide command line.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
      const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(size > 0 ? size - 1 : 0, '\0');
      if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
      args.push_back(std::move(arg));
    }
    ::LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  // The record types are declared before any command runs: a schema that does not parse stops
  // the tool here.
  addon::solution::EntityTypeSpec();
  addon::instance::EntityTypeSpec();
  addon::instance::request::EntityTypeSpec();
  addon::instance::task::EntityTypeSpec();
  addon::instance::saga::EntityTypeSpec();
  addon::elements::RegisterKinds();
  // SIGINT, SIGTERM and SIGHUP stop the run, which records its end and exits with 128 + the signal.
  addon::platform::InstallInterruptHandlers();
  std::vector<std::string> args = Arguments(argc, argv);
  auto status = addon::cmd::cli::Run(args);
  if (!status) {
    // One line for the user; the debug log keeps the detailed form with Pellory's answers.
    if (addon::logging::Level() >= addon::logging::LogLevel::kDebug) {
      addon::logging::Error(status.error());
    } else {
      addon::logging::Error(addon::errors::Foreign(addon::plr::ReadableError(status.error())));
    }
  }

  addon::platform::EndInterruptHandlers();
  // The count includes the entry point's own task.
  addon::logging::WithFields({{"tasks", static_cast<std::int64_t>(1 + addon::utils::FinishingWork::Count())}})
      .Trace("Completing background tasks");
  // An interrupted run does not wait for them.
  if (addon::platform::InterruptSignal() == 0) addon::utils::WaitForFinishingWork(std::chrono::seconds(5));

  // Submitters still running are cut off: leave without running the static destructors that
  // they may still be using.
  if (const int interrupted = addon::platform::InterruptExitStatus()) addon::platform::ExitNow(interrupted);
  addon::platform::ExitNow(status ? 0 : 1);
}
