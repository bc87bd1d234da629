// Storage platforms: platforms, ruvo, amazon.
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/pending.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/checker.h"

namespace yub::admin::cmd {

std::unique_ptr<cli::Command> NewPlatformsCommand() {
  auto g = cli::NewCommand("platforms <subcommand>", "Set and show storage platform");
  auto& enable = g->Add(PendingLeaf(
      "enable",
      "Set storage platform <cloudian, ecs or amazon> or set extended storage platform with subcommand <ruvo>",
      "enable storage platform", "EnablePlatforms", &model::CheckAtMostOneArgs));
  auto& ruvo = enable.Add(PendingLeaf("ruvo", "Set RUVO compliant platform", "enable RUVO compliant platform",
                                      "EnablePlatforms"));
  TextFlag(ruvo, "name", "name of RUVO compliant platform");
  g->Add(PendingLeaf("show", "Show storage platform", "show storage platform", "ShowPlatforms"));
  return g;
}

std::unique_ptr<cli::Command> NewRuvoCommand() {
  auto g = cli::NewCommand("ruvo <subcommand>", "Set RUVO compliant platform endpoint");
  auto& admin = g->Add(cli::NewCommand("admin <subcommand>", "Set RUVO compliant platform admin API endpoint"));
  auto& aset = admin.Add(PendingLeaf("set", "Set RUVO compliant platform admin API endpoint",
                                     "set RUVO compliant platform admin API endpoint", "SetRuvoEndpoint"));
  TextFlag(aset, "name", "name of platform");
  TextFlag(aset, "url", "URL of platform admin API");
  TextFlag(aset, "user", "username of admin account to visit platform admin API");
  TextFlag(aset, "secret", "secret of admin account to visit platform admin API");
  SwitchFlag(aset, "force", "ignore secret complexity validation for the platform admin account secret");
  auto& s3 = g->Add(cli::NewCommand("s3 <subcommand>", "Set RUVO compliant platform s3 API endpoint"));
  auto& sset = s3.Add(PendingLeaf("set", "Set RUVO compliant platform s3 API endpoint",
                                  "set RUVO compliant platform s3 API endpoint", "SetRuvoEndpoint"));
  TextFlag(sset, "name", "name of platform");
  TextFlag(sset, "url", "URL of platform s3 API");
  return g;
}

std::unique_ptr<cli::Command> NewAmazonCommand() {
  auto g = cli::NewCommand("amazon <subcommand>", "Set and show amazon configuration");
  auto& set = g->Add(PendingLeaf("set", "Set amazon master account's region, access-key and secret-key",
                                 "set amazon configuration", "SetAmazon"));
  TextFlag(set, "region", "region of amazon master account");
  TextFlag(set, "access-key", "access-key of amazon master account");
  TextFlag(set, "secret-key", "secret-key of amazon master account");
  auto& show = g->Add(PendingLeaf("show", "Show amazon master account's region, access-key and secret-key",
                                  "show amazon configuration", "GetAmazon"));
  SwitchFlag(show, "with-secret", "show Amazon configuration with secret");
  return g;
}

}  // namespace yub::admin::cmd
