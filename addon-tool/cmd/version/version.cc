/*
 * Builds the `version` command, whose run prints what Text puts together from the global build
 * values.
 */
#include "addon-tool/cmd/version/version.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "addon-tool/global/global.h"

namespace yub::addon::cmd::version {

std::string Text(const Options& options) {
  std::string out = fmt::format(
      "SDK: {}\nRuntime: {}\nSolution Schema: {}\nInstance Schema: {}\nEnvironment: {}\n",
      global::Version(), global::RuntimeVersion(), "1.0.0", "1.0.0", global::Environment());
  if (options.Verbose) out += global::ReleaseNotes() + "\n";
  return out;
}

errors::Result<CommandPtr> NewCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("version", "Print the version info");
  // The flag writes into Verbose at parse time and the run closure reads it later; sharing the
  // options keeps them alive beyond this function. The factory is held by reference and must
  // outlive the command.
  auto options = std::make_shared<Options>();
  c->flags->add_flag("-v,--verbose", options->Verbose, "Show verbose CLI info.");
  c->run = [options, &f](Command&, const std::vector<std::string>&) -> errors::Status {
    (void)f.Env.WriteConsole(platform::Console::kOut, Text(*options));
    return {};
  };
  return c;
}

}  // namespace yub::addon::cmd::version
