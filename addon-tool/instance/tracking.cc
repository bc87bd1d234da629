#include "addon-tool/instance/tracking.h"

#include <optional>

#include "addon-tool/instance/request/request.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/task/task.h"
#include "addon-tool/progress/progress.h"

namespace yub::addon::instance::detail {
namespace {

constexpr auto kPollDelay = std::chrono::seconds(5);
constexpr auto kFollowLimit = std::chrono::hours(5);

// The generic progress line shown until the first task records come; stopped once, on any way
// out.
class Display {
 public:
  Display() : operation_(progress::NewGenericOperation("", kPollDelay)) {
    progress_.Track(operation_);
    progress_.RunAsync();
    progress_.Render();
  }
  ~Display() { Stop(); }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    operation_->Done(std::any());
    progress_.Stop();
  }

 private:
  progress::Progress progress_ = progress::NewProgress();
  std::shared_ptr<progress::GenericOperation> operation_;
  bool stopped_ = false;
};

// The newest request record of the instance when it runs.
std::optional<request::Request> RunningRequest(const plr::ClientPtr& client, const InstanceKey& key) {
  auto found = request::FindRequests(client, key);
  if (!found || found->empty() || !found->back().IsRunning()) return std::nullopt;
  return std::move(found->back());
}

}  // namespace

errors::Status TrackInvocation(const plr::ClientPtr& client, const InstanceKey& key, const InvocationLogs& logs,
                               const std::string& task_id) {
  Display display;
  // Trace lines would break the bars: requests are traced only when nothing is drawn.
  plr::ClientPtr reader = client->WithLogging(progress::Silent());
  retry::Clock& clock = client->RetryClock();

  // Until the remote run's request record shows up, or the Pellory task ends without one.
  std::optional<request::Request> followed;
  for (;;) {
    followed = RunningRequest(reader, key);
    if (followed) break;
    auto task = plr::task::Get(*reader, task_id, "");
    if (!task) return std::unexpected(task.error());
    if (task->IsRunning()) {
      clock.SleepUntil(clock.Now() + kPollDelay);
      continue;
    }
    if (task->HasFailed()) {
      if (!task->Error.Message.empty()) return std::unexpected(errors::New(task->Error.Message));
      return std::unexpected(errors::Newf("'{}':'{}'", task->Operation, task->Status));
    }
    return {};
  }

  // Its task records, each followed once and in order, until the record ends or goes.
  const std::string request_id = followed->Entity()->Identifier();
  std::size_t count = 0;
  bool listed = false;
  const auto start = clock.Now();
  for (auto attempt = start; attempt - start <= kFollowLimit; attempt += kPollDelay) {
    if (attempt > start) clock.SleepUntil(attempt);
    if (auto reread = followed->Reload(); !reread) {
      if (request::GetRequestById(client, request_id)) return reread;
      followed.reset();  // deleted by the remote run at its end
      break;
    }
    if (!followed->IsRunning()) break;
    auto tasks = followed->GetTasks();
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->size() < count) continue;
    if (!listed) {
      listed = true;
      display.Stop();
    }
    for (; count < tasks->size(); ++count) {
      auto& t = (*tasks)[count];
      if (progress::Silent()) logging::Info(t.Operation());
      (void)t.Await();
    }
  }

  display.Stop();
  auto waited = plr::task::Await(*client, task_id, "",
                                 {.Undetermined = true, .Message = "Waiting for invocation task"});
  errors::Error cause;
  if (logs && followed) {
    auto entries = logs(followed->InvocationId());
    if (entries) {
      if (const auto* last = entries->GetLastError()) cause = errors::Foreign(last->Msg);
      entries->LogEntries();
    }
  }
  if (!waited) {
    errors::Error err = errors::Wrap(waited.error());
    if (cause) err.CausedBy(cause);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace yub::addon::instance::detail
