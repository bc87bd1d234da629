/*
 * Reads Pellory tasks, waits for their end and asks for their cancellation. The waits meet in one
 * progress operation, which polls a task on the client's clock and feeds a tracker that the
 * progress display draws; Await runs one such operation, and CancelRunningTasks runs several side
 * by side after sending its cancel requests. AwaitLocation and DeleteAndAwait first find the task
 * id in an answer's header and then go through Await. Uploads use a separate reader operation that
 * shares only the display. Results cross the display as std::any, so what the operation stores and
 * what Await casts to must stay the same type.
 */
#include "addon-tool/plr/task/task.h"

#include <nlohmann/json.hpp>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/file_stream.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/retry/retry.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::task {
namespace {

constexpr std::chrono::nanoseconds kDefaultDelay = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kDefaultLimit = std::chrono::hours(2);
constexpr std::chrono::nanoseconds kPollBudget = std::chrono::hours(24);
// A wait that lasts this long says what it waits for, bar or no bar.
constexpr std::chrono::nanoseconds kNameAfter = std::chrono::minutes(1);

// A URN and a bare id give the same path, because only the last 36 characters are kept.
std::string TaskPath(const std::string& task_id) {
  return "/api/task/" + PathSegment(ExtractUUIDFromFqn(task_id));
}

// The text holds the operation and status but not the task's own message. A caller that needs the
// message can wait with IgnoreFailedState and read Error.Message from the returned record.
errors::Error FailedError(const Task& t) { return errors::Newf("'{}':'{}'", t.Operation, t.Status); }

// Wraps the client's clock so that a stop of the run cuts the sleep between two polls short. Time
// still comes from the inner clock, which keeps waits on virtual time in tests. Only a reference
// is held, so the inner clock must outlive this one.
class StopAwareClock final : public retry::Clock {
 public:
  explicit StopAwareClock(retry::Clock& inner) : inner_(inner) {}
  std::chrono::steady_clock::time_point Now() override { return inner_.Now(); }
  void SleepUntil(std::chrono::steady_clock::time_point t) override { retry::SleepUntilOrStop(inner_, t); }

 private:
  retry::Clock& inner_;
};

// Polls a single task until it ends. The tracker is shared with whoever displays it, and the
// client pointer keeps the client alive for as long as the operation exists.
class progressOperation final : public progress::Operation {
 public:
  progressOperation(ClientPtr client, std::string task_id, std::string org_id,
                    std::chrono::nanoseconds limit, std::chrono::nanoseconds delay,
                    std::shared_ptr<progress::Tracker> tracker, bool undetermined,
                    bool ignore_failed_state)
      : client_(std::move(client)),
        taskId_(std::move(task_id)),
        orgId_(std::move(org_id)),
        limit_(limit),
        delay_(delay),
        tracker_(std::move(tracker)),
        undetermined_(undetermined),
        ignoreFailedState_(ignore_failed_state) {}

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }

  errors::Result<std::any> Run() override {
    // While bars are drawn the polls stay out of the log.
    ClientPtr client = client_->WithLogging(progress::Silent());
    // The latest record read; it supplies the name for the log line and for the time-out error,
    // and is empty until a poll succeeds.
    std::optional<Task> last;
    // The schedule learns from the callback only whether to go on. The real result travels through
    // outcome and ended, which is why every ending below, even a failure, sets both and returns
    // success to the schedule.
    errors::Result<std::any> outcome = std::unexpected(errors::Error());
    bool ended = false;
    // The one error that makes the schedule call again. It never reaches the caller.
    const errors::Error keep_polling = errors::New("task still running");
    // The polls are paced on a clock whose sleep ends when the run is stopped (a cancel seen by
    // the request's watchdog, or an interrupt): the wait then ends with that error.
    StopAwareClock clock(client->RetryClock());
    // The first poll comes at once and the limit is inclusive: with a delay of 5 s and a limit of
    // 60 s the polls fall at 0, 5, ... 60, which makes 13 polls and 12 sleeps.
    auto schedule = retry::New()
                        .WithDelay(delay_)
                        .WithTotal(kPollBudget)
                        .WithLimit(limit_)
                        .WithClock(clock);
    const auto started = clock.Now();
    bool named = false;
    (void)schedule.StartWithError([&]() -> errors::Status {
      // Checked before the request, so a stopped run sends no further poll. A sleep cut short by a
      // stop leads to this check on the next round.
      if (errors::Error stop = platform::StopErrorRaised()) {
        outcome = std::unexpected(stop);
        ended = true;
        return {};
      }
      // Logged once per wait, and only after a poll has supplied a name. With the default delay of
      // 5 s this is the 13th round at the earliest.
      if (!named && last && clock.Now() - started >= kNameAfter) {
        named = true;
        logging::WithFields({{"task", taskId_}, {"status", last->Status}})
            .Infof("Waiting for task '{}'", last->Operation.empty() ? last->OperationName : last->Operation);
      }
      auto t = Get(*client, taskId_, orgId_);
      // A read that fails is final here; it is not treated as a task that still runs.
      if (!t) {
        outcome = std::unexpected(t.error());
        ended = true;
        return {};
      }
      // Copied before the record is moved into the outcome further down.
      last = *t;
      // Set before the end is examined, so the final percentage also reaches the bar. An
      // undetermined tracker has no total and is left alone.
      if (!undetermined_) tracker_->SetValue(t->Progress);
      if (t->HasSucceeded() || (t->HasFailed() && ignoreFailedState_)) {
        // Stores exactly a Task, the type that Await casts back to; another type here would make
        // that cast throw.
        outcome = std::any(std::move(*t));
        ended = true;
        return {};
      }
      if (t->HasFailed()) {
        outcome = std::unexpected(FailedError(*t));
        ended = true;
        return {};
      }
      // Reached by any status that is not an end, so an unknown one such as "paused" is polled
      // until the limit as well.
      return std::unexpected(keep_polling);
    });
    // When no round set ended, the schedule ran out of time, and the last record names the
    // operation in the error.
    if (ended) return outcome;
    return std::unexpected(
        errors::Newf("timed out while waiting for task: {}", last ? last->Operation : ""));
  }

 private:
  ClientPtr client_;
  std::string taskId_;
  std::string orgId_;
  std::chrono::nanoseconds limit_, delay_;
  std::shared_ptr<progress::Tracker> tracker_;
  bool undetermined_;
  bool ignoreFailedState_;
};

}  // namespace

void TaskOwner::Describe(utils::RecordBuilder<TaskOwner>& r) {
  r.Field("Id", &TaskOwner::Id, R"(json:"id")");
}

void TaskError::Describe(utils::RecordBuilder<TaskError>& r) {
  r.Field("Message", &TaskError::Message, R"(json:"message")");
}

void ResultReference::Describe(utils::RecordBuilder<ResultReference>& r) {
  r.Field("Href", &ResultReference::Href, R"(json:"href")");
  r.Field("Id", &ResultReference::Id, R"(json:"id")");
  r.Field("Type", &ResultReference::Type, R"(json:"type")");
  r.Field("Name", &ResultReference::Name, R"(json:"name")");
}

void Result::Describe(utils::RecordBuilder<Result>& r) {
  r.Field("ResultContent", &Result::ResultContent, R"(json:"resultContent")");
  // The member has the same name as its type, so the declaration has to spell the type as
  // task::ResultReference.
  r.Field("ResultReference", &Result::ResultReference, R"(json:"resultReference")");
}

void Task::Describe(utils::RecordBuilder<Task>& r) {
  r.Field("Id", &Task::Id, R"(json:"id")");
  r.Field("Href", &Task::Href, R"(json:"href")");
  r.Field("Operation", &Task::Operation, R"(json:"operation")");
  r.Field("OperationName", &Task::OperationName, R"(json:"operationName")");
  r.Field("Status", &Task::Status, R"(json:"status")");
  r.Field("Owner", &Task::Owner, R"(json:"owner")");
  r.Field("Error", &Task::Error, R"(json:"error")");
  r.Field("Progress", &Task::Progress, R"(json:"progress")");
  r.Field("Result", &Task::Result, R"(json:"result")");
}

// The three predicates do not cover every status: for an unknown one all of them are false, and
// Task::Await then polls it like a running task.
bool Task::IsRunning() const {
  return Status == "queued" || Status == "preRunning" || Status == "running";
}
bool Task::HasSucceeded() const { return Status == "success"; }
bool Task::HasFailed() const { return Status == "error" || Status == "aborted"; }

std::string Task::ToString() const {
  auto json = utils::EncodeJsonValue(utils::TypeOf<Task>(), this);
  // A record that cannot be encoded gives an empty string instead of an error.
  return json ? json->dump() : "";
}

errors::Result<Task> Task::Await(Client& client, const std::string& org_id,
                                 std::optional<AwaitOptions> options) const {
  // Judged from the record in hand, before the options are looked at: IgnoreFailedState matters
  // only for a failure that a poll discovers.
  if (HasFailed()) return std::unexpected(FailedError(*this));
  if (HasSucceeded()) return *this;
  if (!options) {
    options = AwaitOptions{.Message = OperationName.empty() ? Operation : OperationName};
  }
  // The qualifier is required, since the member Await hides the free function of the same name.
  return task::Await(client, Id, org_id, *options);
}

errors::Status Task::RequestCancel(Client& client, const std::string& org_id) const {
  // Decides by the stored status without asking Pellory. A task that ended after the record was
  // read still gets a request, and the refusal comes back as the error.
  if (!IsRunning()) return {};
  return task::RequestCancel(client, Id, org_id);
}

errors::Result<Task> Get(Client& client, const std::string& task_id, const std::string& org_id) {
  return GetByUrl(client, TaskPath(task_id), org_id);
}

errors::Result<Task> GetByUrl(Client& client, const std::string& url, const std::string& org_id) {
  Task t;
  auto s = client.GetEntity({.OrganizationId = org_id,
                             .Url = url,
                             .Accept = client.HeaderJSONPlusAccept(),
                             .ExpectedStatusCodes = {200}},
                            &t);
  if (!s) return std::unexpected(s.error());
  return t;
}

errors::Result<std::shared_ptr<progress::Operation>> NewProgressOperation(
    Client& client, const std::string& task_id, const std::string& org_id,
    std::optional<AwaitOptions> options) {
  AwaitOptions o = options.value_or(AwaitOptions{});
  // Zero means unset for both durations, so a caller cannot ask for polls without a pause or for a
  // limit of nothing.
  if (o.Delay.count() == 0) o.Delay = kDefaultDelay;
  if (o.Limit.count() == 0) o.Limit = kDefaultLimit;
  progress::Units units = progress::Units::Default();
  if (!o.Undetermined) units.notation = "%";
  // A total of 100 matches the percentage that tasks report; 0 marks a bar without a known end.
  auto tracker = std::make_shared<progress::Tracker>(o.Message, o.Undetermined ? 0 : 100, units);
  // Sharing ownership requires that the client is already held by a shared pointer; otherwise
  // shared_from_this throws.
  return std::make_shared<progressOperation>(client.shared_from_this(), ExtractUUIDFromFqn(task_id),
                                             org_id, o.Limit, o.Delay, std::move(tracker),
                                             o.Undetermined, o.IgnoreFailedState);
}

errors::Result<Task> Await(Client& client, const std::string& task_id, const std::string& org_id,
                           const AwaitOptions& options) {
  auto p = progress::NewProgress();
  // Silences only the drawing; the operation is tracked and run as usual.
  if (options.Silent) p.GetWriter().SetOutput(nullptr);
  auto op = NewProgressOperation(client, task_id, org_id, options);
  if (!op) return std::unexpected(op.error());
  p.Track(*op);
  auto [results, ok] = p.Run();
  // One operation was tracked, so the first result is the whole answer. The empty case is tested
  // first to avoid reading the front of an empty list.
  if (!ok || results.empty()) {
    return std::unexpected(results.empty() ? errors::New("task wait gave no result")
                                           : results.front().Error);
  }
  return std::any_cast<Task>(results.front().Value);
}

errors::Result<Task> AwaitLocation(Client& client, const Response& answer, const std::string& org_id,
                                   const AwaitOptions& options) {
  std::string location = answer.Header.Get("location");
  if (location.empty()) return std::unexpected(errors::New("the answer names no task"));
  auto url = utils::ParseUrl(location);
  if (!url) return std::unexpected(errors::Wrap(url.error()));
  // Only the path is used, so a query such as "?x=1" cannot shift the last 36 characters away from
  // the id.
  return Await(client, ExtractUUIDFromFqn(url->path), org_id, options);
}

errors::Status DeleteAndAwait(Client& client, const std::string& url, const std::string& org_id) {
  auto r = client.Delete({.OrganizationId = org_id,
                          .Url = url,
                          .Accept = client.HeaderJSONAccept(),
                          .ExpectedStatusCodes = {202}});
  // The response is dereferenced only after this check.
  if (!r.ok()) return std::unexpected(r.error);
  auto t = AwaitLocation(client, *r.response, org_id, {.Undetermined = true, .Message = "Deleting"});
  if (!t) return std::unexpected(t.error());
  return {};
}

errors::Status RequestCancel(Client& client, const std::string& task_id, const std::string& org_id) {
  auto r = client.Post({.Url = TaskPath(task_id) + "/action/cancel",
                        .OrgUrn = org_id.empty() ? "" : ExtractUUIDFromFqn(org_id),
                        .Accept = client.HeaderJSONPlusAccept(),
                        .ExpectedStatusCodes = {204}});
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

// The pointers lead into the caller's list: it must outlive the result and must not grow or shrink
// meanwhile.
std::vector<const Task*> FilterRunningTasks(const std::vector<Task>& tasks) {
  std::vector<const Task*> out;
  for (const auto& t : tasks) {
    if (t.IsRunning()) out.push_back(&t);
  }
  return out;
}

errors::Status CancelRunningTasks(Client& client, const std::vector<Task>& tasks, errors::Error failure) {
  std::vector<const Task*> running = FilterRunningTasks(tasks);
  if (running.empty()) return {};
  // All requests go out before the first wait, so the tasks wind down together. If one is refused,
  // those already sent stay in effect but nobody waits for them.
  for (const Task* t : running) {
    if (auto s = RequestCancel(client, t->Id, ""); !s) return s;
  }
  auto p = progress::NewProgress();
  for (const Task* t : running) {
    // A canceled task ends as "aborted", which would normally fail the wait; IgnoreFailedState
    // makes that the expected end. A task that succeeds before the cancel takes effect is fine
    // too.
    auto op = NewProgressOperation(client, t->Id, "",
                                   AwaitOptions{.Limit = std::chrono::seconds(600),
                                                .Delay = std::chrono::seconds(5),
                                                .Undetermined = true,
                                                .Message = "Canceling " + t->OperationName,
                                                .IgnoreFailedState = true});
    if (!op) return std::unexpected(op.error());
    p.Track(*op);
  }
  // The caller's failure replaces the errors of the single waits.
  if (auto [results, ok] = p.Run(); !ok) return std::unexpected(std::move(failure));
  return {};
}

std::shared_ptr<progress::Operation> NewTransferOperation(Client& client, std::string message,
                                                          std::shared_ptr<std::istream> source,
                                                          int64_t size, std::string name,
                                                          std::string url, std::string org_id) {
  ClientPtr quiet = client.WithLogging(false);
  // Null when the source is another kind of stream, and then only the transfer's own error is
  // reported. The raw pointer does not keep the stream alive.
  auto* file_stream = dynamic_cast<platform::FileStream*>(source.get());
  return progress::NewReaderOperation(
      std::move(message), size, source,
      [quiet, size, name = std::move(name), url = std::move(url), org_id = std::move(org_id),
       file_stream](std::istream& in) -> errors::Status {
        // Checked when the operation runs, not when it is built, so a missing link shows up as the
        // result of that transfer.
        if (url.empty()) return std::unexpected(errors::Newf("file {} has no upload link", name));
        auto sent = quiet->TransferReader(url, org_id, in, size);
        // A broken read makes the transfer fail too, so the stream's error, being the cause, takes
        // precedence. It is consulted only after a failed transfer.
        if (!sent && file_stream != nullptr && file_stream->error()) {
          return std::unexpected(errors::Wrap(file_stream->error()));
        }
        return sent;
      });
}

}  // namespace yub::addon::plr::task
