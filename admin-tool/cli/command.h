// The command tree of yub: one node per command word. Flags are declared on each node's
// CLI11 app by the command files; resolution, flag parsing rules and usage text are
// cli's (root.cc), so that they behave the same for every command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace yub::admin::cli {

struct Command;

// The root's persistent flags, which every command reads to reach the keeper.
struct GlobalOptions {
  std::string host = "127.0.0.1";
  long long port = 5198;
};

// What an action gets: the running command, its positional arguments and the root's flags.
struct Invocation {
  const Command* cmd = nullptr;
  std::vector<std::string> args;
  GlobalOptions global;
};

struct Command {
  std::string use;         // "args <subcommand>": the first word is the name
  std::string short_text;  // one line in the parent's COMMANDS list
  std::shared_ptr<CLI::App> app;  // the command's own flags
  std::vector<std::string> persistent;  // own flags that descendants inherit (long names)
  std::string version;  // the root's, shown in its usage
  // Answers the command's exit status; empty for a group.
  std::function<int(const Invocation&)> action;
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string Name() const { return use.substr(0, use.find(' ')); }
  Command& Add(std::unique_ptr<Command> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return *children.back();
  }
};

}  // namespace yub::admin::cli
