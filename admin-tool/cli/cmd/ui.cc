// ui: register, remove and show the product's UI plug-in in Pellory (the keeper does the work).
#include <iostream>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"
#include "admin-tool/cli/model/plr_plugin.h"

namespace yub::admin::cmd {

namespace {

int RunUIInstall(const cli::Invocation& inv) {
  auto bg = Background::New(inv, "install YUB UI plugin", {&model::CheckAtMostOneArgs});
  if (!bg) return bg.error().status;
  bg->SetValues({});
  if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromArgs, RecordFromPrompt}); !ok)
    return ok.error().status;
  model::Plugin plugin;
  // The lambda adapts Install, which takes the plug-in as well, to an operation on the server
  // alone. The plug-in is passed as default-constructed.
  return CallAndPrint(*bg, [&](model::Server& s) { return model::Install(plugin, s); });
}

// Uninstall and show collect no values, so their model functions go straight to CallOnly.
int RunUIUninstall(const cli::Invocation& inv) {
  return CallOnly(inv, "uninstall YUB UI plugin", model::UninstallPLRPlugin);
}

int RunUIShow(const cli::Invocation& inv) { return CallOnly(inv, "show YUB UI plugin", model::GetPLRPlugin); }

}  // namespace

std::unique_ptr<cli::Command> NewUICommand() {
  auto g = cli::NewCommand("ui <subcommand>", "Install / uninstall / show YUB UI plugin");
  // Add returns a reference to the stored child, so its action can be set in the same statement.
  // The ui node itself gets no action, which marks it as a group.
  g->Add(cli::NewCommand("install", "Install YUB UI plugin")).action = RunUIInstall;
  g->Add(cli::NewCommand("uninstall", "Uninstall YUB UI plugin")).action = RunUIUninstall;
  g->Add(cli::NewCommand("show", "Show YUB UI plugin")).action = RunUIShow;
  return g;
}

}  // namespace yub::admin::cmd
