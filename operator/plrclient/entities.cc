// Defined entities, their interfaces, types, behaviors and access control, tasks and
// organisations.
#include <fmt/format.h>

#include "common/goduration/goduration.h"
#include "operator/plrclient/internal.h"

namespace yub::op::plrclient {

namespace {

// Builds the request paths and bodies for the entity, interface, type, behavior, grant, task and
// organisation calls and hands them to the helpers of internal.h, which send them through the
// Session and turn the answer into a record, a list or a bare status. Work that the server runs as
// a task starts with Internal::PostForTask, which gives a task id. GetTask then reads that task,
// once to learn a new entity's id, or again and again in waitForTaskSuccess until it ends.
// Failures travel as error values, so a later step runs only when the one before it succeeded.
constexpr std::string_view kEntities = "/cloudapi/1.0.0/entities/";

}  // namespace

namespace {

// POST to the type's path, then the task's owner: the new entity.
Result<std::string> CreateEntity(Session& s, const Context& ctx, const std::string& typ,
                                 const DefinedEntity& de, const plrclient::Query* query) {
  Body body = MakeBody(de);
  // The entity is not taken from the answer to this POST: PostForTask gives only the id of the
  // task named in the Location header, and the new id has to be fetched through that task.
  auto task_id = Internal::PostForTask(s, ctx, "/cloudapi/1.0.0/entityTypes/" + Seg(typ), &body, query);
  if (!task_id) return base::Fail(task_id.error());
  // The task is read once and not waited for, so the entity's id can be returned while the task is
  // still running.
  auto task = s.GetTask(ctx, *task_id);
  if (!task) return base::Fail(task.error());
  // A missing owner and an owner with an empty id both fail, so a successful result is never an
  // empty id.
  if (!task->owner || task->owner->id.empty()) {
    return base::Fail(base::Errorf("task {} names no entity", *task_id));
  }
  return task->owner->id;
}

}  // namespace

Result<std::string> Session::CreateDefinedEntity(const Context& ctx, const std::string& typ,
                                                 const DefinedEntity& de) {
  return CreateEntity(*this, ctx, typ, de, nullptr);
}

Result<std::string> Session::CreateDefinedEntityEx(const Context& ctx, const std::string& typ,
                                                   const DefinedEntity& de, bool resolveEntity,
                                                   bool invokeHooks) {
  // Both flags are sent in either state, false as the text "false", so the server's defaults never
  // decide. The type is written plrclient::Query because inside a member function the bare name
  // finds the method Session::Query.
  plrclient::Query query{{"resolveEntity", {resolveEntity ? "true" : "false"}},
                         {"invokeHooks", {invokeHooks ? "true" : "false"}}};
  return CreateEntity(*this, ctx, typ, de, &query);
}

Result<DefinedEntity> Session::GetDefinedEntity(const Context& ctx, const std::string& id) {
  return GetInto<DefinedEntity>(*this, ctx, "GET", std::string(kEntities) + Seg(id));
}

Result<std::vector<DefinedEntity>> Session::ListDefinedEntities(const Context& ctx,
                                                                const std::string& typOrIf,
                                                                const Filters& filters) {
  // Splits at each colon and keeps empty pieces, so the count below reflects the colons: five of
  // them give six parts, and an empty string gives one empty part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto at = typOrIf.find(':', start);
    parts.push_back(typOrIf.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() != 6) {
    return base::Fail(base::Errorf("invalid type or interface format: {}", typOrIf));
  }
  // Part 2 with an "s" added picks the collection: "urn:x:type:a:b:1.0.0" becomes
  // /cloudapi/1.0.0/entities/types/a/b/1.0.0, and "interface" in that place gives interfaces.
  // Parts 0 and 1 are neither checked nor used.
  std::string path = fmt::format("/cloudapi/1.0.0/entities/{}s/{}/{}/{}", Seg(parts[2]), Seg(parts[3]),
                                 Seg(parts[4]), Seg(parts[5]));
  return ListInto<DefinedEntity>(*this, ctx, path, filters);
}

Result<DefinedEntity> Session::UpdateDefinedEntity(const Context& ctx, const DefinedEntity& de) {
  // An entity whose body could not be read is never written back.
  if (de.Entity.get().is_discarded()) {
    // Such entities come from ListDefinedEntities, which keeps a record that nested too deep in
    // its place but with a discarded body. Writing it would replace the stored contents with
    // something that was never read.
    return base::Fail(base::Errorf("defined entity {}: its body could not be read, so it is not written", de.ID));
  }
  // MakeBody also copies the entity's ETag into the body, so pass the record as it was read, with
  // its changes, rather than a fresh one that has lost its tag.
  Body body = MakeBody(de);
  return GetInto<DefinedEntity>(*this, ctx, "PUT", std::string(kEntities) + Seg(de.ID), &body);
}

Result<DefinedEntity> Session::ResolveDefinedEntity(const Context& ctx, const std::string& id) {
  return GetInto<DefinedEntity>(*this, ctx, "POST", std::string(kEntities) + Seg(id) + "/resolve");
}

Status Session::DeleteDefinedEntity(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", std::string(kEntities) + Seg(id));
}

Status Session::CreateDefinedEntityInterface(const Context& ctx,
                                             const DefinedEntityInterface& obj) {
  Body body = MakeBody(obj);
  // Only the status comes back: an answer body is not decoded, so a caller that wants the stored
  // record has to read it separately.
  return StatusOnly(*this, ctx, "POST", "/cloudapi/1.0.0/interfaces", &body);
}

// Despite the plural name this reads the one interface with the given id.
Result<DefinedEntityInterface> Session::GetDefinedEntityInterfaces(const Context& ctx,
                                                                   const std::string& id) {
  return GetInto<DefinedEntityInterface>(*this, ctx, "GET", "/cloudapi/1.0.0/interfaces/" + Seg(id));
}

Result<std::vector<DefinedEntityInterface>> Session::ListDefinedEntityInterfaces(
    const Context& ctx, const Filters& filters) {
  return ListInto<DefinedEntityInterface>(*this, ctx, "/cloudapi/1.0.0/interfaces", filters);
}

Result<DefinedEntityInterface> Session::UpdateDefinedEntityInterface(
    const Context& ctx, const std::string& id, const DefinedEntityInterface& obj) {
  // The path is built from the id argument, not from the record, so the two have to name the same
  // interface.
  Body body = MakeBody(obj);
  return GetInto<DefinedEntityInterface>(*this, ctx, "PUT", "/cloudapi/1.0.0/interfaces/" + Seg(id),
                                         &body);
}

Status Session::DeleteDefinedEntityInterface(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", "/cloudapi/1.0.0/interfaces/" + Seg(id));
}

Status Session::CreateDefinedEntityType(const Context& ctx, const DefinedEntityType& obj) {
  Body body = MakeBody(obj);
  return StatusOnly(*this, ctx, "POST", "/cloudapi/1.0.0/entityTypes", &body);
}

Result<DefinedEntityType> Session::GetDefinedEntityType(const Context& ctx, const std::string& id) {
  return GetInto<DefinedEntityType>(*this, ctx, "GET", "/cloudapi/1.0.0/entityTypes/" + Seg(id));
}

Result<std::vector<DefinedEntityType>> Session::ListDefinedEntityTypes(const Context& ctx,
                                                                       const Filters& filters) {
  return ListInto<DefinedEntityType>(*this, ctx, "/cloudapi/1.0.0/entityTypes", filters);
}

Result<DefinedEntityType> Session::UpdateDefinedEntityType(const Context& ctx,
                                                           const std::string& id,
                                                           const DefinedEntityType& obj) {
  Body body = MakeBody(obj);
  return GetInto<DefinedEntityType>(*this, ctx, "PUT", "/cloudapi/1.0.0/entityTypes/" + Seg(id), &body);
}

Status Session::DeleteDefinedEntityType(const Context& ctx, const std::string& id) {
  return StatusOnly(*this, ctx, "DELETE", "/cloudapi/1.0.0/entityTypes/" + Seg(id));
}

Result<JsonValue> Session::SetInterfaceBehavior(const Context& ctx, const std::string& id,
                                                const std::vector<Behavior>& behaviors) {
  // ValuesBody wraps the whole list as {"values": [...]}, and an empty list is still sent, as
  // {"values": []}.
  Body body = ValuesBody(behaviors);
  return GetInto<JsonValue>(*this, ctx, "PUT", "/cloudapi/1.0.0/interfaces/" + Seg(id) + "/behaviors",
                            &body);
}

Result<JsonValue> Session::SetEntityTypeBehaviorACL(
    const Context& ctx, const std::string& id, const std::vector<BehaviorAccessGrant>& behaviorACL) {
  Body body = ValuesBody(behaviorACL);
  return GetInto<JsonValue>(*this, ctx, "PUT",
                            "/cloudapi/1.0.0/entityTypes/" + Seg(id) + "/behaviorAccessControls", &body);
}

// Starts the behavior, waits for its task and returns the task's result, which is empty when a
// successful task carries none. The interval must be positive: waitForTaskSuccess refuses any
// other value, and by then the invocation has already been posted.
Result<std::optional<TaskResult>> Session::InvokeDefinedEntityBehavior(
    const Context& ctx, const std::string& entityId, const std::string& behaviorId,
    Duration interval, Duration timeout) {
  auto task_id = Internal::PostForTask(
      *this, ctx,
      fmt::format("/cloudapi/1.0.0/entities/{}/behaviors/{}/invocations", Seg(entityId), Seg(behaviorId)),
      nullptr, nullptr);
  if (!task_id) return base::Fail(task_id.error());
  if (auto st = waitForTaskSuccess(ctx, *task_id, interval, timeout); !st) {
    return base::Fail(st.error());
  }
  // The wait reports only success or failure, so the task is read once more to get at its result.
  // This read uses the caller's context and is not held to the timeout.
  auto task = GetTask(ctx, *task_id);
  if (!task) return base::Fail(task.error());
  return task->result;
}

Result<AccessControl> Session::CreateEntityAccessControlGrant(const Context& ctx,
                                                              const std::string& id,
                                                              const std::string& gt,
                                                              const std::string& accessId,
                                                              const std::string& memId) {
  AccessControl grant;
  grant.grantType = gt;
  grant.accessLevelId = accessId;
  grant.memberId = memId;
  Body body = MakeBody(grant);
  return GetInto<AccessControl>(*this, ctx, "POST", std::string(kEntities) + Seg(id) + "/accessControls",
                                &body);
}

Status Session::DeleteEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                               const std::string& aclId) {
  return StatusOnly(*this, ctx, "DELETE",
                    std::string(kEntities) + id + "/accessControls/" + Seg(aclId));
}

Result<std::vector<AccessControl>> Session::GetEntityAccessControlGrants(const Context& ctx,
                                                                         const std::string& id) {
  return ListInto<AccessControl>(*this, ctx, std::string(kEntities) + Seg(id) + "/accessControls", {});
}

Result<Task> Session::GetTask(const Context& ctx, const std::string& id) {
  // URNToUUID is applied because this path is under /api; the /cloudapi paths take ids in the form
  // they were given.
  return GetInto<Task>(*this, ctx, "GET", "/api/task/" + Seg(URNToUUID(id)));
}

// Polls the task until it succeeds, fails or runs out of time. The first read happens at once, so
// a task that has already finished costs no waiting.
Status Session::waitForTaskSuccess(const Context& ctx, const std::string& id, Duration interval,
                                   Duration timeout) {
  auto [wait, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout));
  // Holds cancel for the whole function, so the timed context is released on whichever return is
  // taken.
  base::CancelOnExit release(cancel);
  auto period = std::chrono::duration_cast<base::Clock::duration>(interval);
  // A zero or negative period would never move next_tick past the present, and the catch-up loop
  // below would not end.
  if (period <= base::Clock::duration::zero()) {
    return base::Fail(base::Errorf("task {}: non-positive poll interval", id));
  }
  auto next_tick = base::Clock::now() + period;
  std::string last;
  for (;;) {
    // Reads use the timed context, so the deadline covers them as well as the pauses. One failed
    // read ends the wait; it is not retried.
    auto task = GetTask(wait, id);
    if (!task) return base::Fail(task.error());
    last = task->status;
    if (last == "success") return {};
    // These three are the final failures, matched by exact spelling. Any other status counts as
    // still running and is polled until the time is up.
    if (last == "error" || last == "aborted" || last == "canceled") {
      // The task's own error record is preferred, as it says what went wrong; without one the
      // message can give only the status.
      if (task->error) return base::Fail(MakeTaskFailure(*task->error));
      return base::Fail(base::Errorf("task {} does not succeed, current status: {}", id, last));
    }
    // A ticker: ticks keep their period whatever a read takes; one that passed during the
    // read is taken at once, further ones are dropped.
    auto now = base::Clock::now();
    // If the tick is still ahead, sleep until it; if it has passed, only ask whether the context
    // is done. Either way true means that the wait is over.
    if (next_tick > now ? wait.WaitFor(next_tick - now) : wait.Done()) break;
    next_tick += period;
    // With a period of 1 s and a first read lasting 2.5 s, the tick due at 1 s is taken at 2.5 s.
    // next_tick goes to 2 s, which has passed too, and then to 3 s, so the next pause is 0.5 s.
    for (now = base::Clock::now(); next_tick <= now;) next_tick += period;
  }
  // At least one read has succeeded by this point, so last holds the status that the task most
  // recently reported.
  return base::Fail(base::Errorf("task {} does not succeed in {}, current status: {}", id,
                                 goduration::Format(timeout), last));
}

Result<std::vector<plrclient::Org>> Session::ListOrgs(const Context& ctx, const Filters& filters) {
  return ListInto<plrclient::Org>(*this, ctx, "/cloudapi/1.0.0/orgs", filters);
}

Result<std::string> Session::GetDorvikID(const Context& ctx) {
  auto resp = doRequest(ctx, "GET", "/cloudapi/1.0.0/sessions/current", nullptr, nullptr);
  if (!resp) return base::Fail(resp.error());
  // The wanted value is in a header, so the body is not decoded; handleStatus still turns a
  // non-2xx answer into an error and reports it to the session.
  if (auto st = Internal::handleStatus(*this, *resp); !st) return base::Fail(st.error());
  // A missing header is not an error here: the caller gets an empty string and has to check for
  // it.
  return resp->Header("X-HALVEK-NEBRIX-DORVIK-ID").value_or("");
}

}  // namespace yub::op::plrclient
