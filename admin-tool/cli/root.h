// Entry of yub: builds the command tree, resolves and parses the command line, prints
// help and usage, and runs the one selected command.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin-tool/cli/command.h"

namespace yub::admin::cli {

// The root command's options: the persistent flags that every command gets in its Invocation,
// and the switches that the parser answers itself.
struct RootOptions {
  GlobalOptions global;
  std::string version;                  // the text the build sets
  bool show_version = false;            // --version
  std::map<const Command*, bool> help;  // -h/--help of each command
};

// Builds the tree, runs the command line and answers the exit status (0 on success); the
// standard streams are flushed.
int Execute(int argc, char** argv, const std::string& version);

// The whole tree, its flags bound to options (which must outlive it).
std::unique_ptr<Command> NewRootCommand(RootOptions& options);
// The usage text of a command.
std::string UsageText(const Command& cmd);
// Edit distance, letter case ignored.
int Distance(const std::string& a, const std::string& b);

}  // namespace yub::admin::cli
