// Commands whose keeper handlers land later: each makes its keeper call with a default
// request, so that the keeper's answer (Unimplemented until then) reaches the user through
// the normal failure path. Their own behaviour replaces this when it lands.
#pragma once

#include <memory>
#include <string>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/command.h"

namespace yub::admin::cmd {

// Keeper methods by name; the call sends the method's default request.
Operation CallMethod(const std::string& method);

std::unique_ptr<cli::Command> PendingLeaf(std::string use, std::string short_text, std::string phrase,
                                          std::string method, ArgCheck check = nullptr);

// Flags declared for a pending command (bound to shared variables by name).
void TextFlag(cli::Command& c, const std::string& name, const std::string& help,
              const std::string& def = "");
void SwitchFlag(cli::Command& c, const std::string& name, const std::string& help);

}  // namespace yub::admin::cmd
