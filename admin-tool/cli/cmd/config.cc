// config (validate, import, export), show and migration.
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/pending.h"
#include "admin-tool/cli/command_app.h"

namespace yub::admin::cmd {

std::unique_ptr<cli::Command> NewConfigCommand() {
  auto g = cli::NewCommand("config <subcommand>", "Validate / import / export YUB configuration");
  auto& imp = g->Add(PendingLeaf("import", "Import YUB configuration from a file",
                                 "import YUB configuration from a file", "Import"));
  TextFlag(imp, "file", "external file path used to import YUB configuration");
  TextFlag(imp, "secret", "secret of the external file");
  auto& exp = g->Add(PendingLeaf("export", "Export YUB configuration to a file",
                                 "export YUB configuration to a file", "Export"));
  TextFlag(exp, "file", "external file path used to save YUB configuration");
  TextFlag(exp, "secret", "secret to encrypt YUB configuration");
  g->Add(PendingLeaf("validate", "Validate YUB configuration parameters", "validate YUB configuration parameters",
                     "Validate"));
  return g;
}

std::unique_ptr<cli::Command> NewShowCommand() {
  auto c = PendingLeaf("show", "Show all configurations in YUB", "show YUB configuration parameters", "Show");
  SwitchFlag(*c, "with-secret", "show password with configuration");
  return c;
}

std::unique_ptr<cli::Command> NewMigrationCommand() {
  auto g = cli::NewCommand("migration <subcommand>", "Migrate data to version[" + g_version + "]");
  g->Add(PendingLeaf("start", "Start the migration task. Once it is done, YUB service will be restarted!",
                     "start migration", "GetYUBInfo"));
  g->Add(PendingLeaf("show", "Show the migration task", "show migration", "GetYUBInfo"));
  return g;
}

}  // namespace yub::admin::cmd
