/*
 * Creates, finds, updates and ends the stored record of one run of an instance operation, and
 * keeps its time stamp moving while the run lives. NewRequest writes a running record;
 * StartWatchdogTimer then starts a thread that stamps it through an entity object of its own, so
 * operation and watchdog meet in the stored record, and UpdateWithReload settles their conflicts.
 * A cancel takes the same way: RequestCancel sets a flag in the record, and the owner's watchdog
 * reads it and raises the stop. Complete, Fail and RequestCancel stop this process's watchdog
 * before they write. IsGone judges from outside whether the stamp still moves.
 */
#include "addon-tool/instance/request/request.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::instance::request {
namespace {

using std::chrono::seconds;

constexpr char kVersion[] = "1.0.0";
// Written into new records and used by StalePeriod when a record names no interval.
// WatchdogOptions holds the same 15 s as its own default, so the two have to change together: a
// watchdog slower than its record says can look stale while it runs.
constexpr int64_t kWatchdogIntervalSeconds = 15;
// With the 15 s interval a step is 5 s: looks at 5 and 10 s, and the refresh at 15 s is the third,
// as it reads the cancel flag too.
constexpr int kChecksPerInterval = 3;
// As cancel judges a run gone: the interval and this much more without a new stamp.
constexpr int64_t kStaleMarginSeconds = 5;

// What type version 1.0.0 declares to Pellory, as every build declares it.
constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "addonRequestId": {"type": "string", "minLength": 1},
    "addonRequestSolutionName": {"type": "string", "minLength": 1},
    "addonRequestSolutionVendor": {"type": "string", "minLength": 1},
    "addonRequestInstanceName": {"type": "string", "minLength": 1},
    "operation": {"type": "string"},
    "status": {"type": "string"},
    "ready": {"type": "boolean"},
    "cancelling": {"type": "boolean"},
    "error": {"type": "string"},
    "invocationId": {"type": "string"},
    "watchdogTimer": {"type": "string", "format": "date-time"},
    "watchdogInterval": {"type": "integer"},
    "inputs": {"type": "object", "additionalProperties": true},
    "startedBy": {"type": "string", "minLength": 1},
    "startedOn": {"type": "string", "format": "date-time"},
    "completedOn": {"type": "string", "format": "date-time"},
    "completedSteps": {"type": "number"},
    "totalSteps": {"type": "number"}
  },
  "required": ["addonRequestId", "addonRequestSolutionName", "addonRequestSolutionVendor",
               "addonRequestInstanceName", "operation", "status", "ready", "watchdogTimer",
               "watchdogInterval", "inputs", "startedBy", "startedOn", "completedSteps", "totalSteps"]
})json";

class SystemWatchdogClock final : public WatchdogClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  // The predicate form returns at once when woken() holds already and waits on after a spurious
  // wakeup.
  void WaitUntil(std::chrono::steady_clock::time_point t, const std::function<bool()>& woken) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, t, woken);
  }
  // The stop flag is set without mu_, so a waiter may have found woken() false and not yet be
  // blocked. Taking mu_ once waits until it is, so the notify cannot fall into that gap.
  void Notify() override {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// One refresh of the time stamp, through an entity object of the watchdog's own read by id.
errors::Status Refresh(const entity::Type<Model>& type, const std::string& id, WatchdogClock& clock) {
  auto fresh = type.GetEntityById(id);
  if (!fresh) return std::unexpected(fresh.error());
  // The callback runs again on the re-read record after a conflict, so its tests of status and
  // flag hold for the version that gets written.
  return fresh->UpdateWithReload(
      [&](Model& m) -> errors::Status {
        // Someone else has ended the record. The error return leaves the stamp as it was, and the
        // raised stop tells the operation that its run is over.
        if (m.Status != kStatusRunning) {
          platform::RaiseStop(platform::StopCause::kCancelled);
          return std::unexpected(errors::Newf("request {} is not in running state, current status is {}",
                                              fresh->Name(), m.Status));
        }
        // The stamp is still written after a cancel: the run lives until it has wound down, and
        // would look abandoned to IsStale without it.
        if (m.Cancelling) platform::RaiseStop(platform::StopCause::kCancelled);
        m.WatchdogTimer = utils::FormatTimeRfc3339Nano(clock.WallNow());
        return {};
      },
      seconds(1), seconds(15));
}

// Between two refreshes: a cancel asked for by another process, or the record ended by one,
// stops the run's long waits.
void Check(const entity::Type<Model>& type, const std::string& id) {
  auto fresh = type.GetEntityById(id);
  // A failed read is no sign of a cancel; the next look or refresh reads the record again.
  if (!fresh) return;
  if (fresh->Object().Cancelling || fresh->Object().Status != kStatusRunning)
    platform::RaiseStop(platform::StopCause::kCancelled);
}

}  // namespace

const errors::Error& ErrOperationCancelled() {
  static const errors::Error err = errors::New("operation cancelled by user");
  return err;
}

const errors::Error& ErrOperationTimedOut() {
  static const errors::Error err = errors::New("operation timed out");
  return err;
}

// Watchdogs without a clock of their own share this one, so a Notify meant for one wakes the
// others too; they find their own stop flag unset and wait on.
WatchdogClock& WatchdogClock::Default() {
  static SystemWatchdogClock clock;
  return clock;
}

// The JSON names have to match kSchema. Fields the schema requires carry no omitempty, so that
// false, 0 and empty values are written as well.
void Model::Describe(utils::RecordBuilder<Model>& r) {
  r.Field("RequestId", &Model::RequestId, R"(json:"addonRequestId")");
  r.Field("SolutionName", &Model::SolutionName, R"(json:"addonRequestSolutionName")");
  r.Field("SolutionVendor", &Model::SolutionVendor, R"(json:"addonRequestSolutionVendor")");
  r.Field("InstanceName", &Model::InstanceName, R"(json:"addonRequestInstanceName")");
  r.Field("Operation", &Model::Operation, R"(json:"operation")");
  r.Field("Status", &Model::Status, R"(json:"status")");
  r.Field("Ready", &Model::Ready, R"(json:"ready")");
  r.Field("Cancelling", &Model::Cancelling, R"(json:"cancelling,omitempty")");
  r.Field("Error", &Model::Error, R"(json:"error,omitempty")");
  r.Field("WatchdogTimer", &Model::WatchdogTimer, R"(json:"watchdogTimer")");
  r.Field("WatchdogInterval", &Model::WatchdogInterval, R"(json:"watchdogInterval")");
  r.Field("Inputs", &Model::Inputs, R"(json:"inputs")");
  r.Field("StartedBy", &Model::StartedBy, R"(json:"startedBy")");
  r.Field("StartedOn", &Model::StartedOn, R"(json:"startedOn")");
  // Declared as a date-time, which an empty string is not, so the field stays out of the record
  // until the run ends.
  r.Field("CompletedOn", &Model::CompletedOn, R"(json:"completedOn,omitempty")");
  r.Field("CompletedSteps", &Model::CompletedSteps, R"(json:"completedSteps")");
  r.Field("TotalSteps", &Model::TotalSteps, R"(json:"totalSteps")");
  r.Field("InvocationId", &Model::InvocationId, R"(json:"invocationId")");
}

// Held by pointer so that its address stays the same when the Request is moved: the thread keeps a
// raw pointer to it. The stop flag is atomic because the owner sets it while the thread reads it.
struct Request::Watchdog {
  WatchdogClock* clock = nullptr;
  std::chrono::nanoseconds interval{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

Request::Request(RequestEntity entity) : entity_(std::move(entity)) {}
// Destroying a std::thread that is still joinable ends the process, so the thread is joined before
// the members go.
Request::~Request() { StopWatchdogTimer(); }
// Moving hands over the Watchdog pointer, and a running thread goes on undisturbed. The source is
// left with a null pointer, so its destructor has nothing to stop.
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    // Overwriting watchdog_ would destroy a thread that is still running, so this object's own
    // watchdog ends before the other's is taken over.
    StopWatchdogTimer();
    entity_ = std::move(other.entity_);
    watchdog_ = std::move(other.watchdog_);
  }
  return *this;
}

std::chrono::seconds Request::StalePeriod() const {
  // A record with interval 15, or with 0 or a negative one, gives 15 + 5 = 20 s; one with 60 gives
  // 65 s.
  const int64_t interval = WatchdogInterval() > 0 ? WatchdogInterval() : kWatchdogIntervalSeconds;
  return seconds(interval + kStaleMarginSeconds);
}

bool Request::IsStale(std::chrono::system_clock::time_point now) const {
  auto stamp = utils::ParseTimeRfc3339(WatchdogTimer());
  if (!stamp) return true;
  // A stamp exactly 20 s old still counts as fresh with the 15 s interval. A stamp ahead of now
  // gives a negative age and is fresh too.
  return now - *stamp > StalePeriod();
}

// Two clocks are in use: now, a wall time, is compared with the stamp to decide whether a watch is
// needed, and clock measures the watch itself.
errors::Result<bool> Request::IsGone(retry::Clock& clock, std::chrono::system_clock::time_point now) {
  if (auto s = Reload(); !s) return std::unexpected(s.error());
  if (!IsRunning() || !IsStale(now)) return false;
  // The two machines' clocks need not agree: only a stamp that stays the same for the stale
  // period, measured on this clock, tells that no watchdog writes it any more.
  logging::WithFields({{"request", Identifier()}, {"operation", Operation()}})
      .Infof("Waiting up to {} s to see whether the run of operation '{}' is still alive", StalePeriod().count(),
             Operation());
  // A copy, because WatchdogTimer() refers into the record that the reloads below refresh.
  const std::string stamp = WatchdogTimer();
  const auto period = StalePeriod();
  constexpr auto kPoll = seconds(2);
  const auto start = clock.Now();
  const auto end = start + period + std::chrono::milliseconds(1);
  // For a period of 20 s, end lies at 20.001 s: the reads come at 2, 4 and so on to 20 s, then a
  // last one at 20.001 s, eleven in all. The extra millisecond puts that last read past the
  // period.
  for (auto next = start + kPoll; next - kPoll < end; next += kPoll) {
    clock.SleepUntil(std::min(next, end));
    if (auto s = Reload(); !s) return std::unexpected(s.error());
    // Any difference counts, not just a later time, so the writer's clock plays no part. A run
    // that ended meanwhile was not abandoned either.
    if (!IsRunning() || WatchdogTimer() != stamp) return false;
  }
  // Should the sleeps have returned early, the full period was not watched and the answer stays
  // false.
  return clock.Now() - start > period;
}

bool Request::IsWatchdogTimerRunning() const { return watchdog_ != nullptr; }

// The change is applied to the model of the current try, after a conflict to the re-read one, so
// it must work from what it finds there and not from values read earlier. After Delete there is no
// entity_ to call this on.
errors::Status Request::Change(const std::function<void(Model&)>& change, seconds delay, seconds limit) {
  return entity_->UpdateWithReload(
      [&](Model& m) -> errors::Status {
        change(m);
        return {};
      },
      delay, limit);
}

errors::Status Request::UpdateTotalSteps(int64_t total) {
  // Complete and Fail leave the counters equal, so a late call after either one, say at 5 of 5,
  // writes nothing.
  if (!IsRunning() && CompletedSteps() == TotalSteps()) return {};
  return Change([total](Model& m) { m.TotalSteps = total; }, seconds(1), seconds(15));
}

errors::Status Request::CompleteStep() {
  if (!IsRunning() && CompletedSteps() == TotalSteps()) return {};
  // Counting inside the callback keeps steps written by others: if this object last read 1 and the
  // record now holds 2, the retry writes 3.
  return Change([](Model& m) { m.CompletedSteps += 1; }, seconds(1), seconds(15));
}

errors::Status Request::Complete() {
  // Stopped before the status changes: a refresh that met the ended record would raise a cancel
  // for a run that has just succeeded, and a stamp in flight could conflict with the write below.
  StopWatchdogTimer();
  if (!IsRunning()) {
    return std::unexpected(errors::Newf("request {} status cannot be changed to completed, current status is {}",
                                        entity_->Identifier(), Status()));
  }
  // Taken once, outside the callback, so a retried write keeps the same end time.
  const std::string now = utils::NowRfc3339Nano();
  auto written = Change(
      [&](Model& m) {
        m.Status = kStatusSuccess;
        // Jumps to the total whatever was counted: a run at 3 of 5 steps ends at 5 of 5.
        m.CompletedSteps = m.TotalSteps;
        m.CompletedOn = now;
        m.Ready = true;
        m.Cancelling = false;
      },
      seconds(3), seconds(60));
  if (!written) return written;
  // By now the record says success, so an error returned here concerns the resolve alone, and a
  // second Complete would be refused by the status test above.
  if (entity_->NotResolved()) return entity_->Resolve();
  return {};
}

errors::Status Request::Fail(const std::string& text) {
  StopWatchdogTimer();
  if (!IsRunning()) {
    return std::unexpected(errors::Newf("request {} status cannot be changed to failed, current status is {}",
                                        entity_->Name(), Status()));
  }
  auto written = Change([&](Model& m) { SetFailed(m, text); }, seconds(3), seconds(30));
  if (!written) return written;
  // The failure is already stored, and the caller has an error of its own to report, so the
  // outcome of the resolve does not replace it.
  if (entity_->NotResolved()) (void)entity_->Resolve();
  return {};
}

errors::Status Request::Finish(const errors::Error& err) {
  // Asked only when there is an error: a run that got through in spite of an interrupt is
  // completed as usual.
  if (err && platform::StopRaised() == platform::StopCause::kInterrupted) {
    // Whatever failed along the way, the run ended because it was interrupted; no step of it
    // goes on.
    const errors::Error interrupted = platform::StopError(platform::StopCause::kInterrupted);
    errors::Status tasks = FailAllRunningTasks(interrupted);
    errors::Status failed = Fail(interrupted.Plain());
    // Both writes have been tried by now. A failure to end the request is returned before one from
    // its tasks.
    return failed ? tasks : failed;
  }
  return err ? Fail(err.Detailed()) : Complete();
}

// Leaves the status at running. The process that owns the run sees the flag in its watchdog or in
// EnsureRunning and ends the record itself.
errors::Status Request::RequestCancel() {
  StopWatchdogTimer();
  if (!IsRunning()) {
    return std::unexpected(errors::Newf("request {} status cannot be cancelled, current status is {}",
                                        entity_->Name(), Status()));
  }
  return Change([](Model& m) { m.Cancelling = true; }, seconds(1), seconds(15));
}

errors::Status Request::EnsureRunning() {
  if (auto s = Reload(); !s) return s;
  // Tested before the cancel flag, so an ended record gives this error even if its flag is still
  // set.
  if (!IsRunning()) return std::unexpected(errors::New("request is not in running state"));
  if (IsCancelRequested()) return std::unexpected(ErrOperationCancelled());
  return {};
}

void Request::StartWatchdogTimer(WatchdogOptions options) {
  if (watchdog_) return;
  platform::HoldInterrupts();
  // Before the thread starts, since its first refresh may already raise a cancel, which clearing
  // any later would wipe out.
  platform::ClearCancel();
  auto w = std::make_unique<Watchdog>();
  w->clock = options.Clock ? options.Clock : &WatchdogClock::Default();
  w->interval = options.Interval;
  Watchdog* dog = w.get();
  // Shared with the thread, because the wait at the end may give up and return before the first
  // refresh is done.
  auto first = std::make_shared<std::promise<void>>();
  std::future<void> first_done = first->get_future();
  // Captures the Watchdog, the type and the id but not this, so the Request may be moved while the
  // thread runs.
  w->thread = std::thread([dog, first, type = entity_->Type(), id = entity_->Identifier()] {
    auto woken = [dog] { return dog->stop.load(); };
    // The record is looked at for a cancel three times an interval, the stamp written once.
    const auto check = dog->interval / kChecksPerInterval;
    for (bool started = false;; started = true) {
      // The next refresh starts one interval after this one started, so a slow refresh does
      // not push the stamps apart.
      const auto start = dog->clock->Now();
      const auto next = start + dog->interval;
      (void)Refresh(type, id, *dog->clock);
      // Set after a failed refresh too, so the starter is not held up. Once only: a second
      // set_value would throw.
      if (!started) first->set_value();
      if (woken()) return;
      // An interval below 3 ns makes check zero, and then there are no looks between refreshes.
      for (int i = 1; i < kChecksPerInterval && check.count() > 0; ++i) {
        // After a refresh that took 20 s of a 15 s interval the next one is already due, so the
        // looks are skipped and the wait below returns at once.
        if (dog->clock->Now() >= next) break;
        dog->clock->WaitUntil(start + check * i, woken);
        if (woken()) return;
        Check(type, id);
        if (woken()) return;
      }
      dog->clock->WaitUntil(next, woken);
      if (woken()) return;
    }
  });
  watchdog_ = std::move(w);
  // The first stamp lands before the operation goes on, so the re-read before its first
  // activity takes the stamp's tag; written concurrently, the stamp made the operation's next
  // write meet a conflict and pause a second. A hanging refresh holds it back one interval at most.
  (void)first_done.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(options.Interval, std::chrono::nanoseconds(0))));
}

void Request::StopWatchdogTimer() {
  if (!watchdog_) return;
  // The order matters: the flag first, so that the woken thread finds it set, then the notify,
  // then the join, and the Watchdog is freed last because the thread uses it until it ends.
  watchdog_->stop = true;
  watchdog_->clock->Notify();
  if (watchdog_->thread.joinable()) watchdog_->thread.join();
  watchdog_.reset();
}

errors::Status Request::Reload() { return entity_->Reload(); }

errors::Status Request::Delete() {
  if (auto s = entity_->Delete(false); !s) return s;
  // Dropped only after a successful delete, so a failed one can be repeated. From here on the
  // accessors that go through Object() must not be called.
  entity_.reset();
  return {};
}

errors::Result<task::Task> Request::NewTask(std::string_view operation, const utils::JsonMap& data) const {
  const Model& m = Object();
  return task::NewTask(entity_->Type().Client(), m.SolutionVendor, m.SolutionName, m.InstanceName, m.RequestId,
                       operation, data);
}

errors::Result<task::Collection> Request::GetTasks() const {
  return task::FindRequestTasks(entity_->Type().Client(), Identifier());
}

errors::Status Request::FailAllRunningTasks(const errors::Error& err) const {
  return task::FailAllRunningRequestTasks(entity_->Type().Client(), Identifier(), err);
}

void Collection::SortByStartedDate(bool descending) { task::SortByStartedOn<Request>(*this, descending); }

// The pointers lead into this collection and hold until it is sorted, resized or destroyed.
std::vector<const Request*> Collection::FilterByStatus(std::string_view status) const {
  std::vector<const Request*> out;
  for (const auto& r : *this) {
    if (r.Status() == status) out.push_back(&r);
  }
  return out;
}

const Request* Collection::FindFirstByStatus(std::string_view status) const {
  auto it = std::find_if(begin(), end(), [&](const Request& r) { return r.Status() == status; });
  return it == end() ? nullptr : &*it;
}

// Relies on the collection being sorted oldest first, as FindRequests returns it. Running requests
// are passed over: an error followed by a running request still gives the error.
const Request* Collection::FindLastFailed() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if (it->HasSucceeded()) return nullptr;
    if (it->HasFailed()) return &*it;
  }
  return nullptr;
}

const Request* Collection::FindLastFailedByOperation(std::string_view operation) const {
  for (auto it = rbegin(); it != rend(); ++it) {
    // A success of any operation ends the search, not just one of the operation asked for. With
    // upgrade failed and then publish failed, asking for upgrade passes over publish and finds the
    // older one.
    if (it->HasSucceeded()) return nullptr;
    if (it->HasFailed() && it->Operation() == operation) return &*it;
  }
  return nullptr;
}

const entity::TypeSpec<Model>& EntityTypeSpec() {
  static const auto spec = entity::NewTypeSpec<Model>("Solution Add-On Request", "Solution Add-On request.",
                                                      "solutions_add_on_request", "halvek", kVersion,
                                                      entity::ParseLocalSchema(kSchema), {});
  return spec;
}

errors::Result<Request> NewRequest(const plr::ClientPtr& client, const InstanceKey& key, std::string_view operation,
                                   const utils::JsonMap& inputs, std::string_view started_by,
                                   int64_t total_steps, std::string_view invocation_id) {
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "request");
  if (!types) return std::unexpected(types.error());
  Model m = NewModel(key.Vendor, key.Solution, key.Instance, operation, inputs, started_by, total_steps, invocation_id);
  // Built before the model is moved away below, since it needs the new request id.
  std::string entity_name = fmt::format("{}.{}-{}:{}", key.Vendor, key.Solution, key.Instance, m.RequestId);
  // From here on an interrupt lets the run record its end.
  platform::HoldInterrupts();
  auto made = types->GetLocalVersion()->CreateEntity(entity_name, std::move(m));
  if (!made) return std::unexpected(made.error());
  return Request(std::move(*made));
}

Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance,
               std::string_view operation, const utils::JsonMap& inputs, std::string_view started_by,
               int64_t total_steps, std::string_view invocation_id) {
  // One time for start and stamp, so a new record counts as fresh for 20 s even before a watchdog
  // is started.
  const std::string now = utils::NowRfc3339Nano();
  return Model{.RequestId = utils::NewUuid(),
          .SolutionName = std::string(name),
          .SolutionVendor = std::string(vendor),
          .InstanceName = std::string(instance),
          .Operation = std::string(operation),
          .Status = kStatusRunning,
          .WatchdogTimer = now,
          .WatchdogInterval = kWatchdogIntervalSeconds,
          .Inputs = inputs,
          .StartedBy = std::string(started_by),
          .StartedOn = now,
          .TotalSteps = total_steps,
          .InvocationId = std::string(invocation_id)};
}

// Runs inside the update's callback, so the end time is that of the try that was written. Ready is
// left as it is.
void SetFailed(Model& m, const std::string& text) {
  m.Status = kStatusError;
  m.CompletedSteps = m.TotalSteps;
  m.CompletedOn = utils::NowRfc3339Nano();
  m.Error = text;
  m.Cancelling = false;
}

// The id is the platform's entity id, as Entity()->Identifier() gives it, not the request id that
// Identifier() returns.
errors::Result<Request> GetRequestById(const plr::ClientPtr& client, const std::string& id) {
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "request");
  if (!types) return std::unexpected(types.error());
  auto read = types->GetLocalVersion()->GetEntityById(id);
  if (!read) return std::unexpected(read.error());
  return Request(std::move(*read));
}

errors::Result<Collection> FindRequests(const plr::ClientPtr& client, const InstanceKey& key) {
  const std::string_view vendor = key.Vendor, name = key.Solution, instance = key.Instance;
  auto filter = plr::FilterAll({{"entity.addonRequestSolutionName", name},
                                {"entity.addonRequestSolutionVendor", vendor},
                                {"entity.addonRequestInstanceName", instance}});
  if (!filter) return std::unexpected(filter.error());
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "request");
  if (!types) return std::unexpected(types.error());
  auto found = types->FindEntities(*filter);
  if (!found) return std::unexpected(found.error());
  Collection out;
  for (auto& e : *found) out.emplace_back(std::move(e));
  // The search for the last failure and the deletion both build on this order.
  out.SortByStartedDate(false);
  return out;
}

errors::Status DeleteAllInstanceRequests(const plr::ClientPtr& client, const InstanceKey& key) {
  auto found = FindRequests(client, key);
  if (!found) return std::unexpected(found.error());
  for (auto& r : *found) {
    // Requests deleted before the failure stay deleted, so a repeated call goes on with those that
    // are left.
    if (auto s = r.Delete(); !s) return s;
  }
  return {};
}

// In "invoke backup instance", 22 characters, the prefix takes 6 and the suffix 8; the 8 between
// them are "backup" with a blank on either side, which are trimmed.
std::optional<std::string> GetInvokeOperation(std::string_view text) {
  constexpr std::string_view prefix = "invoke", suffix = "instance";
  // The length test also keeps the unsigned subtraction below from wrapping around.
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = rest.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(blanks) - first + 1);
  return std::string(rest);
}

}  // namespace yub::addon::instance::request
