// The args and jvmargs commands: each run function takes the options its flags filled and
// answers the command's exit status.
#pragma once

#include <string>

#include "admin-tool/cli/command.h"

namespace yub::admin::cmd {

// The flags of one args or jvmargs command.
struct ArgsOptions {
  std::string key, value;
};

int RunArgsSet(const ArgsOptions& options, const cli::Invocation& inv);
int RunArgsGet(const ArgsOptions& options, const cli::Invocation& inv);
int RunArgsDelete(const ArgsOptions& options, const cli::Invocation& inv);
int RunArgsShow(const cli::Invocation& inv);
int RunJvmargsSet(const ArgsOptions& options, const cli::Invocation& inv);
int RunJvmargsDelete(const cli::Invocation& inv);
int RunJvmargsShow(const cli::Invocation& inv);

}  // namespace yub::admin::cmd
