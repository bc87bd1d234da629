/*
 * Holds the state of one command on one solution instance and moves that instance through its life
 * cycle. A run first takes its operation, then loads or realizes the solution record, then the
 * instance types and the instance with its siblings and requests; after that an operation can be
 * created or started, given a request, and completed. Steps return small tokens that later steps
 * take as arguments, which keeps this order. instance_ points into instance_entity_ and request_
 * into requests_, so replacing either owner means setting its pointer again. Writes to the
 * instance record end in refreshFromInstance, which restores what a stored payload does not carry.
 */
#include "addon-tool/cmd/instance/context.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/instance/request_inputs.h"
#include "addon-tool/cmd/registration/registration.h"
#include "addon-tool/crypto/cipher.h"
#include "addon-tool/instance/resource_store.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance {

namespace inst = yub::addon::instance;

namespace {

// Anything but an object, null included, gives an empty map instead of an error.
utils::JsonMap ToMap(const nlohmann::json& object) {
  utils::JsonMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) out[key] = value;
  return out;
}

bootstrap::Context Bootstrap(const plr::ClientPtr& client, solution::SolutionFolder* folder) {
  return bootstrap::Context{.Client = client, .InvalidateAccessToken = true, .Folder = folder};
}

}  // namespace

// The folder's manifest is the first one in use, so SolutionIdentifier can name the add-on before
// any record is read. Loading or realizing the solution may replace it.
Context::Context(RunInputs in) : in_(std::move(in)) { manifest_ = in_.LocalManifest; }

Context::~Context() { unregisterInstance(); }

// All conditions must hold: the session belongs to the service account and the manifest carries
// both the name and the vendor. Without a manifest the answer is no.
bool Context::IsAgentAddon() const {
  return In().IsSolutionsServiceAccount && manifest_ && manifest_->Name == "solutions-agent" &&
         manifest_->Vendor == "halvek";
}

void Context::TakeOperation(std::string instance_name, std::string encryption_key, nlohmann::json inputs,
                            std::optional<ExecutionContext> execution) {
  instance_name_ = std::move(instance_name);
  encryption_key_ = std::move(encryption_key);
  // Null or any other non-object becomes an empty object, because DropInput erases by key and
  // nlohmann::json allows that only on objects.
  inputs_ = inputs.is_object() ? std::move(inputs) : nlohmann::json::object();
  execution_ = std::move(execution);
}

// The value is taken as it is, without the check of TakeOperation, so callers must pass an object.
void Context::TakeInputs(nlohmann::json inputs) { inputs_ = std::move(inputs); }

void Context::DropInput(const std::string& name) { inputs_.erase(name); }

// Needs a manifest, since both vendor and add-on name come from it. After LoadSolutionByName has
// found a record, that is the record's manifest and no longer the folder's.
inst::InstanceKey Context::Key() const { return {manifest_->Vendor, manifest_->Name, instance_name_}; }

// Vendor "acme", name "db" and version "1.2.0" give "acme.db-1.2.0", the name under which
// LoadSolution looks for the record.
std::string Context::SolutionIdentifier() const {
  if (!manifest_) return "";
  return fmt::format("{}.{}-{}", manifest_->Vendor, manifest_->Name, manifest_->Version);
}

// An owner named by the execution wins over the user of the session, so a run made for somebody
// else is recorded under that person. An empty owner counts as not given.
errors::Result<std::string> Context::Owner() const {
  if (execution_ && !execution_->Owner.empty()) return execution_->Owner;
  auto session = In().Client->CurrentSessionOrFail();
  if (!session) return std::unexpected(session.error());
  return session->User().Name;
}

// The remote types are read after the type has been realized, so the list used for searching and
// creating instances reflects that step.
errors::Result<TypesRealized> Context::RealizeInstanceTypes(const SolutionLoaded&) {
  auto ctx = Bootstrap(In().Client, In().Folder);
  auto realized = bootstrap::realizeEntityType(ctx, inst::EntityTypeSpec());
  if (!realized) return std::unexpected(realized.error());
  auto types = inst::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  instance_types_ = std::move(*types);
  return TypesRealized();
}

errors::Result<SolutionLoaded> Context::RealizeSolution(const std::string& iso_path) {
  auto realized = cmd::registration::RealizeSolution(*In().Folder, In().Usage, In().Client, iso_path);
  if (!realized) return std::unexpected(realized.error());
  solution_types_ = std::move(realized->Types);
  solution_entity_ = std::move(realized->Entity);
  // The old solution is cleared first, so a result without an entity does not leave the previous
  // one behind. The manifest is different: it is kept when the result brings none.
  solution_.reset();
  if (solution_entity_) solution_ = solution_entity_->Object();
  if (realized->Manifest) manifest_ = std::move(realized->Manifest);
  organization_ = std::move(realized->Organization);
  organization_entity_ = std::move(realized->OrganizationEntity);
  return SolutionLoaded();
}

errors::Result<SolutionLoaded> Context::LoadSolution() { return LoadSolutionByName(SolutionIdentifier()); }

// A missing record is not an error. The token is returned with solution_entity_ empty, and it is
// for later steps such as LoadInstanceOfSolution to decide what that means. Both solution members
// are cleared before the search, so a failed or empty search leaves no stale record.
errors::Result<SolutionLoaded> Context::LoadSolutionByName(const std::string& name) {
  auto ctx = Bootstrap(In().Client, In().Folder);
  if (auto s = ctx.RealizeSolution(); !s) return std::unexpected(s.error());
  auto types = solution::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  solution_types_ = std::move(*types);
  solution_entity_.reset();
  solution_.reset();
  if (solution_types_.empty()) return SolutionLoaded();
  logging::WithFields({{"name", name}}).Trace("Looking for Solution Add-On");
  auto found = solution_types_.FindEntitiesByName(name);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    logging::WithFields({{"name", name}}).Debug("Solution Add-On does not exist");
    return SolutionLoaded();
  }
  solution_entity_.emplace(std::move(found->front()));
  solution_ = solution_entity_->Object();
  // From here on the stored manifest rules, so keys, inputs and policies follow the add-on as it
  // was registered, even if the folder holds something else.
  manifest_ = std::make_shared<const solution::Manifest>(solution_->Manifest);
  logging::WithFields({{"name", name}, {"status", solution_->Status}}).Debug("Found existing Solution Add-On");
  return SolutionLoaded();
}

// Takes the whole result and passes its error on, so a caller can nest the solution load directly
// in this call.
errors::Result<InstanceLoaded> Context::LoadInstanceAfter(const errors::Result<SolutionLoaded>& solution,
                                                          bool only_of_solution) {
  if (!solution) return std::unexpected(solution.error());
  auto types = RealizeInstanceTypes(*solution);
  if (!types) return std::unexpected(types.error());
  return only_of_solution ? LoadInstanceOfSolution(*types) : LoadInstance(*types);
}

// Without a solution record no instance is searched for. In a fresh context the instance then
// stays null, which the cancel command reports as an instance that does not exist.
errors::Result<InstanceLoaded> Context::LoadInstanceOfSolution(const TypesRealized& types) {
  if (!solution_entity_) return InstanceLoaded();
  return LoadInstance(types);
}

errors::Result<InstanceLoaded> Context::LoadInstance(const TypesRealized&) {
  logging::WithFields({{"name", instance_name_}, {"solution", manifest_->Name}, {"vendor", manifest_->Vendor}})
      .Trace("Looking for Solution Add-On Instance");
  // The previous instance is let go before the search. siblings_ is only appended to below, so a
  // repeated load counts on it having been emptied by now.
  unregisterInstance();
  // A damaged record of another instance does not stop this one's commands.
  std::vector<plr::rde::DamagedRecord> unread;
  auto records = inst::GetSolutionInstances(instance_types_, manifest_->Vendor, manifest_->Name, &unread);
  if (!records) return std::unexpected(records.error());
  damaged_siblings_.clear();
  for (const auto& d : unread) {
    inst::DamagedInstance damaged = inst::DescribeDamaged(d);
    // Damage to the instance that was asked for must be an error: taken as missing, its name could
    // be used for a second instance. Damaged records of other names are only logged and kept for
    // the check in CreateInstance.
    if (damaged.Name == instance_name_) {
      return std::unexpected(errors::Newf("instance '{}' has a damaged record {} ({}): it is left as it is",
                                          instance_name_, damaged.Id, damaged.Reason));
    }
    logging::WithFields({{"id", damaged.Id}, {"reason", damaged.Reason}}).Warnf("Instance record '{}' is damaged", damaged.Name);
    damaged_siblings_.push_back(std::move(damaged));
  }
  std::optional<inst::InstanceEntity> bound;
  for (auto& r : *records) {
    // The first record with the name is bound. A further one with the same name goes among the
    // siblings, as do all other instances of the add-on.
    if (!bound && r.Object().Name == instance_name_) {
      bound.emplace(std::move(r));
    } else {
      siblings_.push_back(std::move(r));
    }
  }
  if (bound) {
    const std::string solution_name = solution_entity_ ? solution_entity_->Name() : SolutionIdentifier();
    logging::WithFields({{"id", inst::GetEntityName(solution_name, instance_name_)},
                         {"status", bound->Object().Status}})
        .Debug("Found existing Solution Add-On Instance");
    if (auto s = bindInstance(std::move(*bound)); !s) return std::unexpected(s.error());
    auto requests = inst::request::FindRequests(In().Client, Key());
    if (!requests) return std::unexpected(requests.error());
    // The identifier of this run's own request is copied before requests_ is replaced, since
    // request_ points into that list. It is empty when the current request was not made by this
    // run.
    const std::string own_request = request_ownership_ && request_ != nullptr ? request_->Identifier() : "";
    requests_ = std::move(*requests);
    request_ = requests_.empty() ? nullptr : &requests_.back();
    // For the service account a pending instance is not its own yet; in all other cases this run
    // owns it. The value is set before settling and worked out again at the end, which also covers
    // the branch without an instance, where it becomes true.
    instance_ownership_ =
        !(In().IsSolutionsServiceAccount && instance_ != nullptr && instance_->Status == solution::kStatusPending);
    // A run that died after the instance's end was written left its request running: settled
    // here, every command of the instance sees it ended.
    if (auto s = settleDeadRequests(own_request); !s) return std::unexpected(s.error());
  } else {
    logging::WithFields({{"name", instance_name_}, {"solution", manifest_->Name}, {"vendor", manifest_->Vendor}})
        .Debug("Solution Add-On Instance does not exist");
  }
  instance_ownership_ =
      !(In().IsSolutionsServiceAccount && instance_ != nullptr && instance_->Status == solution::kStatusPending);
  return InstanceLoaded();
}

// The entity is stored first because instance_ and the property bag refer to the payload inside
// it. Clearing the prototype and passing bound makes refreshFromInstance look the prototype up
// anew. If that step fails, for example on a wrong key, the error is returned with the instance
// already bound.
errors::Status Context::bindInstance(inst::InstanceEntity entity) {
  instance_entity_.emplace(std::move(entity));
  instance_ = &instance_entity_->Object();
  properties_ = inst::NewPropertyBag(instance_->Properties);
  if (!encryption_key_.empty()) properties_ = properties_->WithEncryption(Cipher());
  prototype_ = nullptr;
  return refreshFromInstance(/*bound=*/true);
}

// Writes the payload as it stands in memory, so callers change *Instance() first and then save.
// The refresh afterwards puts the key back and checks it again.
errors::Status Context::SaveInstance() {
  if (!instance_entity_) return std::unexpected(errors::Newf("instance {} is not loaded", instance_name_));
  if (auto s = instance_entity_->Update(*instance_); !s) return s;
  return refreshFromInstance();
}

errors::Status Context::ReloadInstance() {
  if (!instance_entity_) return std::unexpected(errors::Newf("instance {} is not loaded", instance_name_));
  if (auto s = instance_entity_->Reload(); !s) return s;
  return refreshFromInstance();
}

// The change must work on the record it is handed and not on instance_, because it is applied to a
// payload that has been read again. The key is set first so that the change can rely on it.
errors::Status Context::updateInstanceWithReload(const std::function<errors::Status(inst::Instance&)>& change) {
  // A re-read payload lacks the key until it is put back.
  auto keyed = [&](inst::Instance& record) -> errors::Status {
    record.EncryptionKey = encryption_key_;
    return change(record);
  };
  if (auto s = instance_entity_->UpdateWithReload(keyed, std::chrono::seconds(1), std::chrono::seconds(30)); !s)
    return s;
  return refreshFromInstance();
}

const inst::CipherPtr& Context::Cipher() {
  // One cipher serves as long as the key stays the same, so the repeated key checks do not build a
  // new one each time. A changed key replaces it on the next use.
  if (!cipher_ || cipher_key_ != encryption_key_) {
    cipher_ = crypto::NewCipher(encryption_key_);
    cipher_key_ = encryption_key_;
  }
  return cipher_;
}

errors::Status Context::refreshFromInstance(bool bound) {
  // The record keeps its payload in place, and the bags over its properties with it.
  instance_->EncryptionKey = encryption_key_;
  // Without a key the check is skipped and the instance can still be loaded, with its properties
  // left without a cipher. With one, every bind, save and reload fails here if the stored key
  // check does not fit.
  if (!encryption_key_.empty() && !inst::NewPropertyBag(instance_->Properties)->WithEncryption(Cipher())->ValidateEncryption()) {
    // Both a wrong key and a damaged cipher text fail the check; where the values show which, say so.
    if (inst::KeyCheckShowsDamage(instance_->Properties, Cipher()))
      return std::unexpected(errors::Newf("instance '{}' has damaged stored values: its key check cannot be read", instance_->Name));
    return std::unexpected(errors::Newf(
        "instance '{}' has invalid encryption key (the key is wrong or the stored values are damaged)", instance_->Name));
  }
  // A write keeps the prototype unless it names another one (the upgrade's commit).
  if (!bound && instance_->Prototype == prototype_id_) return {};
  auto prototype = findPrototype();
  if (!prototype) return std::unexpected(prototype.error());
  prototype_ = *prototype;
  // The identifier is remembered only after the lookup has succeeded, so when a new prototype
  // cannot be found the next write searches for it again.
  prototype_id_ = instance_->Prototype;
  return {};
}

// Clears instance_ and the property bag along with the entity, since they refer to its payload.
// The requests are not touched, so a run can still end its own request after the instance has been
// deleted.
void Context::dropInstance(bool keep_siblings) {
  // Hooks others hung on the record (the upgrade's) go with it.
  if (instance_entity_) instance_entity_->UnregisterAllHooks();
  instance_entity_.reset();
  instance_ = nullptr;
  properties_.reset();
  if (!keep_siblings) siblings_.clear();
}

// The pointer returned leads into solution_cache_ and is kept by others, such as prototype_, so
// entries must stay in place for the life of the Context. Only records that were found are cached;
// a missing one is asked for again.
errors::Result<const solution::Solution*> Context::FindSolutionById(const std::string& id) {
  if (auto it = solution_cache_.find(id); it != solution_cache_.end()) return &it->second;
  auto found = solution_types_.FindEntityById(id);
  if (!found) return std::unexpected(found.error());
  // An instance whose add-on record is gone cannot be worked on.
  if (!*found) return std::unexpected(errors::Newf("solution {} does not exist", id));
  return &solution_cache_.emplace(id, (*found)->Object()).first->second;
}

// Tries four sources in order: the cache by identifier, Pellory by identifier, the name built from
// the instance's vendor, add-on and version, and last the folder's manifest. The last one counts
// only when prototype_from_folder_ is set.
errors::Result<const solution::Solution*> Context::findPrototype() {
  if (auto it = solution_cache_.find(instance_->Prototype); it != solution_cache_.end()) return &it->second;
  auto by_id = solution_types_.FindEntityById(instance_->Prototype);
  if (!by_id) return std::unexpected(by_id.error());
  if (*by_id) return &solution_cache_.emplace(instance_->Prototype, (*by_id)->Object()).first->second;
  // The record was lost, or made again (by create solution) under another id: the instance's
  // own add-on version names it.
  const std::string made_from =
      fmt::format("{}.{}-{}", instance_->SolutionVendor, instance_->SolutionName, instance_->SolutionVersion);
  // The prefix keeps names and identifiers apart in the one cache: version 1.2.0 of "db" from
  // "acme" is stored as "name:acme.db-1.2.0". The instance's outdated identifier gets no entry of
  // its own.
  const std::string key = "name:" + made_from;
  if (auto it = solution_cache_.find(key); it != solution_cache_.end()) return &it->second;
  auto by_name = solution_types_.FindEntitiesByName(made_from);
  if (!by_name) return std::unexpected(by_name.error());
  if (!by_name->empty()) {
    logging::WithFields({{"name", made_from}, {"id", by_name->front().Identifier()}})
        .Debug("Found the instance's Solution Add-On by name");
    return &solution_cache_.emplace(key, by_name->front().Object()).first->second;
  }
  const auto& local = In().LocalManifest;
  // Vendor, name and version must all match. A folder holding 1.3.0 does not stand in for an
  // instance made from 1.2.0, whose elements may differ.
  if (prototype_from_folder_ && local && local->Vendor == instance_->SolutionVendor &&
      local->Name == instance_->SolutionName && local->Version == instance_->SolutionVersion) {
    logging::WithFields({{"name", made_from}}).Debug("Solution Add-On record is gone: using the folder's manifest");
    solution::Solution from_folder;
    from_folder.Status = solution::kStatusReady;
    from_folder.Manifest = *local;
    return &solution_cache_.emplace(key, std::move(from_folder)).first->second;
  }
  // The longer message is given only where the folder could have helped, because only then does
  // running the command in the right folder change the result.
  if (prototype_from_folder_) {
    return std::unexpected(errors::Newf(
        "solution {} does not exist: instance '{}' (made from {}) is left with its elements and records; run the "
        "command in the solution folder of {}",
        instance_->Prototype, instance_->Name, made_from, made_from));
  }
  return std::unexpected(errors::Newf("solution {} does not exist", instance_->Prototype));
}

errors::Status Context::LoadSolutionsOrganization() {
  auto ctx = Bootstrap(In().Client, In().Folder);
  if (auto s = ctx.EntitleSolutionOrganization(); !s) return s;
  auto types = solution::org::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  if (types->empty()) return {};
  auto records = types->front().FindEntities("");
  if (!records) return std::unexpected(records.error());
  // Having no organization is a normal outcome: both members are cleared and the call succeeds,
  // and BuildElementContext then passes null pointers for them. If there are several records, the
  // first is used.
  if (records->empty()) {
    organization_.reset();
    organization_entity_.reset();
    logging::Debug("Solutions Organization does not exist");
    return {};
  }
  organization_entity_.emplace(std::move(records->front()));
  organization_ = organization_entity_->Object();
  logging::WithFields({{"id", organization_entity_->Identifier()}, {"name", organization_->Name}})
      .Debug("Found Solutions Organization");
  return {};
}

// Much of the result is pointers into this Context, such as the instance, its entity and the
// organization. It must not outlive the Context and has to be built again after the instance is
// loaded anew or dropped.
elements::element::Context Context::BuildElementContext(const inst::Element& element) {
  elements::element::Context out;
  out.Client = In().Client;
  out.Folder = In().Folder;
  out.ElementName = element.Name;
  out.Logger = logging::Default().WithFields({{"element", element.Name}});
  out.Instance = instance_;
  out.EntityInstance = instance_entity_ ? &*instance_entity_ : nullptr;
  out.Siblings = siblings_;
  out.Properties = properties_;
  if (instance_) out.Resources = inst::NewResourceStore(*instance_, siblings_);
  out.Manifest = manifest_;
  out.Organization = organization_ ? &*organization_ : nullptr;
  out.OrganizationEntityInstance = organization_entity_ ? &*organization_entity_ : nullptr;
  out.Runtime = In().Runtime;
  if (instance_) {
    // The owner is whoever started the latest operation according to the instance record, which
    // need not be the user of the current session.
    if (const auto* last = instance_->Requests.Last()) out.Owner = last->StartedBy;
  }
  if (transaction_) out.TransactionLog = elements::element::TransactionLog(transaction_->Head());
  return out;
}

// Life cycle.

errors::Status Context::CreateInstance(const InstanceLoaded&, const std::string& operation, const std::string& status,
                                       const std::string& scope, bool all_tenants) {
  // Only the entity is forgotten: the siblings are what the multiple-instances check counts.
  dropInstance(/*keep_siblings=*/true);
  auto owner = Owner();
  if (!owner) return std::unexpected(owner.error());
  auto parsed = inst::ParseScope(*In().Client, scope, all_tenants);
  if (!parsed) return std::unexpected(parsed.error());

  inst::Instance payload;
  payload.Name = instance_name_;
  payload.SolutionName = manifest_->Name;
  payload.SolutionVendor = manifest_->Vendor;
  payload.SolutionVersion = manifest_->Version;
  payload.Prototype = solution_entity_ ? solution_entity_->Identifier() : "";
  payload.Requests.push_back(inst::Request{.Status = status,
                                           .Operation = operation,
                                           .InvocationId = execution_ ? execution_->InvocationId : "",
                                           .StartedBy = *owner,
                                           .StartedOn = utils::NowRfc3339Nano()});
  payload.Status = status;
  payload.Scope = std::move(*parsed);
  payload.Runtime = In().Runtime;
  payload.EncryptionKey = encryption_key_;
  // The bag works on payload.Properties in place, so the values set through it below become part
  // of the record that is created.
  auto bag = inst::NewPropertyBag(payload.Properties)->WithNewEncryption(Cipher());
  for (const auto& [name, value] : inputs_.items()) {
    // An input given as null is left out altogether. Those the manifest marks secure are stored
    // enciphered, and the rest, including names the manifest does not list, are stored plainly.
    if (value.is_null()) continue;
    auto input = manifest_->Inputs.Get(name);
    if (input && (*input)->Secure) {
      bag->SetSecure(name, value);
    } else {
      bag->Set(name, value);
    }
  }
  // Damaged siblings count too: with a single unreadable record of another instance, an add-on
  // limited to one instance is refused a second. The check comes before CreateEntity, so a refusal
  // leaves nothing behind.
  if (!manifest_->Policies.SupportsMultipleInstances && !(siblings_.empty() && damaged_siblings_.empty()))
    return std::unexpected(errors::Newf("solution {} does not support multiple instances", SolutionIdentifier()));

  const std::string solution_name = solution_entity_ ? solution_entity_->Name() : SolutionIdentifier();
  auto type = instance_types_.GetLocalVersion();
  if (!type) return std::unexpected(errors::New("solution instance type with version 1.0.0 does not exist"));
  // Pellory keeps no name unique: a record whose creation lost its answer is told from a rival
  // run's by the start of its first summary, which is this run's own.
  const inst::Request first = payload.Requests.front();
  auto ours = [&](const inst::Instance& record) {
    const inst::Request* summary = record.Requests.Last();
    // The size test comes before the summary is dereferenced, so a record without requests is
    // rejected and its null summary is never read.
    return record.Name == instance_name_ && record.Requests.size() == 1 && summary->StartedOn == first.StartedOn &&
           summary->StartedBy == first.StartedBy && summary->Operation == first.Operation;
  };
  auto created = type->CreateEntity(inst::GetEntityName(solution_name, instance_name_), std::move(payload), ours);
  if (!created) return std::unexpected(created.error());
  instance_ownership_ = true;
  if (auto s = bindInstance(std::move(*created)); !s) return s;
  return instance_entity_->EnsureResolved();
}

errors::Status Context::CreateInstanceInProgress(const InstanceLoaded& loaded, const std::string& operation,
                                                 const std::string& scope, bool all_tenants) {
  return CreateInstance(loaded, operation, solution::kStatusInProgress, scope, all_tenants);
}

errors::Status Context::CreateInstancePending(const InstanceLoaded& loaded, const std::string& operation,
                                              const std::string& scope, bool all_tenants) {
  return CreateInstance(loaded, operation, solution::kStatusPending, scope, all_tenants);
}

errors::Status Context::StartInstanceOperation(const InstanceLoaded&, const std::string& operation,
                                               const std::string& status) {
  if (!instance_entity_) return std::unexpected(errors::Newf("instance {} is not loaded", instance_name_));
  auto owner = Owner();
  if (!owner) return std::unexpected(owner.error());
  // The changes are made on a copy, so if the update fails the payload in memory still shows the
  // instance as it was before the operation.
  inst::Instance payload = *instance_;
  if (payload.SolutionName.empty()) {
    payload.SolutionName = manifest_->Name;
    payload.SolutionVendor = manifest_->Vendor;
    payload.SolutionVersion = manifest_->Version;
  }
  // A pending instance already has the summary of this operation, so that one is moved on: a list
  // of two stays at two. From any other status a new summary is added, and two become three.
  if (payload.Status == solution::kStatusPending) {
    payload.Status = status;
    if (auto* last = payload.Requests.Last()) last->Status = status;
  } else {
    payload.Status = status;
    payload.Requests.push_back(inst::Request{.Status = status,
                                             .Operation = operation,
                                             .InvocationId = execution_ ? execution_->InvocationId : "",
                                             .StartedBy = *owner,
                                             .StartedOn = utils::NowRfc3339Nano()});
  }
  if (auto s = instance_entity_->Update(std::move(payload)); !s) return s;
  return refreshFromInstance();
}

errors::Status Context::StartInstanceOperationInProgress(const InstanceLoaded& loaded, const std::string& operation) {
  return StartInstanceOperation(loaded, operation, solution::kStatusInProgress);
}

errors::Status Context::StartInstanceOperationPending(const InstanceLoaded& loaded, const std::string& operation) {
  return StartInstanceOperation(loaded, operation, solution::kStatusPending);
}

// Returns the error of the operation unless completing it brings one of its own, so the caller can
// pass the result straight on. An empty error stands for success.
errors::Error Context::CompleteInstanceOperation(const errors::Error& err) {
  if (!instance_entity_) return errors::Newf("instance {} is not loaded", instance_name_);
  if (instance_entity_->NotResolved()) (void)instance_entity_->Resolve();
  // An instance that already has its end is not written again, so a repeated call keeps the first
  // outcome.
  if (instance_->HasCompleted()) return err;
  if (instance_->Requests.empty()) return errors::Newf("instance {} does not have any requests", instance_name_);
  // A delete that succeeded ends by removing the record, so there is no status to write. One that
  // failed goes on below and is marked failed like any other operation, with its record kept.
  if (instance_->Requests.Last()->Operation == inst::kOperationDelete && !err) {
    auto deleted = instance_entity_->DeleteWithRetry(false);
    dropInstance(/*keep_siblings=*/true);
    if (!deleted) return deleted.error();
    return err;
  }
  auto change = [&](inst::Instance& record) -> errors::Status {
    auto* last = record.Requests.Last();
    if (last == nullptr) return std::unexpected(errors::Newf("instance {} does not have any requests", record.Name));
    last->CompletedOn = utils::NowRfc3339Nano();
    if (err) {
      record.Status = solution::kStatusFailed;
      last->Status = solution::kStatusFailed;
      last->Error = err.Detailed();
      // The run is over, so no element may stay in progress after a failure. Elements with any
      // other status keep it, and on success none is changed.
      for (auto& e : record.Elements) {
        if (e.Status == solution::kStatusInProgress) e.Status = solution::kStatusFailed;
      }
    } else {
      record.Status = solution::kStatusReady;
      last->Status = solution::kStatusReady;
    }
    return {};
  };
  auto updated = updateInstanceWithReload(change);
  // The failed update is reported with the operation's own error as its cause, so neither is lost.
  if (!updated) return updated.error().CausedBy(err);
  return err;
}

// The result passes through unchanged and nothing is written to the instance, unlike in
// CompleteInstanceOperation.
errors::Error Context::CompleteInvokeInstanceOperation(const errors::Error& err) { return err; }

// Requests and their inputs.

errors::Status Context::CreateRequest(const std::string& operation, int64_t total_steps) {
  return CreateOperationRequest(operation, manifest_->Inputs, total_steps);
}

// The inputs are enciphered by the given list before the request is built, so the record is made
// from the enciphered values. The list is a parameter because an operation may have inputs other
// than those of the manifest.
errors::Status Context::CreateOperationRequest(const std::string& operation, const solution::InputList& inputs,
                                               int64_t total_steps) {
  auto owner = Owner();
  if (!owner) return std::unexpected(owner.error());
  auto enciphered = EncryptOperationInputs(inputs_, inputs);
  if (!enciphered) return std::unexpected(enciphered.error());
  auto made = inst::request::NewRequest(In().Client, Key(), operation,
                                        ToMap(*enciphered), *owner, total_steps,
                                        execution_ ? execution_->InvocationId : "");
  if (!made) return std::unexpected(made.error());
  requests_.push_back(std::move(*made));
  // Set only after the push, because growing the list may move its elements. The ownership flag
  // then lets LoadInstance tell this run's request from those of others.
  request_ = &requests_.back();
  request_ownership_ = true;
  // The stamp changes from the start, so no other run takes this live run's request for the
  // remains of a dead one.
  request_->StartWatchdogTimer();
  return {};
}

errors::Result<nlohmann::json> Context::EncryptInputs(const nlohmann::json& inputs) const {
  return EncryptOperationInputs(inputs, manifest_->Inputs);
}

errors::Result<nlohmann::json> Context::DecryptInputs(const nlohmann::json& inputs) const {
  return DecryptOperationInputs(inputs, manifest_->Inputs);
}

errors::Result<nlohmann::json> Context::EncryptOperationInputs(const nlohmann::json& inputs,
                                                               const solution::InputList& list) const {
  // The namespace is written out because the member function of the same name would otherwise hide
  // the free one.
  return instance::EncryptInputs(inputs, list, encryption_key_);
}

errors::Result<nlohmann::json> Context::DecryptOperationInputs(const nlohmann::json& inputs,
                                                               const solution::InputList& list) const {
  return instance::DecryptInputs(inputs, list, encryption_key_);
}

// The transaction-log chain.

errors::Status Context::LoadTransaction() {
  auto chain = inst::saga::LoadTransaction(In().Client, Key());
  if (!chain) return std::unexpected(chain.error());
  transaction_ = std::move(*chain);
  return {};
}

// Success purges the whole chain. On failure the chain is kept and its head is marked failed, but
// only while it is still running, so a head that has already ended keeps its own result.
errors::Status Context::CommitTransaction(const errors::Error& err) {
  if (!transaction_) return std::unexpected(errors::New("transaction is not loaded"));
  if (err) {
    auto head = transaction_->Head();
    if (head && head->IsRunning()) return head->Fail(err);
    return {};
  }
  return transaction_->Purge();
}

// Collects what a Context needs and fails on the first part that cannot be had. The client must
// not be null, and the folder is kept as a pointer, so it has to outlive the Context built from
// the result.
errors::Result<RunInputs> ReadRunInputs(solution::SolutionFolder& folder, std::shared_ptr<analytics::Collector> usage,
                                        plr::ClientPtr client) {
  RunInputs in;
  in.Folder = &folder;
  if (usage) in.Usage = std::move(usage);
  in.Client = std::move(client);
  in.Runtime = inst::NewRuntime(*in.Client);
  auto session = in.Client->CurrentSessionOrFail();
  if (!session) return std::unexpected(session.error());
  in.IsSolutionsServiceAccount = session->IsSolutionsServiceAccount();
  auto manifest = folder.GetLocalManifest();
  if (!manifest) return std::unexpected(manifest.error());
  in.LocalManifest = std::move(*manifest);
  auto chain = folder.GetVendorCertificate();
  if (!chain) return std::unexpected(chain.error());
  in.VendorCertificate = std::move(*chain);
  // Comes last because it needs both the client and the manifest. No inputs are returned unless
  // the vendor's certificate chain has been accepted, so no Context is built from them before
  // that.
  if (auto s = in.VendorCertificate->ValidateTrusted(*in.Client, *in.LocalManifest); !s)
    return std::unexpected(s.error());
  return in;
}

ContextPtr NewContext(RunInputs in, std::string instance_name, std::string encryption_key,
                      std::optional<nlohmann::json> inputs, std::optional<ExecutionContext> execution) {
  auto ctx = std::make_unique<Context>(std::move(in));
  ctx->TakeOperation(std::move(instance_name), std::move(encryption_key),
                     inputs ? std::move(*inputs) : nlohmann::json::object(), std::move(execution));
  return ctx;
}

}  // namespace yub::addon::cmd::instance
