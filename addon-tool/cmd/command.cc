#include "addon-tool/cmd/command.h"

#include <CLI/CLI.hpp>

namespace yub::addon::cmd {

Command& Command::Add(CommandPtr child) {
  child->parent = this;
  flags->add_subcommand(child->flags);
  children.push_back(std::move(child));
  return *children.back();
}

std::string Command::Path() const {
  return parent == nullptr ? name : parent->Path() + " " + name;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent != nullptr) c = c->parent;
  return *c;
}

CommandPtr NewCommand(std::string name, std::string short_help) {
  auto c = std::make_unique<Command>();
  c->name = std::move(name);
  c->short_help = std::move(short_help);
  c->flags = std::make_shared<CLI::App>(c->short_help, c->name);
  // Flags of the ancestors are accepted below them; whatever nobody takes reaches the root,
  // which reports it (cmd/cli), so no usage text is ever printed by the parser.
  c->flags->fallthrough();
  c->flags->allow_extras();
  c->flags->require_subcommand(0, 1);
  // An argument that begins with "/" is a path on Windows too, not an option.
  c->flags->allow_windows_style_options(false);
  c->flags->set_help_flag("-h,--help", "help for " + c->name);
  return c;
}

errors::Status RunParentPreRun(Command& cmd, const std::vector<std::string>& args) {
  for (Command* p = cmd.parent; p != nullptr; p = p->parent) {
    if (p->pre_run) return p->pre_run(cmd, args);
  }
  return {};
}

}  // namespace yub::addon::cmd
