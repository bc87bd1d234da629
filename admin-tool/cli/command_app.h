// For the command files: builds a node whose flags are declared on a CLI11 app.
#pragma once

#include <CLI/CLI.hpp>

#include "admin-tool/cli/command.h"

namespace yub::admin::cli {

// A node with no flags of its own yet (help is added by the parser).
inline std::unique_ptr<Command> NewCommand(std::string use, std::string short_text) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_text = std::move(short_text);
  c->app = std::make_shared<CLI::App>();
  c->app->set_help_flag();
  c->app->option_defaults()->always_capture_default();
  return c;
}

}  // namespace yub::admin::cli
