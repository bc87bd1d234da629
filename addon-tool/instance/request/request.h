// Request records: one runtime defined entity of the record type "Solution Add-On Request" per
// run of an instance operation, with the run's status, step counters, inputs, a cancellation flag
// and a liveness time stamp that the owning process refreshes (the watchdog), so that another
// process can tell a live run from an abandoned one.
//
// A Request belongs to the operation's thread; its watchdog runs on a task of its own that shares
// only the client and writes the record through an entity object of its own. Every update is
// re-read and retried on a conflict (see each method's schedule).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/key.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::instance::request {

using task::kStatusError;
using task::kStatusRunning;
using task::kStatusSuccess;

// The errors runs, their requests and task records are failed with when cancelled or found dead.
const errors::Error& ErrOperationCancelled();  // "operation cancelled by user"
const errors::Error& ErrOperationTimedOut();   // "operation timed out"

// The request record's payload. `ready` is always written: the declared schema requires it.
struct Model {
  std::string RequestId;  // random UUID
  std::string SolutionName;
  std::string SolutionVendor;
  std::string InstanceName;
  std::string Operation;  // "create", "delete", "publish", "upgrade", "rollback" or a custom name
  std::string Status;
  bool Ready = false;
  bool Cancelling = false;  // left out when false
  std::string Error;        // left out when empty
  std::string WatchdogTimer;
  int64_t WatchdogInterval = 0;  // seconds
  utils::JsonMap Inputs;         // never absent
  std::string StartedBy;
  std::string StartedOn;
  std::string CompletedOn;  // left out when empty
  int64_t CompletedSteps = 0;
  int64_t TotalSteps = 0;
  std::string InvocationId;

  static void Describe(utils::RecordBuilder<Model>& r);
};

using RequestEntity = entity::Entity<Model>;

// The time of a watchdog: what it reads and how it waits between refreshes.
class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // The time written into the record.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Blocks until t has come or woken() holds (checked again after every Notify).
  virtual void WaitUntil(std::chrono::steady_clock::time_point t, const std::function<bool()>& woken) = 0;
  virtual void Notify() = 0;
  // The steady and system clocks.
  static WatchdogClock& Default();
};

struct WatchdogOptions {
  std::chrono::nanoseconds Interval = std::chrono::seconds(15);
  WatchdogClock* Clock = nullptr;  // none: WatchdogClock::Default()
};

class Request {
 public:
  explicit Request(RequestEntity entity);
  ~Request();  // stops the watchdog
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  const std::string& Identifier() const { return Object().RequestId; }
  const std::string& Operation() const { return Object().Operation; }
  const std::string& Status() const { return Object().Status; }
  const std::string& InvocationId() const { return Object().InvocationId; }
  const utils::JsonMap& Inputs() const { return Object().Inputs; }
  int64_t CompletedSteps() const { return Object().CompletedSteps; }
  int64_t TotalSteps() const { return Object().TotalSteps; }
  const std::string& WatchdogTimer() const { return Object().WatchdogTimer; }
  int64_t WatchdogInterval() const { return Object().WatchdogInterval; }
  bool IsRunning() const { return Status() == kStatusRunning; }
  bool HasSucceeded() const { return Status() == kStatusSuccess; }
  bool HasFailed() const { return Status() == kStatusError; }
  bool HasCompleted() const { return HasSucceeded() || HasFailed(); }
  bool IsCancelRequested() const { return Object().Cancelling; }
  // The stamp was last written longer ago than the watchdog's stale period (its interval and
  // 5 s more) by this process's clock: no live run owns the request. A stamp that does not read
  // as a time is stale.
  bool IsStale(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // The watchdog's stale period: its interval (15 s when the record names none) and 5 s more.
  std::chrono::seconds StalePeriod() const;
  // Whether the run that owns the request is gone, judged on the record as it is now: a request
  // that is not running, or whose stamp is fresh by this process's clock, is not. A stamp that
  // looks stale may be a live run's on a machine whose clock is behind: the record is then
  // watched (re-read every 2 s on clock) for the stale period, and the run is gone only when the
  // stamp never changed and the request still runs. Read failures are returned.
  errors::Result<bool> IsGone(retry::Clock& clock,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // This process's watchdog runs.
  bool IsWatchdogTimerRunning() const;
  const Model& Object() const { return entity_->Object(); }
  // The record; none after Delete.
  const std::optional<RequestEntity>& Entity() const { return entity_; }

  // Both do nothing when the request is not running and its counters are equal; 1 s / 15 s.
  errors::Status UpdateTotalSteps(int64_t total);
  errors::Status CompleteStep();
  // Stops the watchdog; running -> success (3 s / 60 s), then resolves a pre-created record and
  // returns that outcome; else "request %s status cannot be changed to completed, current status
  // is %s" (platform id).
  errors::Status Complete();
  // Stops the watchdog; running -> error with the text, completedSteps = totalSteps (3 s / 30 s),
  // then resolves a pre-created record (outcome ignored); else "request %s status cannot be
  // changed to failed, current status is %s" (entity name).
  errors::Status Fail(const std::string& text);
  // Complete without an error, else Fail with its detailed text; an interrupted run's request
  // and its running tasks fail with "interrupted".
  errors::Status Finish(const errors::Error& err);
  // Stops the watchdog; sets cancelling on a running request (1 s / 15 s); else "request %s
  // status cannot be cancelled, current status is %s" (entity name).
  errors::Status RequestCancel();
  // Reads the record again: running and not cancelling passes; cancelling gives
  // ErrOperationCancelled; another status "request is not in running state".
  errors::Status EnsureRunning();
  // Starts, once, the task that writes the time stamp at once and then every interval (counted
  // from the start of the previous refresh; an overrunning refresh is followed at once by the
  // next) until stopped. A refresh that fails is tried again at the next tick. Returns once the
  // first refresh has ended (or after one interval).
  void StartWatchdogTimer(WatchdogOptions options = {});
  // Stops the task and waits for it (at most one refresh); later calls do nothing.
  void StopWatchdogTimer();
  errors::Status Reload();
  // Resolved first when pre-created (outcome ignored), deleted without hooks, then forgotten.
  errors::Status Delete();

  // A running task record of this request.
  errors::Result<task::Task> NewTask(std::string_view operation, const utils::JsonMap& data) const;
  errors::Result<task::Collection> GetTasks() const;
  errors::Status FailAllRunningTasks(const errors::Error& err) const;

 private:
  struct Watchdog;
  errors::Status Change(const std::function<void(Model&)>& change, std::chrono::seconds delay,
                        std::chrono::seconds limit);

  std::optional<RequestEntity> entity_;
  std::unique_ptr<Watchdog> watchdog_;
};

class Collection : public std::vector<Request> {
 public:
  using std::vector<Request>::vector;
  void SortByStartedDate(bool descending);
  std::vector<const Request*> FilterByStatus(std::string_view status) const;
  const Request* FindFirstByStatus(std::string_view status) const;
  // From the newest (last) to the oldest: none at a "success", else the first "error".
  const Request* FindLastFailed() const;
  // The same walk; only an "error" of that operation is a result.
  const Request* FindLastFailedByOperation(std::string_view operation) const;
};

// The record type "Solution Add-On Request" (vendor halvek, namespace solutions_add_on_request,
// version 1.0.0, no behaviours).
const entity::TypeSpec<Model>& EntityTypeSpec();

// The payload NewRequest writes: a new id, status "running", now as start and time stamp.
Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance,
               std::string_view operation, const utils::JsonMap& inputs, std::string_view started_by,
               int64_t total_steps, std::string_view invocation_id);
// What Fail sets in the payload.
void SetFailed(Model& m, const std::string& text);

// A running request named "<vendor>.<name>-<instance>:<uuid>", watchdog interval 15, without a
// watchdog; "solution request type with version 1.0.0 does not exist" when Pellory lacks it.
errors::Result<Request> NewRequest(const plr::ClientPtr& client, const InstanceKey& key, std::string_view operation,
                                   const utils::JsonMap& inputs, std::string_view started_by,
                                   int64_t total_steps, std::string_view invocation_id);
errors::Result<Request> GetRequestById(const plr::ClientPtr& client, const std::string& id);
// Every request of the instance over every version, oldest first. Names holding a filter's
// reserved character are refused before any request.
errors::Result<Collection> FindRequests(const plr::ClientPtr& client, const InstanceKey& key);
// Deletes them oldest first; the first failure ends it.
errors::Status DeleteAllInstanceRequests(const plr::ClientPtr& client, const InstanceKey& key);
// The custom operation of a text "invoke <name> instance", or none.
std::optional<std::string> GetInvokeOperation(std::string_view text);

}  // namespace yub::addon::instance::request
