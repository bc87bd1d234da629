// migration: start and show of the middleware's data-migration task.
#include <chrono>
#include <iostream>
#include <thread>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/cmd/service.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/migration.h"
#include "admin-tool/cli/model/service.h"

namespace yub::admin::cmd {
namespace {

// The flags of migration start.
struct MigrationStartOptions {
  bool force = false;
};
// Wait between two status calls of the start loop, so a task in progress prints at most about two
// status blocks a second.
constexpr std::chrono::milliseconds kPollInterval{500};

// Builds the model from the global host and runs Init on it through one keeper call. The model is
// handed back by value only if that call worked; otherwise the caller gets the Stop whose status
// it has to return.
Step<model::Migration> MustInitMigration(const Background& bg, bool force) {
  model::Migration m(bg.Global().host, force);
  if (auto ok = bg.MustCallRPC([&](model::Server& s) { return m.Init(s); }); !ok)
    return std::unexpected(ok.error());
  return m;
}

int RunMigrationStart(const MigrationStartOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "start migration");
  if (!bg) return bg.error().status;
  auto m = MustInitMigration(*bg, o.force);
  if (!m) return m.error().status;
  if (auto started = m->Start(); !started) return bg->Fail(4, started.error()).status;
  // No time limit applies: the loop ends only on a dead task, a completed one or a failed status
  // call. Any other state waits and asks again, and only one in progress is printed.
  for (;;) {
    auto task = m->GetMigrationStatus();
    if (!task) return bg->Fail(4, task.error()).status;
    if (model::TaskDead(task->status)) {
      std::cout << "Task [" << task->id
                << "] is dead, please use command 'yub migration start --force' to start another one!\n";
      // A dead task is a migration that did not happen: not a success for scripts.
      return 4;
    }
    if (task->status == model::kTaskCompleted) {
      std::cout << model::FormatTask(*task) << "[Stop Service]\n" << std::flush;
      // The restart is a stop followed by the start sequence shared with the service commands. If
      // the stop fails, the command ends with that status and sends no start.
      if (auto stopped = bg->MustCallRPC(model::StopService); !stopped) return stopped.error().status;
      std::cout << "[Start Service]\n" << std::flush;
      return StatusOf(StartService(*bg, false, false));
    }
    if (model::TaskInProgress(task->status)) std::cout << model::FormatTask(*task) << std::flush;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int RunMigrationShow(const cli::Invocation& inv) {
  auto bg = Background::New(inv, "show migration");
  if (!bg) return bg.error().status;
  auto m = MustInitMigration(*bg, false);
  if (!m) return m.error().status;
  auto text = m->Show();
  if (!text) return bg->Fail(4, text.error()).status;
  std::cout << *text;
  return 0;
}

}  // namespace

// The version is used only in the help text: "2.1" shows as "version[2.1]".
std::unique_ptr<cli::Command> NewMigrationCommand(const std::string& version) {
  auto g = cli::NewCommand("migration <subcommand>", "Migrate data to version[" + version + "]");
  auto& start = g->Add(cli::NewCommand("start", "Start the migration task. Once it is done, YUB service will be restarted!"));
  // CLI11 writes the parsed flag into this object after the function has returned, so it lives on
  // the heap and is shared with the action.
  auto options = std::make_shared<MigrationStartOptions>();
  start.app->add_flag("--force", options->force, "force to create a migration task");
  start.action = Action(options, RunMigrationStart);
  auto& show = g->Add(cli::NewCommand("show", "Show the migration task"));
  show.action = RunMigrationShow;
  return g;
}

}  // namespace yub::admin::cmd
