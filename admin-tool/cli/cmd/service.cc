// service: start, stop, show and restart of the middleware.
#include "admin-tool/cli/cmd/service.h"

#include <iostream>
#include <optional>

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

// Declares the two flags on c and returns the object they write to. The caller must pass that same
// object to the action, or the action would not see the parsed values. The verb only changes the
// help text.
std::shared_ptr<StartOptions> StartFlags(cli::Command& c, const char* verb) {
  auto o = std::make_shared<StartOptions>();
  c.app->add_flag("--debug", o->debug, std::string(verb) + " YUB service in debug mode");
  c.app->add_flag("--nossl", o->nossl, std::string(verb) + " YUB service in http protocol");
  return o;
}

}  // namespace

Step<> StartService(const Background& bg, bool debug, bool nossl) {
  model::Service service{model::StartupParameters(debug, nossl)};
  if (auto started = bg.MustCallRPC([&](model::Server& s) { return service.Start(s); }); !started)
    return std::unexpected(started.error());
  // Carries the Stop of a failed poll out of the callback, whose nullopt says only that polling
  // must end.
  std::optional<Stop> failed;
  bool ready = RunStartProgress(
      [&]() -> std::optional<bool> {
        auto progress = bg.MustCallRPC(model::CheckStartServiceProgress);
        if (!progress) {
          failed = progress.error();
          return std::nullopt;
        }
        // Only an exact match with the started text counts as ready; any other answer means poll
        // again.
        return *progress == model::kStartedText;
      },
      std::cout);
  // Tested before ready, because RunStartProgress answers false both for a failed poll and for a
  // time-out. A failed poll keeps its own status.
  if (failed) return std::unexpected(*failed);
  // Reached only on a time-out. Its text is already printed, so a bare status is enough and Fail
  // is not called.
  if (!ready) return std::unexpected(Stop{4});
  return {};
}

namespace {

int RunServiceStart(const StartOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "start YUB service");
  if (!bg) return bg.error().status;
  return StatusOf(StartService(*bg, o.debug, o.nossl));
}

int RunServiceStop(const cli::Invocation& inv) { return CallOnly(inv, "stop YUB service", model::StopService); }

int RunServiceShow(const cli::Invocation& inv) {
  return CallOnly(inv, "show YUB service stauts", model::StatusService);
}

// Asks for the status first, so that a stopped service is started without a stop call. With a
// running one, a failed stop ends the command and no start is sent.
int RunServiceRestart(const StartOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "restart YUB service");
  if (!bg) return bg.error().status;
  auto status = bg->MustCallRPC(model::StatusService);
  if (!status) return status.error().status;
  // The status text is compared whole, including its newline; "Running" without it would fall
  // through to the failure at the end.
  if (*status == "Running\n") {
    auto stopped = bg->MustCallRPC(model::StopService);
    if (!stopped) return stopped.error().status;
    // Flushed so that the stop's answer is on screen before the progress bar begins redrawing its
    // line.
    std::cout << *stopped << std::flush;
    return StatusOf(StartService(*bg, o.debug, o.nossl));
  }
  if (*status == "Stopped\n") return StatusOf(StartService(*bg, o.debug, o.nossl));
  return bg->Fail(4, model::Plain("message or type is undefined.")).status;
}

}  // namespace

std::unique_ptr<cli::Command> NewServiceCommand() {
  auto g = cli::NewCommand("service <subcommand>", "Start / stop / restart / show YUB middleware");

  auto& start = g->Add(cli::NewCommand("start", "Start YUB service"));
  start.action = Action(StartFlags(start, "start"), RunServiceStart);

  auto& stop = g->Add(cli::NewCommand("stop", "Stop YUB service"));
  stop.action = RunServiceStop;

  auto& show = g->Add(cli::NewCommand("show", "Show YUB service status"));
  show.action = RunServiceShow;

  auto& restart = g->Add(cli::NewCommand("restart", "Restart YUB service"));
  restart.action = Action(StartFlags(restart, "restart"), RunServiceRestart);
  return g;
}

}  // namespace yub::admin::cmd
