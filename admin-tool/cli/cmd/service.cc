// service: start, stop, show and restart of the middleware.
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/pending.h"
#include "admin-tool/cli/command_app.h"

namespace yub::admin::cmd {

std::unique_ptr<cli::Command> NewServiceCommand() {
  auto g = cli::NewCommand("service <subcommand>", "Start / stop / restart / show YUB middleware");
  auto& start = g->Add(PendingLeaf("start", "Start YUB service", "start YUB service", "StartAPI"));
  SwitchFlag(start, "debug", "start YUB service in debug mode");
  SwitchFlag(start, "nossl", "start YUB service in http protocol");
  g->Add(PendingLeaf("stop", "Stop YUB service", "stop YUB service", "StopAPI"));
  g->Add(PendingLeaf("show", "Show YUB service status", "show YUB service stauts", "StatusAPI"));
  auto& restart = g->Add(PendingLeaf("restart", "Restart YUB service", "restart YUB service", "StopAPI"));
  SwitchFlag(restart, "debug", "restart YUB service in debug mode");
  SwitchFlag(restart, "nossl", "restart YUB service in http protocol");
  return g;
}

}  // namespace yub::admin::cmd
