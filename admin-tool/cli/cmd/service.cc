// service: start, stop, show and restart of the middleware.
#include "admin-tool/cli/cmd/service.h"

#include <iostream>

#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/start_progress.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/service.h"

namespace yub::admin::cmd {
namespace {

// The flags of service start and restart.
struct StartOptions {
  bool debug = false, nossl = false;
};

std::shared_ptr<StartOptions> StartFlags(cli::Command& c, const char* verb) {
  auto o = std::make_shared<StartOptions>();
  c.app->add_flag("--debug", o->debug, std::string(verb) + " YUB service in debug mode");
  c.app->add_flag("--nossl", o->nossl, std::string(verb) + " YUB service in http protocol");
  return o;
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
  auto start_o = StartFlags(start, "start");
  start.action = [start_o](const cli::Invocation& inv) {
    Background bg(inv, "start YUB service");
    StartService(bg, start_o->debug, start_o->nossl);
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
  auto restart_o = StartFlags(restart, "restart");
  restart.action = [restart_o](const cli::Invocation& inv) {
    Background bg(inv, "restart YUB service");
    std::string status = bg.MustCallRPC(model::StatusService);
    if (status == "Running\n") {
      std::cout << bg.MustCallRPC(model::StopService) << std::flush;
      StartService(bg, restart_o->debug, restart_o->nossl);
    } else if (status == "Stopped\n") {
      StartService(bg, restart_o->debug, restart_o->nossl);
    } else {
      bg.Fail(4, model::Plain("message or type is undefined."));
    }
  };
  return g;
}

}  // namespace yub::admin::cmd
