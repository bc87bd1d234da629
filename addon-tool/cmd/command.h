// The command tree of plr-ext: one node per command word, each with its own flags (a CLI11 app),
// an optional pre-run step and an optional run step (none for a verb group). The parser of
// cmd/cli runs exactly one pre-run step before a command: the command's own or, when it has
// none, that of its nearest ancestor that has one; a command with a pre-run step of its own starts
// it with RunParentPreRun. Flags of a command are accepted by every command below it.
// Built and run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"

namespace CLI {
class App;
}

namespace yub::addon::cmd {

struct Command;
using CommandPtr = std::unique_ptr<Command>;
// Given the invoked command and its positional arguments.
using Step = std::function<errors::Status(Command& cmd, const std::vector<std::string>& args)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::shared_ptr<CLI::App> flags;
  Step pre_run;
  Step run;
  Command* parent = nullptr;
  std::vector<CommandPtr> children;

  // Adopts a child, whose flags become a subcommand of these.
  Command& Add(CommandPtr child);
  // The names from the root down, joined by blanks ("plr-ext get certificates").
  std::string Path() const;
  Command& Root();
};

// A node with help and the tree's parsing settings but no flags of its own yet.
CommandPtr NewCommand(std::string name, std::string short_help);

// Runs the pre-run step of the nearest ancestor of cmd that has one, with cmd and args; none:
// success.
errors::Status RunParentPreRun(Command& cmd, const std::vector<std::string>& args);

}  // namespace yub::addon::cmd
