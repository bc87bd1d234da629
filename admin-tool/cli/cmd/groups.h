// Constructors of the command groups that the root attaches.
#pragma once

#include <memory>
#include <string>

#include "admin-tool/cli/command.h"

namespace yub::admin::cmd {

std::unique_ptr<cli::Command> NewEndpointCommand();
std::unique_ptr<cli::Command> NewCertCommand();
std::unique_ptr<cli::Command> NewArgsCommand();
std::unique_ptr<cli::Command> NewDBCommand();
std::unique_ptr<cli::Command> NewServiceCommand();
std::unique_ptr<cli::Command> NewConfigCommand();
std::unique_ptr<cli::Command> NewPelloryCommand();
std::unique_ptr<cli::Command> NewUICommand();
std::unique_ptr<cli::Command> NewECSCommand();
std::unique_ptr<cli::Command> NewCloudianCommand();
std::unique_ptr<cli::Command> NewPlatformsCommand();
// The version text is the one the migration leads to.
std::unique_ptr<cli::Command> NewMigrationCommand(const std::string& version);
std::unique_ptr<cli::Command> NewShowCommand();
std::unique_ptr<cli::Command> NewRuvoCommand();
std::unique_ptr<cli::Command> NewAmazonCommand();
std::unique_ptr<cli::Command> NewSupportCommand();
std::unique_ptr<cli::Command> NewJvmargsCommand();

}  // namespace yub::admin::cmd
