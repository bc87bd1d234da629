// The top of plr-ext: the root command with its persistent flags, the command tree below it (every
// verb with its help, and the nouns each verb group maps to their commands), the input
// sources that fill the configuration store before any flag is declared, the rewriting of the
// argument list from the parameter "operation", and the parser run that executes one command.
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/config_store.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::cmd::cli {

// Makes the run's factory (the platform, a store, the solution folder of the build's settings,
// Pellory clients and the void collector), builds the root command from the process's arguments
// (the program path first) and runs it; the error of building or of the executed command, none on
// success. Nothing here prints the error.
errors::Status Run(const std::vector<std::string>& argv);

// The root command over the factory, after the input source of argv is bound to its store; or the
// first error of the binding or of a sub-command constructor. The factory outlives the tree.
errors::Result<CommandPtr> NewCommand(Factory& f, const std::vector<std::string>& argv);

// The arguments to parse: argv without the program path, after the words of the store parameter
// "operation" (split at every single blank) when it is set.
std::vector<std::string> buildCommandArgs(const std::vector<std::string>& argv, const ConfigStore& store);

// Reads the input-parameters document that "--source <kind>" of argv selects (standard input,
// the text of --source-json or --source-yaml, the file of --source-file, plain or base64) and
// sets each of its top-level keys in the store.
errors::Status bindSourceToSettings(const std::vector<std::string>& argv, ConfigStore& store,
                                    platform::Env& env = platform::Env::Default());

// Parses args against the tree and runs the invoked command: its nearest pre-run step, then its
// run step. A command without a run step prints its help; so does --help.
errors::Status Execute(Command& root, const std::vector<std::string>& args,
                       platform::Env& env = platform::Env::Default());

}  // namespace yub::addon::cmd::cli
