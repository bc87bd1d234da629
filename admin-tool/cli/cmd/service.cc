// service: start, stop, show and restart of the middleware; support: the support bundle.
#include <ctime>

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

std::unique_ptr<cli::Command> NewSupportCommand() {
  auto c = PendingLeaf("support", "Collect yub configuration and logs to help halvek yub team troubleshoot",
                       "collect support bundle", "Support");
  std::time_t now = std::time(nullptr);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  TextFlag(*c, "start", "the start time of the logs to be collected", "2018-01-01");
  TextFlag(*c, "end", "the end time of the logs to be collected", today);
  return c;
}

}  // namespace yub::admin::cmd
