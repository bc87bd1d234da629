// Entry of yub: builds the command tree, resolves and parses the command line, prints
// help and usage, and runs the one selected command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin-tool/cli/command.h"

namespace yub::admin::cli {

// The version text that the build sets.
extern std::string Version;

// Builds the tree, runs argv and answers the exit status (0 on success).
int Execute(int argc, char** argv);

// For tests: the whole tree, and the usage text of the command named by the words.
std::unique_ptr<Command> NewRootCommand();
std::string UsageText(const Command& cmd);
// Edit distance, letter case ignored.
int Distance(const std::string& a, const std::string& b);

}  // namespace yub::admin::cli
