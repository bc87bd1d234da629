// service: start, stop, show and restart of the middleware.
#include "admin-tool/cli/cmd/service.h"

#include <iostream>

#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/start_progress.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/service.h"

namespace yub::admin::cmd {
namespace {

bool g_debug = false;
bool g_nossl = false;

void StartFlags(cli::Command& c, const char* verb) {
  c.app->add_flag("--debug", g_debug, std::string(verb) + " YUB service in debug mode");
  c.app->add_flag("--nossl", g_nossl, std::string(verb) + " YUB service in http protocol");
}

}  // namespace

void StartService(const Background& bg, bool debug, bool nossl) {
  model::Service service{model::StartupParameters(debug, nossl)};
  (void)bg.MustCallRPC([&](model::Server& s) { return service.Start(s); });
  bool ready = RunStartProgress(
      [&] { return bg.MustCallRPC(model::CheckStartServiceProgress) == model::kStartedText; }, std::cout);
  if (!ready) Exit(4);
}

std::unique_ptr<cli::Command> NewServiceCommand() {
  auto g = cli::NewCommand("service <subcommand>", "Start / stop / restart / show YUB middleware");

  auto& start = g->Add(cli::NewCommand("start", "Start YUB service"));
  StartFlags(start, "start");
  start.action = [](const cli::Invocation& inv) {
    Background bg(inv, "start YUB service");
    StartService(bg, g_debug, g_nossl);
  };

  auto& stop = g->Add(cli::NewCommand("stop", "Stop YUB service"));
  stop.action = [](const cli::Invocation& inv) {
    Background bg(inv, "stop YUB service");
    std::cout << bg.MustCallRPC(model::StopService);
  };

  auto& show = g->Add(cli::NewCommand("show", "Show YUB service status"));
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show YUB service stauts");
    std::cout << bg.MustCallRPC(model::StatusService);
  };

  auto& restart = g->Add(cli::NewCommand("restart", "Restart YUB service"));
  StartFlags(restart, "restart");
  restart.action = [](const cli::Invocation& inv) {
    Background bg(inv, "restart YUB service");
    std::string status = bg.MustCallRPC(model::StatusService);
    if (status == "Running\n") {
      std::cout << bg.MustCallRPC(model::StopService) << std::flush;
      StartService(bg, g_debug, g_nossl);
    } else if (status == "Stopped\n") {
      StartService(bg, g_debug, g_nossl);
    } else {
      bg.Fail(4, model::Plain("message or type is undefined."));
    }
  };
  return g;
}

}  // namespace yub::admin::cmd
