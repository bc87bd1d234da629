// The typed record layer: the tool's records in Pellory as runtime defined entities, seen through
// their payload type T (any type with a JSON mapping). TypeSpec<T> declares a record type,
// Type<T> is one version of it, TypeList<T> every version Pellory holds (newest first), and
// Entity<T> one record: its payload, entity tag, state, and hooks that run around every write.
//
//   auto types = addon_type.GetRemoteTypes(client);      // every version in Pellory
//   auto own = types->GetLocalVersion();                 // the tool's own, or none
//   auto rec = own->CreateEntity("halvek.addon-1.0.0", payload);
//   rec->Object().status = "READY";
//   rec->Update(rec->Object());                          // If-Match with the last tag
//
// Entities of a list read carry no tag: their first write is unconditional. An Entity is used by
// one thread at a time; hooks run on the thread that writes or reloads.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/entity/type.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/rde/entities.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/retry/retry.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::entity {

template <class T>
class Entity;
template <class T>
class Type;

// One line of a behaviour invocation log.
struct BehaviourLogEntry {
  std::string Msg;
  logging::LogLevel Level = logging::LogLevel::kInfo;
  std::map<std::string, nlohmann::json> Fields;  // every other key of the line

  // Panic or error.
  bool IsError() const;
};

class BehaviourLogEntryCollection : public std::vector<BehaviourLogEntry> {
 public:
  bool HasErrors() const;
  // The last error entry, or none.
  const BehaviourLogEntry* GetLastError() const;
  // Writes every entry in order through the process-wide logger at its level, with the logger's
  // fields and the entry's (an entry field replacing one of the same key). A relayed panic line
  // is written at panic level without raising: it is a remote record, not a fault of this run.
  void LogEntries() const;
};

// One JSON object a line; anything that does not read as such gives an empty collection.
BehaviourLogEntryCollection ParseBehaviourLog(const std::string& text);

template <class T>
struct AwaitOptions {
  std::chrono::nanoseconds Limit{0};  // 0: 120 s
  std::chrono::nanoseconds Delay{0};  // 0: 5 s
  bool Silent = false;                // no progress output
  std::string Message;                // the progress line's text
  std::function<bool(const T&)> Predicate;  // none: any state but "PRE_CREATED" ends the wait
};

namespace detail {

// What one read of an awaited entity found.
struct PollOutcome {
  bool done = false;
  std::string name;
  std::any payload;
};
using Poll = std::function<errors::Result<PollOutcome>(plr::Client&)>;

// Runs the poll as the only operation of a progress display: at once, then every delay (from
// the start of the previous read) while no more than the limit (and 24 h) has passed. The
// payload of the read that ended it, or the first read error, or "timed out while waiting for
// entity: <name of the last read>".
errors::Result<std::any> AwaitEntity(const plr::ClientPtr& client, std::chrono::nanoseconds limit,
                                     std::chrono::nanoseconds delay, bool silent,
                                     const std::string& message, Poll poll);

// Waits for a write's or deletion's task without progress output; none is no wait.
errors::Status WaitSilently(plr::Client& client, const plr::rde::OptionalTask& task);
// Resolves; sets the header's state to the answer's. See Entity::Resolve.
errors::Status Resolve(plr::Client& client, plr::rde::EntityHeader& header, const std::string& spec_name,
                       const std::string& type_id);
// Resolves a "PRE_CREATED" entity first (its outcome ignored), deletes, waits silently.
errors::Status Delete(plr::Client& client, plr::rde::EntityHeader& header, const std::string& spec_name,
                      const std::string& type_id, bool invoke_hooks);
errors::Result<plr::rde::OptionalTask> InvokeBehavior(plr::Client& client, const plr::rde::EntityHeader& header,
                                                 const std::string& spec_name,
                                                 const std::string& behavior,
                                                 const std::string& behavior_id,
                                                 const utils::JsonMap& arguments,
                                                 const std::optional<utils::JsonMap>& manifest);
// Waits for an invocation's task with an indeterminate progress line.
errors::Status WaitWithProgress(plr::Client& client, const plr::rde::OptionalTask& task);
errors::Result<BehaviourLogEntryCollection> GetBehaviorInvocationJsonLogs(
    plr::Client& client, const std::string& id, const std::string& behavior_id,
    const std::string& invocation_id);
void TraceEntity(const char* what, const std::string& spec_name, const std::string& name);

// The first entity of a list read, or none; a failed read as it is.
template <class E>
errors::Result<std::optional<E>> FirstOf(errors::Result<std::vector<E>> found) {
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<E>();
  return std::optional<E>(std::move(found->front()));
}

}  // namespace detail

// One version of a record type with payload T.
template <class T>
class Type : public TypeBase {
 public:
  explicit Type(std::shared_ptr<detail::TypeState> state) : TypeBase(std::move(state)) {}

  // Creates an entity of this version and reads it back by the id its creation task named. The
  // request is sent once: when it failed in a way that may have taken effect (a lost reply, a
  // busy or proxy status; plr::MayHaveTakenEffect), the entity is looked up by name, and one
  // that `ours` accepts (without it, any: a name of its own) is taken as the one made.
  errors::Result<Entity<T>> CreateEntity(const std::string& name, T payload,
                                         const std::function<bool(const T&)>& ours = {}) const;
  // Entities of this version matching the filter (every one when empty), without tags.
  errors::Result<std::vector<Entity<T>>> FindEntities(const std::string& filter) const;
  // An empty name lists every entity of the version.
  errors::Result<std::vector<Entity<T>>> FindEntitiesByName(const std::string& name) const;
  errors::Result<std::optional<Entity<T>>> GetEntityByName(const std::string& name) const;
  // Read by id (so with its tag), wrapped with this version whatever version it has.
  errors::Result<Entity<T>> GetEntityById(const std::string& id) const;
};

// Every version of a record type that one read of Pellory found, newest first. Not refreshed.
template <class T>
class TypeList : public std::vector<Type<T>> {
 public:
  using std::vector<Type<T>>::vector;

  // The version equal to the one this tool declares; none on an empty list. A non-empty list of
  // a record type declared without a local schema raises the fault "type %s is not owned by
  // extensibility SDK".
  std::optional<Type<T>> GetLocalVersion() const;
  std::optional<Type<T>> GetLatestVersion() const;
  std::optional<Type<T>> FindByVersion(const utils::SemVersion& version) const;
  std::optional<Type<T>> FindByIdentifier(const std::string& id) const;

  // Entities of any version matching the filter, each wrapped with its version (one that the
  // list lacks is wrapped with a version made from the entity's own type id). An empty list
  // gives an empty result without a request.
  // damaged given: a record that does not decode is set aside there instead of failing the read.
  errors::Result<std::vector<Entity<T>>> FindEntities(const std::string& filter,
                                                      std::vector<plr::rde::DamagedRecord>* damaged = nullptr) const;
  errors::Result<std::vector<Entity<T>>> FindEntitiesByName(const std::string& name) const;
  errors::Result<std::optional<Entity<T>>> FindEntityById(const std::string& id) const;
  // None is the error "entity %s does not exist" (a plain error value).
  errors::Result<Entity<T>> GetEntityById(const std::string& id) const;
  errors::Result<std::optional<Entity<T>>> GetEntityByName(const std::string& name) const;
};

// The declaration of one record type with payload T; made once per record kind.
template <class T>
class TypeSpec : public TypeSpecBase {
 public:
  explicit TypeSpec(std::shared_ptr<const detail::SpecData> spec) : TypeSpecBase(std::move(spec)) {}

  // A new, not realized Type of the tool's own version on every call (the fault of
  // EnsureLocalType without a local schema).
  Type<T> GetLocalType(plr::ClientPtr client) const {
    return Type<T>(detail::LocalType(spec_, std::move(client)));
  }
  // Every version Pellory holds, newest first.
  errors::Result<TypeList<T>> GetRemoteTypes(const plr::ClientPtr& client) const {
    auto states = detail::RemoteTypes(spec_, client);
    if (!states) return std::unexpected(states.error());
    TypeList<T> out;
    for (auto& s : *states) out.emplace_back(std::move(s));
    return out;
  }
  // The same, for a kind the tool cannot work without its own version of: a list without it is
  // "solution <what> type with version <version> does not exist".
  errors::Result<TypeList<T>> GetRemoteTypesWithOwn(const plr::ClientPtr& client, std::string_view what) const {
    auto types = GetRemoteTypes(client);
    if (!types) return std::unexpected(types.error());
    if (!types->GetLocalVersion()) {
      return std::unexpected(errors::Newf("solution {} type with version {} does not exist", what,
                                          GetVersion() ? GetVersion()->String() : std::string()));
    }
    return types;
  }
};

// See TypeSpecBase and MakeSpecData.
template <class T>
TypeSpec<T> NewTypeSpec(std::string name, std::string description, std::string nss,
                        std::string vendor, const std::string& version,
                        std::optional<nlohmann::json> local_schema,
                        std::vector<BehaviorSpec> behaviors) {
  return TypeSpec<T>(MakeSpecData(std::move(name), std::move(description), std::move(nss),
                                  std::move(vendor), version, std::move(local_schema),
                                  std::move(behaviors)));
}

// One record of the tool in Pellory.
template <class T>
class Entity {
 public:
  using Hook = std::function<errors::Status(Entity&)>;
  using TypeT = ::yub::addon::entity::Type<T>;

  Entity(std::shared_ptr<plr::rde::Entity<T>> record, TypeT type, plr::ClientPtr client)
      : rde_(std::move(record)), type_(std::move(type)), client_(std::move(client)) {}

  // The payload itself: callers change it in place before they write it.
  T& Object() { return rde_->Content; }
  const T& Object() const { return rde_->Content; }
  const std::string& Name() const { return rde_->Name; }
  const std::string& Identifier() const { return rde_->Id; }
  const std::string& State() const { return rde_->State; }
  const TypeT& Type() const { return type_; }
  const std::string& EntityTag() const { return rde_->GetEntityTag(); }
  const plr::rde::Entity<T>& Record() const { return *rde_; }
  bool Resolved() const { return rde_->State == plr::rde::kResolved; }
  bool NotResolved() const { return rde_->State == plr::rde::kPreCreated; }
  bool FailedToResolve() const { return rde_->State == plr::rde::kResolutionError; }
  // Sent with the next write.
  void UpdateName(std::string name) { rde_->Name = std::move(name); }
  void UpdateType(TypeT type) {
    rde_->EntityType = type.Identifier();
    type_ = std::move(type);
  }

  void RegisterPreUpdateHook(Hook hook) { Append(pre_, std::move(hook)); }
  void RegisterPostUpdateHook(Hook hook) { Append(post_, std::move(hook)); }
  void RegisterPreUpdateHooks(std::vector<Hook> hooks) {
    for (auto& h : hooks) Append(pre_, std::move(h));
  }
  void RegisterPostUpdateHooks(std::vector<Hook> hooks) {
    for (auto& h : hooks) Append(post_, std::move(h));
  }
  void UnregisterAllHooks() {
    pre_.clear();
    post_.clear();
  }
  // Calls the hooks in order; the first error ends the call.
  static errors::Status ExecuteHooks(const std::vector<Hook>& hooks, Entity& entity) {
    for (const auto& h : hooks) {
      if (auto s = h(entity); !s) return s;
    }
    return {};
  }

  // Reading the entity by its id succeeds: false only when Pellory answers 404; any other
  // failure is returned (an entity that cannot be read is not known to be gone).
  errors::Result<bool> Exists() const { return plr::rde::EntityExists(*client_, Identifier()); }

  // Reads the entity by id and replaces the local copy, then runs the post-update hooks; a
  // failed read changes nothing and runs no hook.
  errors::Status Reload() {
    auto fresh = plr::rde::GetEntity<T>(*client_, Identifier());
    if (!fresh) return std::unexpected(fresh.error());
    *rde_ = std::move(*fresh);
    return ExecuteHooks(post_, *this);
  }

  // Puts the payload, runs the pre-update hooks (the first failure sends nothing), writes once
  // with the tag (a concurrent change: "entity was modified by another process: <id>"), shows a
  // written "RESOLUTION_ERROR" entity as "PRE_CREATED", waits silently for the write's task and
  // runs the post-update hooks.
  errors::Status Update(T payload) {
    detail::TraceEntity("Updating", type_.SpecName(), Name());
    rde_->Content = std::move(payload);
    if (auto s = ExecuteHooks(pre_, *this); !s) return s;
    auto task = plr::rde::UpdateEntity(*client_, *rde_);
    if (!task) return std::unexpected(task.error());
    if (rde_->State == plr::rde::kResolutionError) rde_->State = plr::rde::kPreCreated;
    if (auto s = detail::WaitSilently(*client_, *task); !s) return s;
    return ExecuteHooks(post_, *this);
  }

  errors::Status UpdateIfChanged(T payload, const bool* changed) {
    if (changed == nullptr || !*changed) return {};
    return Update(std::move(payload));
  }

  // Update with the same payload and tag until one succeeds, delay apart, within limit.
  errors::Status UpdateWithRetry(const T& payload, std::chrono::nanoseconds delay,
                                 std::chrono::nanoseconds limit) {
    return Schedule(delay, limit).StartWithError([&] { return Update(payload); });
  }

  // Applies the change to the current payload and writes it; after a failed write re-reads and
  // tries again (with the fresh payload and tag) delay apart, within limit.
  errors::Status UpdateWithReload(const std::function<errors::Status(T&)>& change,
                                  std::chrono::nanoseconds delay, std::chrono::nanoseconds limit) {
    return Schedule(delay, limit).StartWithError([&]() -> errors::Status {
      if (auto s = change(rde_->Content); !s) return s;
      auto written = Update(rde_->Content);
      if (written) return written;
      if (auto reread = Reload(); !reread) return reread;
      return written;
    });
  }

  // Deletes the entity (a "PRE_CREATED" one is resolved first, that outcome ignored), asking
  // Pellory to run the type's hooks when invoke_hooks is set, and waits silently for its task.
  errors::Status Delete(bool invoke_hooks) {
    return detail::Delete(*client_, *rde_, type_.SpecName(), type_.Identifier(), invoke_hooks);
  }
  // Delete every 5 s for at most 180 s until one succeeds (a record already gone is deleted).
  errors::Status DeleteWithRetry(bool invoke_hooks) {
    return Schedule(std::chrono::seconds(5), std::chrono::seconds(180)).StartWithError([&] {
      return Delete(invoke_hooks);
    });
  }

  // "%s entity %s is already resolved" when resolved; else asks Pellory, takes the state, and
  // fails with Pellory's message (or "failed to resolve entity %s of type %s") unless RESOLVED.
  errors::Status Resolve() {
    return detail::Resolve(*client_, *rde_, type_.SpecName(), type_.Identifier());
  }
  errors::Status EnsureResolved() {
    if (!NotResolved()) return {};
    return Resolve();
  }

  // Invokes a behaviour of the entity's type version; the task Pellory names, or none.
  errors::Result<plr::rde::OptionalTask> InvokeBehavior(const std::string& behavior,
                                                        const utils::JsonMap& arguments,
                                                        const std::optional<utils::JsonMap>& manifest) {
    return detail::InvokeBehavior(*client_, *rde_, type_.SpecName(), behavior,
                                  type_.BehaviorIdentifier(behavior), arguments, manifest);
  }
  errors::Status InvokeBehaviorAndWait(const std::string& behavior, const utils::JsonMap& arguments,
                                       const std::optional<utils::JsonMap>& manifest) {
    auto task = InvokeBehavior(behavior, arguments, manifest);
    if (!task) return std::unexpected(task.error());
    return detail::WaitWithProgress(*client_, *task);
  }
  errors::Result<BehaviourLogEntryCollection> GetBehaviorInvocationJsonLogs(
      const std::string& behavior, const std::string& invocation_id) const {
    return detail::GetBehaviorInvocationJsonLogs(*client_, Identifier(),
                                                 type_.BehaviorIdentifier(behavior), invocation_id);
  }

  // Reads the entity by id until it leaves "PRE_CREATED" and the predicate (when given) holds;
  // the payload of that read. The local copy is not changed: Reload to take the new state.
  errors::Result<T> Await(const AwaitOptions<T>& options) const {
    auto predicate = options.Predicate;
    std::string id = Identifier();
    auto value = detail::AwaitEntity(
        client_, options.Limit, options.Delay, options.Silent, options.Message,
        [id, predicate](plr::Client& client) -> errors::Result<detail::PollOutcome> {
          auto read = plr::rde::GetEntity<T>(client, id);
          if (!read) return std::unexpected(read.error());
          bool done = read->State != plr::rde::kPreCreated && (!predicate || predicate(read->Content));
          return detail::PollOutcome{.done = done, .name = read->Name, .payload = std::move(read->Content)};
        });
    if (!value) return std::unexpected(value.error());
    return std::any_cast<T>(std::move(*value));
  }

 private:
  static void Append(std::vector<Hook>& list, Hook hook) {
    if (list.capacity() == 0) list.reserve(4);
    list.push_back(std::move(hook));
  }
  retry::Retry Schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds limit) const {
    return retry::New().WithDelay(delay).WithLimit(limit).WithClock(client_->RetryClock());
  }

  std::shared_ptr<plr::rde::Entity<T>> rde_;
  TypeT type_;
  plr::ClientPtr client_;
  std::vector<Hook> pre_;
  std::vector<Hook> post_;
};

// ---- Type<T>

template <class T>
errors::Result<std::vector<Entity<T>>> Type<T>::FindEntities(const std::string& filter) const {
  if (auto s = EnsureRealized(); !s) return std::unexpected(s.error());
  auto found = plr::rde::FindEntities<T>(*Client(), Vendor(), Nss(), VersionText(), filter);
  if (!found) return std::unexpected(found.error());
  std::vector<Entity<T>> out;
  out.reserve(found->size());
  for (auto& e : *found) {
    out.emplace_back(std::make_shared<plr::rde::Entity<T>>(std::move(e)), *this, Client());
  }
  return out;
}

template <class T>
errors::Result<std::vector<Entity<T>>> Type<T>::FindEntitiesByName(const std::string& name) const {
  if (name.empty()) return FindEntities("");
  auto filter = plr::Filter("name", name);
  if (!filter) return std::unexpected(filter.error());
  return FindEntities(*filter);
}

template <class T>
errors::Result<std::optional<Entity<T>>> Type<T>::GetEntityByName(const std::string& name) const {
  return detail::FirstOf(FindEntitiesByName(name));
}

template <class T>
errors::Result<Entity<T>> Type<T>::GetEntityById(const std::string& id) const {
  auto read = plr::rde::GetEntity<T>(*Client(), id);
  if (!read) return std::unexpected(read.error());
  return Entity<T>(std::make_shared<plr::rde::Entity<T>>(std::move(*read)), *this, Client());
}

template <class T>
errors::Result<Entity<T>> Type<T>::CreateEntity(const std::string& name, T payload,
                                                const std::function<bool(const T&)>& ours) const {
  detail::TraceEntity("Creating", SpecName(), name);
  if (auto s = EnsureRealized(); !s) return std::unexpected(s.error());
  plr::rde::Entity<T> record;
  record.Name = name;
  record.EntityType = Identifier();
  record.Content = std::move(payload);
  auto task = plr::rde::CreateEntity(*Client(), record);
  if (!task) {
    if (!plr::MayHaveTakenEffect(task.error())) return std::unexpected(task.error());
    // Asking again could make a second record: the one Pellory may have made is looked for.
    auto named = FindEntitiesByName(name);
    if (!named) return std::unexpected(task.error());
    for (auto& e : *named) {
      if (ours && !ours(e.Object())) continue;
      logging::WithFields({{"name", name}, {"id", e.Identifier()}, {"error", task.error().Plain()}})
          .Debug("The record was made though its creation failed");
      return std::move(e);
    }
    return std::unexpected(task.error());
  }
  // Read back by the id the creation task named, so that an older entity of the same name
  // cannot come back instead.
  auto filter = plr::Filter("id", record.Id);
  if (!filter) return std::unexpected(filter.error());
  auto found = FindEntities(*filter);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    return std::unexpected(errors::Newf("failed to create {} entity {}", SpecName(), name));
  }
  return std::move(found->front());
}

// ---- TypeList<T>

template <class T>
std::optional<Type<T>> TypeList<T>::GetLocalVersion() const {
  if (this->empty()) return std::nullopt;
  const auto& spec = *this->front().state()->spec;
  if (!spec.local_schema) detail::RaiseNotOwned(spec.name);
  return FindByVersion(*spec.version);
}

template <class T>
std::optional<Type<T>> TypeList<T>::GetLatestVersion() const {
  if (this->empty()) return std::nullopt;
  return this->front();
}

template <class T>
std::optional<Type<T>> TypeList<T>::FindByVersion(const utils::SemVersion& version) const {
  for (const auto& t : *this) {
    if (t.Version() == version) return t;
  }
  return std::nullopt;
}

template <class T>
std::optional<Type<T>> TypeList<T>::FindByIdentifier(const std::string& id) const {
  for (const auto& t : *this) {
    if (t.Identifier() == id) return t;
  }
  return std::nullopt;
}

template <class T>
errors::Result<std::vector<Entity<T>>> TypeList<T>::FindEntities(const std::string& filter,
                                                                 std::vector<plr::rde::DamagedRecord>* damaged) const {
  if (this->empty()) return std::vector<Entity<T>>();
  const Type<T>& first = this->front();
  auto found = plr::rde::FindEntities<T>(*first.Client(), first.Vendor(), first.Nss(), "", filter, damaged);
  if (!found) return std::unexpected(found.error());
  std::vector<Entity<T>> out;
  out.reserve(found->size());
  for (auto& e : *found) {
    auto type = FindByIdentifier(e.EntityType);
    if (!type) type = Type<T>(detail::TypeFromIdentifier(e.EntityType, first.state()->spec, first.Client()));
    out.emplace_back(std::make_shared<plr::rde::Entity<T>>(std::move(e)), std::move(*type), first.Client());
  }
  return out;
}

template <class T>
errors::Result<std::vector<Entity<T>>> TypeList<T>::FindEntitiesByName(const std::string& name) const {
  if (name.empty()) return FindEntities("");
  auto filter = plr::Filter("name", name);
  if (!filter) return std::unexpected(filter.error());
  return FindEntities(*filter);
}

template <class T>
errors::Result<std::optional<Entity<T>>> TypeList<T>::FindEntityById(const std::string& id) const {
  auto filter = plr::Filter("id", id);
  if (!filter) return std::unexpected(filter.error());
  return detail::FirstOf(FindEntities(*filter));
}

template <class T>
errors::Result<Entity<T>> TypeList<T>::GetEntityById(const std::string& id) const {
  auto found = FindEntityById(id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(errors::Foreign("entity " + id + " does not exist"));
  return std::move(**found);
}

template <class T>
errors::Result<std::optional<Entity<T>>> TypeList<T>::GetEntityByName(const std::string& name) const {
  return detail::FirstOf(FindEntitiesByName(name));
}

}  // namespace yub::addon::entity
