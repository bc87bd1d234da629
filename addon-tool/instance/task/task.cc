/*
 * Creates, updates, finds and waits on stored records that each describe one operation. A payload
 * is built by NewModel and stored by Create, both for a first task and for a child of another
 * task. The status leaves running once: Complete and Fail test the held copy and refuse a record
 * that has already ended. Searches build a filter, go through FindTasks and come back sorted
 * oldest first, an order the bulk deletes and bulk failures inherit. Delete has to be the last
 * call on a Task, because the other methods use the entity it drops.
 */
#include "addon-tool/instance/task/task.h"

#include <algorithm>

#include <fmt/format.h>

#include "addon-tool/platform/stop.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::instance::task {
namespace {

constexpr char kVersion[] = "1.0.0";

// What type version 1.0.0 declares to Pellory, as every build declares it.
constexpr const char* kSchema = R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "addonTaskId": {"type": "string", "minLength": 1},
    "addonTaskRequestId": {"type": "string", "minLength": 1},
    "addonTaskSolutionName": {"type": "string", "minLength": 1},
    "addonTaskSolutionVendor": {"type": "string", "minLength": 1},
    "addonTaskInstanceName": {"type": "string", "minLength": 1},
    "parentId": {"type": "string"},
    "operation": {"type": "string", "minLength": 1},
    "status": {"type": "string"},
    "error": {"type": "string"},
    "ready": {"type": "boolean"},
    "startedBy": {"type": "string", "minLength": 1},
    "startedOn": {"type": "string", "format": "date-time"},
    "completedOn": {"type": "string", "format": "date-time"},
    "data": {"type": "object", "additionalProperties": true}
  },
  "required": ["addonTaskId", "addonTaskRequestId", "addonTaskSolutionName", "addonTaskSolutionVendor",
               "addonTaskInstanceName", "operation", "status", "ready", "startedBy", "startedOn", "data"]
})json";

constexpr auto kAwaitLimit = std::chrono::hours(5);
// With instant reads the looks fall at 0 s, 5 s, 10 s and so on up to exactly 5 h, as the limit is
// tested with "greater than"; that makes 3601 looks.
constexpr auto kAwaitDelay = std::chrono::seconds(5);
constexpr auto kAwaitBudget = std::chrono::hours(24);

// Gives an empty name when the client has no current session.
std::string LoginUser(const plr::Client& client) {
  auto session = client.CurrentSession();
  return session ? session->User().Name : "";
}

errors::Result<Task> Create(const entity::Type<Model>& type, Model payload) {
  // The name is put together before the payload is moved into CreateEntity. Vendor acme, solution
  // db, instance prod and request req-1 give "acme.db-prod:req-1:" followed by the task id.
  std::string name = fmt::format("{}.{}-{}:{}:{}", payload.SolutionVendor, payload.SolutionName,
                                 payload.InstanceName, payload.RequestId, payload.TaskId);
  auto made = type.CreateEntity(name, std::move(payload));
  if (!made) return std::unexpected(made.error());
  return Task(std::move(*made));
}

// The wait of Await as the one operation of a progress display.
class AwaitOperation final : public progress::Operation {
 public:
  explicit AwaitOperation(Task& task)
      : task_(task), tracker_(std::make_shared<progress::Tracker>(task.Operation(), 0)) {}

  std::shared_ptr<progress::Tracker> GetTracker() override { return tracker_; }

  errors::Result<std::any> Run() override {
    // Time comes from the client's retry clock, so a test can run the whole wait on a virtual
    // clock.
    retry::Clock& clock = task_.Entity()->Type().Client()->RetryClock();
    const auto start = clock.Now();
    auto next = start;
    for (bool first = true;; first = false) {
      // Tested ahead of every look, so a stop raised during the sleep ends the wait without
      // another read.
      if (errors::Error stop = platform::StopErrorRaised()) return std::unexpected(stop);
      // The first look uses the held copy, so a task already known to have ended costs no request.
      // A failed reload later on ends the wait with that error.
      if (!first) {
        if (auto s = task_.Reload(); !s) return std::unexpected(s.error());
      }
      if (task_.HasSucceeded()) return std::any();
      if (task_.HasFailed()) {
        // Carries the operation and status alone, such as 'deploy':'error'; the error text stored
        // in the record is not part of it.
        return std::unexpected(errors::Newf("'{}':'{}'", task_.Operation(), task_.Status()));
      }
      // Looks are planned from the previous planned time, not from the end of the read, so read
      // times do not add up: a look at 5 s that takes 2 s is followed by a sleep of 3 s, up to 10
      // s.
      next += kAwaitDelay;
      // A slow read moves the plan forward: if the look at 5 s ends at 17 s, next becomes 17 s
      // instead of 10 s, and missed looks are not made up in a burst.
      if (auto now = clock.Now(); next < now) next = now;
      if (next - start > kAwaitLimit || next - start > kAwaitBudget) break;
      retry::SleepUntilOrStop(clock, next);
    }
    return std::unexpected(errors::Newf("timed out while waiting for task: {}", task_.Operation()));
  }

 private:
  // A reference, so each Reload updates the caller's own Task, which holds the final status after
  // the wait. The Task must outlive this operation; Await ensures that by running it to the end
  // before returning.
  Task& task_;
  std::shared_ptr<progress::Tracker> tracker_;
};

// Takes the search result as it is, so a failed search is passed on and the callers need no check
// of their own.
errors::Status FailAll(errors::Result<Collection> found, const errors::Error& err) {
  if (!found) return std::unexpected(found.error());
  for (auto& t : *found) {
    // Fail refuses a task that is not running, so without this skip one finished task would end
    // the whole pass with an error.
    if (!t.IsRunning()) continue;
    if (auto s = t.Fail(err); !s) return s;
  }
  return {};
}

}  // namespace

// The JSON names must agree with kSchema and with the "entity." paths in the search filters. The
// fields with omitempty are the ones the schema does not require; ready and data are required and
// therefore written even when false or empty.
void Model::Describe(utils::RecordBuilder<Model>& r) {
  r.Field("TaskId", &Model::TaskId, R"(json:"addonTaskId")");
  r.Field("RequestId", &Model::RequestId, R"(json:"addonTaskRequestId")");
  r.Field("SolutionName", &Model::SolutionName, R"(json:"addonTaskSolutionName")");
  r.Field("SolutionVendor", &Model::SolutionVendor, R"(json:"addonTaskSolutionVendor")");
  r.Field("InstanceName", &Model::InstanceName, R"(json:"addonTaskInstanceName")");
  r.Field("ParentId", &Model::ParentId, R"(json:"parentId,omitempty")");
  r.Field("Operation", &Model::Operation, R"(json:"operation")");
  r.Field("Status", &Model::Status, R"(json:"status")");
  r.Field("Ready", &Model::Ready, R"(json:"ready")");
  r.Field("Error", &Model::Error, R"(json:"error,omitempty")");
  r.Field("StartedBy", &Model::StartedBy, R"(json:"startedBy")");
  r.Field("StartedOn", &Model::StartedOn, R"(json:"startedOn")");
  r.Field("CompletedOn", &Model::CompletedOn, R"(json:"completedOn,omitempty")");
  r.Field("Data", &Model::Data, R"(json:"data")");
}

errors::Status Task::SetData(const utils::JsonMap& data) {
  if (data.empty()) return {};
  Model& m = entity_->Object();
  // Merges at the top level: {a: 1, b: x} followed by {a: 2} leaves {a: 2, b: x}. A nested value
  // is replaced as a whole.
  for (const auto& [key, value] : data) m.Data[key] = value;
  return entity_->Update(m);
}

errors::Status Task::Complete() {
  // Judges by the held copy; a change written by another process counts only after Reload.
  if (!IsRunning()) {
    return std::unexpected(errors::Newf("task {} status cannot be changed to completed, current status is {}",
                                        entity_->Identifier(), Status()));
  }
  Model& m = entity_->Object();
  m.Status = kStatusSuccess;
  m.CompletedOn = utils::NowRfc3339Nano();
  m.Ready = true;
  // The final payload is written before Resolve, so the resolve sees it. When Resolve fails, the
  // status success has already been written.
  if (auto s = entity_->Update(m); !s) return s;
  return entity_->Resolve();
}

errors::Status Task::Fail(const errors::Error& err) {
  if (!IsRunning()) {
    return std::unexpected(errors::Newf("task {} status cannot be changed to failed, current status is {}",
                                        entity_->Identifier(), Status()));
  }
  Model& m = entity_->Object();
  SetFailed(m, err);
  if (auto s = entity_->Update(m); !s) return s;
  // By now the failure is recorded, so the outcome of the resolve does not change the result.
  // Ready stays false, unlike after Complete.
  if (entity_->NotResolved()) (void)entity_->Resolve();
  return {};
}

errors::Status Task::Finish(const errors::Error& err) { return err ? Fail(err) : Complete(); }

errors::Status Task::Delete() {
  if (auto s = entity_->Delete(false); !s) return s;
  // Reached only after a successful delete; after a failed one the entity is kept and Delete can
  // be called again.
  entity_.reset();
  return {};
}

errors::Status Task::Reload() { return entity_->Reload(); }

errors::Result<Task> Task::NewTask(std::string_view operation, const utils::JsonMap& data) const {
  const Model& parent = Object();
  // The child takes the parent's request id, so FindRequestTasks finds it as well, but it is
  // started by the present login user, not by the parent's StartedBy.
  Model child = NewModel(parent.SolutionVendor, parent.SolutionName, parent.InstanceName, parent.RequestId,
                         operation, data, LoginUser(*entity_->Type().Client()));
  child.ParentId = entity_->Identifier();
  // Uses the parent's own type, so no type lookup is made and the child gets the same type version
  // as its parent.
  return Create(entity_->Type(), std::move(child));
}

errors::Status Task::Await() {
  auto p = progress::NewProgress();
  p.Track(std::make_shared<AwaitOperation>(*this));
  auto [results, ok] = p.Run();
  // One operation is tracked, so the first result is the one that failed.
  if (!ok) return std::unexpected(results.front().Error);
  return {};
}

void Collection::SortByStartedDate(bool descending) { SortByStartedOn<Task>(*this, descending); }

const entity::TypeSpec<Model>& EntityTypeSpec() {
  // Built on the first call and kept for the life of the program, so the schema is parsed once and
  // the returned reference stays valid.
  static const auto spec = entity::NewTypeSpec<Model>("Solution Add-On Task", "Solution Add-On task.",
                                                      "solutions_add_on_task", "halvek", kVersion,
                                                      entity::ParseLocalSchema(kSchema), {});
  return spec;
}

errors::Result<entity::Type<Model>> GetLocalType(const plr::ClientPtr& client) {
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "task");
  if (!types) return std::unexpected(types.error());
  // Dereferenced without a test: this relies on GetRemoteTypesWithOwn having returned an error
  // when the platform lacks this version.
  return *types->GetLocalVersion();
}

errors::Result<Task> NewTask(const plr::ClientPtr& client, std::string_view vendor, std::string_view name,
                             std::string_view instance, std::string_view request_id,
                             std::string_view operation, const utils::JsonMap& data) {
  auto type = GetLocalType(client);
  if (!type) return std::unexpected(type.error());
  return Create(*type, NewModel(vendor, name, instance, request_id, operation, data, LoginUser(*client)));
}

Model NewModel(std::string_view vendor, std::string_view name, std::string_view instance,
               std::string_view request_id, std::string_view operation, const utils::JsonMap& data,
               std::string_view started_by) {
  // ParentId, Error and CompletedOn stay empty and Ready stays false until NewTask, SetFailed or
  // Complete sets them. The initializers must keep the order of the struct's fields.
  return Model{.TaskId = utils::NewUuid(),
               .RequestId = std::string(request_id),
               .SolutionName = std::string(name),
               .SolutionVendor = std::string(vendor),
               .InstanceName = std::string(instance),
               .Operation = std::string(operation),
               .Status = kStatusRunning,
               .StartedBy = std::string(started_by),
               .StartedOn = utils::NowRfc3339Nano(),
               .Data = data};
}

void SetFailed(Model& m, const errors::Error& err) {
  m.Status = kStatusError;
  m.CompletedOn = utils::NowRfc3339Nano();
  m.Error = err.Detailed();
}

errors::Result<Collection> FindTasks(const plr::ClientPtr& client, const std::string& filter) {
  auto types = EntityTypeSpec().GetRemoteTypesWithOwn(client, "task");
  if (!types) return std::unexpected(types.error());
  auto found = types->FindEntities(filter);
  if (!found) return std::unexpected(found.error());
  Collection out;
  for (auto& e : *found) out.emplace_back(std::move(e));
  // DeleteAllInstanceTasks and FailAll walk the list as it is, so their oldest-first order comes
  // from this sort.
  out.SortByStartedDate(false);
  return out;
}

errors::Result<Collection> FindInstanceTasks(const plr::ClientPtr& client, std::string_view vendor,
                                             std::string_view name, std::string_view instance) {
  // All three terms must match. For acme, db and prod the filter begins
  // "entity.addonTaskSolutionName==db;" and goes on with the vendor and the instance.
  auto filter = plr::FilterAll({{"entity.addonTaskSolutionName", name},
                                {"entity.addonTaskSolutionVendor", vendor},
                                {"entity.addonTaskInstanceName", instance}});
  if (!filter) return std::unexpected(filter.error());
  return FindTasks(client, *filter);
}

errors::Result<Collection> FindRequestTasks(const plr::ClientPtr& client, std::string_view request_id) {
  auto filter = plr::FilterAll({{"entity.addonTaskRequestId", request_id}});
  if (!filter) return std::unexpected(filter.error());
  return FindTasks(client, *filter);
}

errors::Status DeleteAllInstanceTasks(const plr::ClientPtr& client, const InstanceKey& key) {
  auto found = FindInstanceTasks(client, key.Vendor, key.Solution, key.Instance);
  if (!found) return std::unexpected(found.error());
  for (auto& t : *found) {
    // Tasks deleted before a failure stay deleted; a second call searches again and goes on with
    // those that are left.
    if (auto s = t.Delete(); !s) return s;
  }
  return {};
}

errors::Status FailAllRunningInstantTasks(const plr::ClientPtr& client, const InstanceKey& key,
                                          const errors::Error& err) {
  // A repeated call leaves alone the tasks it has already failed, since they are no longer
  // running.
  return FailAll(FindInstanceTasks(client, key.Vendor, key.Solution, key.Instance), err);
}

errors::Status FailAllRunningRequestTasks(const plr::ClientPtr& client, std::string_view request_id,
                                          const errors::Error& err) {
  return FailAll(FindRequestTasks(client, request_id), err);
}

}  // namespace yub::addon::instance::task
