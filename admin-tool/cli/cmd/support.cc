// support: asks the keeper for a support bundle, with a spinner while it packs.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "admin-tool/cli/cmd/background.h"
#include "admin-tool/cli/cmd/groups.h"
#include "admin-tool/cli/command_app.h"
#include "admin-tool/cli/model/support.h"

namespace yub::admin::cmd {
namespace {

// The flags of support.
struct SupportOptions {
  std::string start = "2018-01-01";
  std::string end;  // today unless given
};

// Writes "\rPackaging: <c>" every 100 ms on its own thread until Stop, which waits for it.
class Spinner {
 public:
  Spinner() : thread_([this] { Run(); }) {}
  ~Spinner() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    static constexpr char kFrames[] = {'-', '\\', '|', '/'};
    std::unique_lock lock(mu_);
    for (size_t i = 0; !stop_; ++i) {
      std::cout << "\rPackaging: " << kFrames[i % 4] << std::flush;
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

int RunSupport(const SupportOptions& o, const cli::Invocation& inv) {
  auto bg = Background::New(inv, "collect diagnostic information for yub");
  if (!bg) return bg.error().status;
  if (auto ok = model::CheckDate(o.start, o.end); !ok) return bg->Fail(4, ok.error()).status;
  model::Support job{o.start, o.end};
  Spinner spinner;
  auto text = bg->CallRPC([&](model::Server& s) { return job.Do(s); });
  spinner.Stop();  // no frame after this, also before a failure is printed
  if (!text) return bg->Fail(4, text.error()).status;
  std::cout << "\r" << *text;
  return 0;
}

}  // namespace

std::unique_ptr<cli::Command> NewSupportCommand() {
  auto c = cli::NewCommand("support", "Collect yub configuration and logs to help halvek yub team troubleshoot");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  auto o = std::make_shared<SupportOptions>(SupportOptions{.end = today});
  c->app->add_option("--start", o->start, "the start time of the logs to be collected");
  c->app->add_option("--end", o->end, "the end time of the logs to be collected");
  c->action = Action(o, RunSupport);
  return c;
}

}  // namespace yub::admin::cmd
