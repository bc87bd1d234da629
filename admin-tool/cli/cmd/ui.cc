// ui: register, remove and show the product's UI plug-in in Pellory (the keeper does the work).
#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/plr_plugin.h"

namespace yub::admin::cmd {

std::unique_ptr<cli::Command> NewUICommand() {
  auto g = cli::NewCommand("ui <subcommand>", "Install / uninstall / show YUB UI plugin");

  auto& install = g->Add(cli::NewCommand("install", "Install YUB UI plugin"));
  install.action = [](const cli::Invocation& inv) {
    Background bg(inv, "install YUB UI plugin", {&model::CheckAtMostOneArgs});
    bg.SetValues({});
    bg.MustGetValues({RecordFromFlag, RecordFromArgs, RecordFromPrompt});
    model::Plugin plugin;
    std::cout << bg.MustCallRPC([&](model::Server& s) { return model::Install(plugin, s); });
  };

  auto& uninstall = g->Add(cli::NewCommand("uninstall", "Uninstall YUB UI plugin"));
  uninstall.action = [](const cli::Invocation& inv) {
    Background bg(inv, "uninstall YUB UI plugin");
    std::cout << bg.MustCallRPC(model::UninstallPLRPlugin);
  };

  auto& show = g->Add(cli::NewCommand("show", "Show YUB UI plugin"));
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show YUB UI plugin");
    std::cout << bg.MustCallRPC(model::GetPLRPlugin);
  };
  return g;
}

}  // namespace yub::admin::cmd
