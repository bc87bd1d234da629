// Task records: one step of a request record (instance/request), a runtime defined entity of the
// record type "Solution Add-On Task", with its operation text, status and free data; a trigger
// program may open child steps under it. Other runs follow an operation by waiting on these
// records one after another (Await). A Task belongs to the thread of the operation that made or
// found it; its writes are single attempts whose failure is returned.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/key.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::instance::task {

// The statuses of request, task and transaction-log records.
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusError[] = "error";

// The task record's payload. `ready` is always written: the declared schema requires it.
struct Model {
  std::string TaskId;     // random UUID
  std::string RequestId;  // addonRequestId of its request
  std::string SolutionName;
  std::string SolutionVendor;
  std::string InstanceName;
  std::string ParentId;   // platform id of the parent task; left out when empty
  std::string Operation;  // what the step does, shown as its progress title
  std::string Status;
  bool Ready = false;
  std::string Error;      // detailed text of the failure; left out when empty
  std::string StartedBy;
  std::string StartedOn;
  std::string CompletedOn;  // left out when empty
  utils::JsonMap Data;      // never absent

  static void Describe(utils::RecordBuilder<Model>& r);
};

using TaskEntity = entity::Entity<Model>;

class Task {
 public:
  explicit Task(TaskEntity entity) : entity_(std::move(entity)) {}

  const std::string& Id() const { return Object().TaskId; }
  const std::string& Operation() const { return Object().Operation; }
  const std::string& Status() const { return Object().Status; }
  bool IsRunning() const { return Status() == kStatusRunning; }
  bool HasSucceeded() const { return Status() == kStatusSuccess; }
  bool HasFailed() const { return Status() == kStatusError; }
  bool HasCompleted() const { return HasSucceeded() || HasFailed(); }
  const Model& Object() const { return entity_->Object(); }
  // The record; none after Delete.
  const std::optional<TaskEntity>& Entity() const { return entity_; }

  // Sets each key in `data` and writes the record; an empty map writes nothing.
  errors::Status SetData(const utils::JsonMap& data);
  // running -> success, written, then resolved (the resolve's outcome is the result); else
  // "task %s status cannot be changed to completed, current status is %s" (platform id).
  errors::Status Complete();
  // running -> error with the detailed text, written, resolved when pre-created (outcome
  // ignored); else "task %s status cannot be changed to failed, current status is %s".
  errors::Status Fail(const errors::Error& err);
  // Complete without an error, else Fail.
  errors::Status Finish(const errors::Error& err);
  // Resolved first when pre-created (outcome ignored), deleted without hooks, then forgotten.
  errors::Status Delete();
  errors::Status Reload();
  // A running child step of the same request whose parentId is this record's platform id.
  errors::Result<Task> NewTask(std::string_view operation, const utils::JsonMap& data) const;
  // Waits with a progress line (the operation as its text) until the record succeeds; the first
  // look takes the record as held, later ones read it again every 5 s, for at most 5 h. A failed
  // record: "'%s':'%s'" (operation, status); the limit: "timed out while waiting for task: %s".
  errors::Status Await();

 private:
  std::optional<TaskEntity> entity_;
};

// Orders records by their startedOn text (byte order), equal texts keeping their order.
template <class Record>
void SortByStartedOn(std::vector<Record>& records, bool descending) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::string& x = records[a].Object().StartedOn;
    const std::string& y = records[b].Object().StartedOn;
    return descending ? x > y : x < y;
  });
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  for (std::size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

class Collection : public std::vector<Task> {
 public:
  using std::vector<Task>::vector;
  // By the startedOn text, byte order.
  void SortByStartedDate(bool descending);
};

// The record type "Solution Add-On Task" (vendor halvek, namespace solutions_add_on_task,
// version 1.0.0, no behaviours).
const entity::TypeSpec<Model>& EntityTypeSpec();

// The platform's version 1.0.0 of the type; "solution task type with version 1.0.0 does not
// exist" without one.
errors::Result<entity::Type<Model>> GetLocalType(const plr::ClientPtr& client);

// The payload NewTask writes: a new id, status "running", started now.
Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance,
               std::string_view request_id, std::string_view operation, const utils::JsonMap& data,
               std::string_view started_by);
// What Fail sets in the payload.
void SetFailed(Model& m, const errors::Error& err);

// A running task record named "<vendor>.<name>-<instance>:<request id>:<uuid>", started by the
// client's login user.
errors::Result<Task> NewTask(const plr::ClientPtr& client, std::string_view vendor, std::string_view name,
                             std::string_view instance, std::string_view request_id,
                             std::string_view operation, const utils::JsonMap& data);
// The records the platform filter finds over every version, oldest first.
errors::Result<Collection> FindTasks(const plr::ClientPtr& client, const std::string& filter);
// Names and ids pass the filter check: one holding a reserved character is refused before any
// request, so these never reach another instance's records.
errors::Result<Collection> FindInstanceTasks(const plr::ClientPtr& client, std::string_view vendor,
                                             std::string_view name, std::string_view instance);
errors::Result<Collection> FindRequestTasks(const plr::ClientPtr& client, std::string_view request_id);
// Deletes oldest first; the first failure ends it.
errors::Status DeleteAllInstanceTasks(const plr::ClientPtr& client, const InstanceKey& key);
// Fails every running record with err, oldest first; the first failure ends it.
errors::Status FailAllRunningInstantTasks(const plr::ClientPtr& client, const InstanceKey& key,
                                          const errors::Error& err);
errors::Status FailAllRunningRequestTasks(const plr::ClientPtr& client, std::string_view request_id,
                                          const errors::Error& err);

}  // namespace yub::addon::instance::task
