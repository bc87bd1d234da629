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
constexpr std::chrono::milliseconds kPollInterval{500};

model::Migration MustInitMigration(const Background& bg, bool force) {
  model::Migration m(g_host, force);
  (void)bg.MustCallRPC([&](model::Server& s) { return m.Init(s); });
  return m;
}

void RunMigrationStart(const MigrationStartOptions& o, const cli::Invocation& inv) {
  Background bg(inv, "start migration");
  model::Migration m = MustInitMigration(bg, o.force);
  if (auto started = m.Start(); !started) bg.Fail(4, started.error());
  for (;;) {
    auto task = m.GetMigrationStatus();
    if (!task) bg.Fail(4, task.error());
    if (model::TaskDead(task->status)) {
      std::cout << "Task [" << task->id
                << "] is dead, please use command 'yub migration start --force' to start another one!\n";
      // A dead task is a migration that did not happen: not a success for scripts.
      Exit(4);
    }
    if (task->status == model::kTaskCompleted) {
      std::cout << model::FormatTask(*task) << "[Stop Service]\n" << std::flush;
      (void)bg.MustCallRPC(model::StopService);
      std::cout << "[Start Service]\n" << std::flush;
      StartService(bg, false, false);
      return;
    }
    if (model::TaskInProgress(task->status)) std::cout << model::FormatTask(*task) << std::flush;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewMigrationCommand() {
  auto g = cli::NewCommand("migration <subcommand>", "Migrate data to version[" + g_version + "]");
  auto& start = g->Add(cli::NewCommand("start", "Start the migration task. Once it is done, YUB service will be restarted!"));
  auto options = std::make_shared<MigrationStartOptions>();
  start.app->add_flag("--force", options->force, "force to create a migration task");
  start.action = [options](const cli::Invocation& inv) { RunMigrationStart(*options, inv); };
  auto& show = g->Add(cli::NewCommand("show", "Show the migration task"));
  show.action = [](const cli::Invocation& inv) {
    Background bg(inv, "show migration");
    model::Migration m = MustInitMigration(bg, false);
    auto text = m.Show();
    if (!text) bg.Fail(4, text.error());
    std::cout << *text;
  };
  return g;
}

}  // namespace yub::admin::cmd
