#include "addon-tool/cmd/instance/context.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/instance/request_inputs.h"
#include "addon-tool/cmd/registration/registration.h"
#include "addon-tool/crypto/cipher.h"
#include "addon-tool/entity/claim.h"
#include "addon-tool/instance/resource_store.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/utils/text.h"
#include "addon-tool/utils/times.h"

namespace yub::addon::cmd::instance {

namespace inst = yub::addon::instance;

namespace {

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

Context::Context(RunInputs in) : in_(std::move(in)) { Manifest = in_.LocalManifest; }

Context::~Context() { unregisterInstance(); }

bool Context::IsAgentAddon() const {
  return In().IsSolutionsServiceAccount && Manifest && Manifest->Name == "solutions-agent" &&
         Manifest->Vendor == "halvek";
}

std::string Context::SolutionIdentifier() const {
  if (!Manifest) return "";
  return fmt::format("{}.{}-{}", Manifest->Vendor, Manifest->Name, Manifest->Version);
}

errors::Result<std::string> Context::Owner() const {
  if (Execution && !Execution->Owner.empty()) return Execution->Owner;
  auto session = In().Client->CurrentSessionOrFail();
  if (!session) return std::unexpected(session.error());
  return session->User().Name;
}

errors::Result<TypesRealized> Context::RealizeInstanceTypes(const SolutionLoaded&) {
  auto ctx = Bootstrap(In().Client, In().Folder);
  auto realized = bootstrap::realizeEntityType(ctx, inst::EntityTypeSpec());
  if (!realized) return std::unexpected(realized.error());
  auto types = inst::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  EntityTypes = std::move(*types);
  return TypesRealized();
}

errors::Result<SolutionLoaded> Context::RealizeSolution(const std::string& iso_path) {
  auto realized = cmd::registration::RealizeSolution(*In().Folder, In().Usage, In().Client, iso_path);
  if (!realized) return std::unexpected(realized.error());
  SolutionEntityTypes = std::move(realized->Types);
  SolutionEntityInstance = std::move(realized->Entity);
  Solution.reset();
  if (SolutionEntityInstance) Solution = SolutionEntityInstance->Object();
  if (realized->Manifest) Manifest = std::move(realized->Manifest);
  Organization = std::move(realized->Organization);
  OrganizationEntityInstance = std::move(realized->OrganizationEntity);
  return SolutionLoaded();
}

errors::Result<SolutionLoaded> Context::LoadSolution() { return LoadSolutionByName(SolutionIdentifier()); }

errors::Result<SolutionLoaded> Context::LoadSolutionByName(const std::string& name) {
  auto ctx = Bootstrap(In().Client, In().Folder);
  if (auto s = ctx.RealizeSolution(); !s) return std::unexpected(s.error());
  auto types = solution::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  SolutionEntityTypes = std::move(*types);
  SolutionEntityInstance.reset();
  Solution.reset();
  if (SolutionEntityTypes.empty()) return SolutionLoaded();
  logging::WithFields({{"name", name}}).Trace("Looking for Solution Add-On");
  auto found = SolutionEntityTypes.FindEntitiesByName(name);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    logging::WithFields({{"name", name}}).Debug("Solution Add-On does not exist");
    return SolutionLoaded();
  }
  SolutionEntityInstance.emplace(std::move(found->front()));
  Solution = SolutionEntityInstance->Object();
  Manifest = std::make_shared<const solution::Manifest>(Solution->Manifest);
  logging::WithFields({{"name", name}, {"status", Solution->Status}}).Debug("Found existing Solution Add-On");
  return SolutionLoaded();
}

errors::Result<InstanceLoaded> Context::LoadInstanceAfter(const errors::Result<SolutionLoaded>& solution,
                                                          bool only_of_solution) {
  if (!solution) return std::unexpected(solution.error());
  auto types = RealizeInstanceTypes(*solution);
  if (!types) return std::unexpected(types.error());
  return only_of_solution ? LoadInstanceOfSolution(*types) : LoadInstance(*types);
}

errors::Result<InstanceLoaded> Context::LoadInstanceOfSolution(const TypesRealized& types) {
  if (!SolutionEntityInstance) return InstanceLoaded();
  return LoadInstance(types);
}

errors::Result<InstanceLoaded> Context::LoadInstance(const TypesRealized&) {
  logging::WithFields({{"name", InstanceName}, {"solution", Manifest->Name}, {"vendor", Manifest->Vendor}})
      .Trace("Looking for Solution Add-On Instance");
  unregisterInstance();
  // A damaged record of another instance does not stop this one's commands.
  std::vector<plr::rde::DamagedRecord> unread;
  auto records = inst::GetSolutionInstances(EntityTypes, Manifest->Vendor, Manifest->Name, &unread);
  if (!records) return std::unexpected(records.error());
  DamagedSiblings.clear();
  for (const auto& d : unread) {
    inst::DamagedInstance damaged = inst::DescribeDamaged(d);
    if (damaged.Name == InstanceName) {
      return std::unexpected(errors::Newf("instance '{}' has a damaged record {} ({}): it is left as it is",
                                          InstanceName, damaged.Id, damaged.Reason));
    }
    logging::WithFields({{"id", damaged.Id}, {"reason", damaged.Reason}}).Warnf("Instance record '{}' is damaged", damaged.Name);
    DamagedSiblings.push_back(std::move(damaged));
  }
  std::optional<inst::InstanceEntity> bound;
  for (auto& r : *records) {
    if (!bound && r.Object().Name == InstanceName) {
      bound.emplace(std::move(r));
    } else {
      Siblings.push_back(std::move(r));
    }
  }
  if (bound) {
    const std::string solution_name = SolutionEntityInstance ? SolutionEntityInstance->Name() : SolutionIdentifier();
    logging::WithFields({{"id", inst::GetEntityName(solution_name, InstanceName)},
                         {"status", bound->Object().Status}})
        .Debug("Found existing Solution Add-On Instance");
    if (auto s = bindInstance(std::move(*bound)); !s) return std::unexpected(s.error());
    auto requests = inst::request::FindRequests(In().Client, Manifest->Vendor, Manifest->Name, InstanceName);
    if (!requests) return std::unexpected(requests.error());
    const std::string own_request = HasRequestOwnership && Request != nullptr ? Request->Identifier() : "";
    Requests = std::move(*requests);
    Request = Requests.empty() ? nullptr : &Requests.back();
    HasInstanceOwnership =
        !(In().IsSolutionsServiceAccount && Instance != nullptr && Instance->Status == solution::kStatusPending);
    // A run that died after the instance's end was written left its request running: settled
    // here, every command of the instance sees it ended.
    if (auto s = settleDeadRequests(own_request); !s) return std::unexpected(s.error());
  } else {
    logging::WithFields({{"name", InstanceName}, {"solution", Manifest->Name}, {"vendor", Manifest->Vendor}})
        .Debug("Solution Add-On Instance does not exist");
  }
  HasInstanceOwnership =
      !(In().IsSolutionsServiceAccount && Instance != nullptr && Instance->Status == solution::kStatusPending);
  return InstanceLoaded();
}

errors::Status Context::bindInstance(inst::InstanceEntity entity) {
  EntityInstance.emplace(std::move(entity));
  Instance = &EntityInstance->Object();
  Properties = inst::NewPropertyBag(Instance->Properties);
  if (!EncryptionKey.empty()) Properties = Properties->WithEncryption(Cipher());
  InstancePrototype = nullptr;
  return refreshFromInstance(/*bound=*/true);
}

errors::Status Context::SaveInstance() {
  if (!EntityInstance) return std::unexpected(errors::Newf("instance {} is not loaded", InstanceName));
  if (auto s = EntityInstance->Update(*Instance); !s) return s;
  return refreshFromInstance();
}

errors::Status Context::ReloadInstance() {
  if (!EntityInstance) return std::unexpected(errors::Newf("instance {} is not loaded", InstanceName));
  if (auto s = EntityInstance->Reload(); !s) return s;
  return refreshFromInstance();
}

errors::Status Context::updateInstanceWithReload(const std::function<errors::Status(inst::Instance&)>& change) {
  // A re-read payload lacks the key until it is put back.
  auto keyed = [&](inst::Instance& record) -> errors::Status {
    record.EncryptionKey = EncryptionKey;
    return change(record);
  };
  if (auto s = EntityInstance->UpdateWithReload(keyed, std::chrono::seconds(1), std::chrono::seconds(30)); !s)
    return s;
  return refreshFromInstance();
}

const inst::CipherPtr& Context::Cipher() {
  if (!cipher_ || cipher_key_ != EncryptionKey) {
    cipher_ = crypto::NewCipher(EncryptionKey);
    cipher_key_ = EncryptionKey;
  }
  return cipher_;
}

errors::Status Context::refreshFromInstance(bool bound) {
  // The record keeps its payload in place, and the bags over its properties with it.
  Instance->EncryptionKey = EncryptionKey;
  if (!EncryptionKey.empty() && !inst::NewPropertyBag(Instance->Properties)->WithEncryption(Cipher())->ValidateEncryption()) {
    // Both a wrong key and a damaged cipher text fail the check; where the values show which, say so.
    if (inst::KeyCheckShowsDamage(Instance->Properties, Cipher()))
      return std::unexpected(errors::Newf("instance '{}' has damaged stored values: its key check cannot be read", Instance->Name));
    return std::unexpected(errors::Newf(
        "instance '{}' has invalid encryption key (the key is wrong or the stored values are damaged)", Instance->Name));
  }
  // A write keeps the prototype unless it names another one (the upgrade's commit).
  if (!bound && Instance->Prototype == prototype_id_) return {};
  auto prototype = findPrototype();
  if (!prototype) return std::unexpected(prototype.error());
  InstancePrototype = *prototype;
  prototype_id_ = Instance->Prototype;
  return {};
}

void Context::dropInstance(bool keep_siblings) {
  // Hooks others hung on the record (the upgrade's) go with it.
  if (EntityInstance) EntityInstance->UnregisterAllHooks();
  EntityInstance.reset();
  Instance = nullptr;
  Properties.reset();
  if (!keep_siblings) Siblings.clear();
}

errors::Result<const solution::Solution*> Context::FindSolutionById(const std::string& id) {
  if (auto it = solutionCache.find(id); it != solutionCache.end()) return &it->second;
  auto found = SolutionEntityTypes.FindEntityById(id);
  if (!found) return std::unexpected(found.error());
  // An instance whose add-on record is gone cannot be worked on.
  if (!*found) return std::unexpected(errors::Newf("solution {} does not exist", id));
  return &solutionCache.emplace(id, (*found)->Object()).first->second;
}

errors::Result<const solution::Solution*> Context::findPrototype() {
  if (auto it = solutionCache.find(Instance->Prototype); it != solutionCache.end()) return &it->second;
  auto by_id = SolutionEntityTypes.FindEntityById(Instance->Prototype);
  if (!by_id) return std::unexpected(by_id.error());
  if (*by_id) return &solutionCache.emplace(Instance->Prototype, (*by_id)->Object()).first->second;
  // The record was lost, or made again (by create solution) under another id: the instance's
  // own add-on version names it.
  const std::string made_from =
      fmt::format("{}.{}-{}", Instance->SolutionVendor, Instance->SolutionName, Instance->SolutionVersion);
  const std::string key = "name:" + made_from;
  if (auto it = solutionCache.find(key); it != solutionCache.end()) return &it->second;
  auto by_name = SolutionEntityTypes.FindEntitiesByName(made_from);
  if (!by_name) return std::unexpected(by_name.error());
  if (!by_name->empty()) {
    logging::WithFields({{"name", made_from}, {"id", by_name->front().Identifier()}})
        .Debug("Found the instance's Solution Add-On by name");
    return &solutionCache.emplace(key, by_name->front().Object()).first->second;
  }
  const auto& local = In().LocalManifest;
  if (PrototypeFromFolder && local && local->Vendor == Instance->SolutionVendor &&
      local->Name == Instance->SolutionName && local->Version == Instance->SolutionVersion) {
    logging::WithFields({{"name", made_from}}).Debug("Solution Add-On record is gone: using the folder's manifest");
    solution::Solution from_folder;
    from_folder.Status = solution::kStatusReady;
    from_folder.Manifest = *local;
    return &solutionCache.emplace(key, std::move(from_folder)).first->second;
  }
  if (PrototypeFromFolder) {
    return std::unexpected(errors::Newf(
        "solution {} does not exist: instance '{}' (made from {}) is left with its elements and records; run the "
        "command in the solution folder of {}",
        Instance->Prototype, Instance->Name, made_from, made_from));
  }
  return std::unexpected(errors::Newf("solution {} does not exist", Instance->Prototype));
}

errors::Status Context::LoadSolutionsOrganization() {
  auto ctx = Bootstrap(In().Client, In().Folder);
  if (auto s = ctx.EntitleSolutionOrganization(); !s) return s;
  auto types = solution::org::EntityTypeSpec().GetRemoteTypes(In().Client);
  if (!types) return std::unexpected(types.error());
  if (types->empty()) return {};
  auto records = types->front().FindEntities("");
  if (!records) return std::unexpected(records.error());
  if (records->empty()) {
    Organization.reset();
    OrganizationEntityInstance.reset();
    logging::Debug("Solutions Organization does not exist");
    return {};
  }
  OrganizationEntityInstance.emplace(std::move(records->front()));
  Organization = OrganizationEntityInstance->Object();
  logging::WithFields({{"id", OrganizationEntityInstance->Identifier()}, {"name", Organization->Name}})
      .Debug("Found Solutions Organization");
  return {};
}

elements::element::Context Context::BuildElementContext(const inst::Element& element) {
  elements::element::Context out;
  out.Client = In().Client;
  out.Folder = In().Folder;
  out.ElementName = element.Name;
  out.Logger = logging::Default().WithFields({{"element", element.Name}});
  out.Instance = Instance;
  out.EntityInstance = EntityInstance ? &*EntityInstance : nullptr;
  out.Siblings = Siblings;
  out.Properties = Properties;
  if (Instance) out.Resources = inst::NewResourceStore(*Instance, Siblings);
  out.Manifest = Manifest;
  out.Organization = Organization ? &*Organization : nullptr;
  out.OrganizationEntityInstance = OrganizationEntityInstance ? &*OrganizationEntityInstance : nullptr;
  out.Runtime = In().Runtime;
  if (Instance) {
    if (const auto* last = Instance->Requests.Last()) out.Owner = last->StartedBy;
  }
  if (Transaction) out.TransactionLog = elements::element::TransactionLog(Transaction->Head());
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
  payload.Name = InstanceName;
  payload.SolutionName = Manifest->Name;
  payload.SolutionVendor = Manifest->Vendor;
  payload.SolutionVersion = Manifest->Version;
  payload.Prototype = SolutionEntityInstance ? SolutionEntityInstance->Identifier() : "";
  payload.Requests.push_back(inst::Request{.Status = status,
                                           .Operation = operation,
                                           .InvocationId = Execution ? Execution->InvocationId : "",
                                           .StartedBy = *owner,
                                           .StartedOn = utils::NowRfc3339Nano()});
  payload.Status = status;
  payload.Scope = std::move(*parsed);
  payload.Runtime = In().Runtime;
  payload.EncryptionKey = EncryptionKey;
  auto bag = inst::NewPropertyBag(payload.Properties)->WithNewEncryption(Cipher());
  for (const auto& [name, value] : Inputs.items()) {
    if (value.is_null()) continue;
    auto input = Manifest->Inputs.Get(name);
    if (input && (*input)->Secure) {
      bag->SetSecure(name, value);
    } else {
      bag->Set(name, value);
    }
  }
  if (!Manifest->Policies.SupportsMultipleInstances && !(Siblings.empty() && DamagedSiblings.empty()))
    return std::unexpected(errors::Newf("solution {} does not support multiple instances", SolutionIdentifier()));

  const std::string solution_name = SolutionEntityInstance ? SolutionEntityInstance->Name() : SolutionIdentifier();
  auto type = EntityTypes.GetLocalVersion();
  if (!type) return std::unexpected(errors::New("solution instance type with version 1.0.0 does not exist"));
  auto created = type->CreateEntity(inst::GetEntityName(solution_name, InstanceName), std::move(payload));
  if (!created) return std::unexpected(created.error());
  HasInstanceOwnership = true;
  if (auto s = bindInstance(std::move(*created)); !s) return s;
  return EntityInstance->Resolve();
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
  if (!EntityInstance) return std::unexpected(errors::Newf("instance {} is not loaded", InstanceName));
  auto owner = Owner();
  if (!owner) return std::unexpected(owner.error());
  inst::Instance payload = *Instance;
  if (payload.SolutionName.empty()) {
    payload.SolutionName = Manifest->Name;
    payload.SolutionVendor = Manifest->Vendor;
    payload.SolutionVersion = Manifest->Version;
  }
  if (payload.Status == solution::kStatusPending) {
    payload.Status = status;
    if (auto* last = payload.Requests.Last()) last->Status = status;
  } else {
    payload.Status = status;
    payload.Requests.push_back(inst::Request{.Status = status,
                                             .Operation = operation,
                                             .InvocationId = Execution ? Execution->InvocationId : "",
                                             .StartedBy = *owner,
                                             .StartedOn = utils::NowRfc3339Nano()});
  }
  if (auto s = EntityInstance->Update(std::move(payload)); !s) return s;
  return refreshFromInstance();
}

errors::Status Context::StartInstanceOperationInProgress(const InstanceLoaded& loaded, const std::string& operation) {
  return StartInstanceOperation(loaded, operation, solution::kStatusInProgress);
}

errors::Status Context::StartInstanceOperationPending(const InstanceLoaded& loaded, const std::string& operation) {
  return StartInstanceOperation(loaded, operation, solution::kStatusPending);
}

errors::Error Context::CompleteInstanceOperation(const errors::Error& err) {
  if (!EntityInstance) return errors::Newf("instance {} is not loaded", InstanceName);
  if (EntityInstance->NotResolved()) (void)EntityInstance->Resolve();
  if (Instance->HasCompleted()) return err;
  if (Instance->Requests.empty()) return errors::Newf("instance {} does not have any requests", InstanceName);
  if (Instance->Requests.Last()->Operation == inst::kOperationDelete && !err) {
    auto deleted = EntityInstance->DeleteWithRetry(false);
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
  if (!updated) return updated.error().CausedBy(err);
  return err;
}

errors::Error Context::CompleteInvokeInstanceOperation(const errors::Error& err) { return err; }

// Requests and their inputs.

errors::Status Context::CreateRequest(const std::string& operation, int64_t total_steps) {
  return CreateOperationRequest(operation, Manifest->Inputs, total_steps);
}

errors::Status Context::CreateOperationRequest(const std::string& operation, const solution::InputList& inputs,
                                               int64_t total_steps) {
  auto owner = Owner();
  if (!owner) return std::unexpected(owner.error());
  auto enciphered = EncryptOperationInputs(Inputs, inputs);
  if (!enciphered) return std::unexpected(enciphered.error());
  auto made = inst::request::NewRequest(In().Client, Manifest->Vendor, Manifest->Name, InstanceName, operation,
                                        ToMap(*enciphered), *owner, total_steps,
                                        Execution ? Execution->InvocationId : "");
  if (!made) return std::unexpected(made.error());
  Requests.push_back(std::move(*made));
  Request = &Requests.back();
  HasRequestOwnership = true;
  // The stamp changes from the start, so no other run takes this live run's request for the
  // remains of a dead one.
  Request->StartWatchdogTimer();
  return {};
}

errors::Result<nlohmann::json> Context::EncryptInputs(const nlohmann::json& inputs) const {
  return EncryptOperationInputs(inputs, Manifest->Inputs);
}

errors::Result<nlohmann::json> Context::DecryptInputs(const nlohmann::json& inputs) const {
  return DecryptOperationInputs(inputs, Manifest->Inputs);
}

errors::Result<nlohmann::json> Context::EncryptOperationInputs(const nlohmann::json& inputs,
                                                               const solution::InputList& list) const {
  return instance::EncryptInputs(inputs, list, EncryptionKey);
}

errors::Result<nlohmann::json> Context::DecryptOperationInputs(const nlohmann::json& inputs,
                                                               const solution::InputList& list) const {
  return instance::DecryptInputs(inputs, list, EncryptionKey);
}

// The transaction-log chain.

errors::Status Context::LoadTransaction() {
  auto chain = inst::saga::LoadTransaction(In().Client, Manifest->Vendor, Manifest->Name, InstanceName);
  if (!chain) return std::unexpected(chain.error());
  Transaction = std::move(*chain);
  return {};
}

errors::Status Context::CommitTransaction(const errors::Error& err) {
  if (!Transaction) return std::unexpected(errors::New("transaction is not loaded"));
  if (err) {
    auto head = Transaction->Head();
    if (head && head->IsRunning()) return head->Fail(err);
    return {};
  }
  return Transaction->Purge();
}

errors::Status Context::PurgeInstanceLeftovers() {
  if (EntityInstance) return {};
  // A create that made its request but no instance (it failed before the record was made)
  // removes its own request only: the other records of the name may belong to a run that is
  // making the instance now.
  if (HasRequestOwnership && Request != nullptr && utils::EqualFold(Request->Operation(), inst::kOperationCreate)) {
    return Request->Delete();
  }
  if (auto s = inst::request::DeleteAllInstanceRequests(In().Client, Manifest->Vendor, Manifest->Name, InstanceName); !s)
    return s;
  if (auto s = inst::task::DeleteAllInstanceTasks(In().Client, Manifest->Vendor, Manifest->Name, InstanceName); !s)
    return s;
  return inst::saga::DeleteTransaction(In().Client, Manifest->Vendor, Manifest->Name, InstanceName);
}

errors::Result<std::optional<std::string>> Context::YieldToRivalInstance() {
  if (!EntityInstance) return std::unexpected(errors::Newf("instance {} is not loaded", InstanceName));
  const std::string own = EntityInstance->Identifier();
  std::map<std::string, std::string> operations;  // of the rival records seen
  auto others = [&]() -> errors::Result<std::vector<std::string>> {
    std::vector<plr::rde::DamagedRecord> unread;  // not a rival that can be judged
    auto records = inst::GetSolutionInstances(EntityTypes, Manifest->Vendor, Manifest->Name, &unread);
    if (!records) return std::unexpected(records.error());
    std::vector<std::string> ids;
    for (auto& r : *records) {
      if (r.Object().Name != InstanceName || r.NotResolved()) continue;
      const inst::Request* last = r.Object().Requests.Last();
      operations[r.Identifier()] = last ? last->Operation : std::string(inst::kOperationCreate);
      ids.push_back(r.Identifier());
    }
    return ids;
  };
  auto rival = entity::Claim(In().Client->RetryClock(), own, others);
  if (!rival) return std::unexpected(rival.error());
  if (!*rival) return std::optional<std::string>();
  std::optional<std::string> rival_operation = operations[**rival];
  logging::WithFields({{"name", InstanceName}, {"id", own}}).Debug("Another run made the instance at the same time");
  // Nothing of this run may stay: its instance and request records go again.
  EntityInstance->UnregisterAllHooks();
  errors::Status removed = EntityInstance->DeleteWithRetry(false);
  dropInstance(/*keep_siblings=*/true);
  HasInstanceOwnership = false;
  if (Request != nullptr && HasRequestOwnership) {
    (void)Request->Delete();
    Requests.pop_back();
    Request = Requests.empty() ? nullptr : &Requests.back();
    HasRequestOwnership = false;
  }
  if (!removed) return std::unexpected(removed.error());
  return rival_operation;
}

errors::Status Context::PurgeOthersLeftovers() {
  auto requests = inst::request::FindRequests(In().Client, Manifest->Vendor, Manifest->Name, InstanceName);
  if (!requests) return std::unexpected(requests.error());
  for (auto& r : *requests) {
    if (Request != nullptr && r.Identifier() == Request->Identifier()) continue;
    if (auto s = r.Delete(); !s) {
      // The run that yielded may take back its own request at the same moment: gone is done.
      auto exists = r.Entity()->Exists();
      if (!exists || *exists) return s;
    }
  }
  if (auto s = inst::task::DeleteAllInstanceTasks(In().Client, Manifest->Vendor, Manifest->Name, InstanceName); !s)
    return s;
  return inst::saga::DeleteTransaction(In().Client, Manifest->Vendor, Manifest->Name, InstanceName);
}

errors::Status Context::SettleFinishedRun() {
  if (!EntityInstance || !HasInstanceOwnership) return {};
  const inst::Request* last = Instance->Requests.Last();
  if (last == nullptr || last->Status != solution::kStatusInProgress) return {};
  // The run's request record was made just before its summary.
  const inst::request::Request* run = nullptr;
  for (const auto& r : Requests) {
    if (r.Object().StartedOn <= last->StartedOn && utils::EqualFold(r.Operation(), last->Operation)) run = &r;
  }
  if (run == nullptr || run->IsRunning()) return {};
  const bool succeeded = run->HasSucceeded() && last->Operation != inst::kOperationDelete;
  std::string error = run->Object().Error;
  if (!succeeded && error.empty()) error = inst::request::ErrOperationTimedOut().Plain();
  const std::string completed = run->Object().CompletedOn.empty() ? utils::NowRfc3339Nano() : run->Object().CompletedOn;
  logging::WithFields({{"name", InstanceName}, {"operation", last->Operation}})
      .Debug("Settling the instance's operation from its finished request");
  auto change = [&](inst::Instance& record) -> errors::Status {
    inst::Request* summary = record.Requests.Last();
    if (summary == nullptr || summary->Status != solution::kStatusInProgress) return {};
    record.Status = succeeded ? solution::kStatusReady : solution::kStatusFailed;
    summary->Status = record.Status;
    summary->CompletedOn = completed;
    if (!succeeded) {
      summary->Error = error;
      for (auto& e : record.Elements) {
        if (e.Status == solution::kStatusInProgress) e.Status = solution::kStatusFailed;
      }
    }
    return {};
  };
  return updateInstanceWithReload(change);
}

errors::Status Context::FailAbandonedRequest() {
  if (Request == nullptr || !Request->IsRunning() || HasRequestOwnership || !HasInstanceOwnership) return {};
  // Judged on the record as it is now: a stamp that still changes belongs to a live run.
  if (auto s = Request->Reload(); !s) return s;
  if (!Request->IsRunning()) return {};
  if (!Request->IsStale()) {
    std::string operation = Request->Operation();
    std::transform(operation.begin(), operation.end(), operation.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::unexpected(errors::Newf("instance has a running operation '{}'", operation));
  }
  return failDeadRequest(*Request);
}

errors::Status Context::failDeadRequest(inst::request::Request& request) {
  logging::WithFields({{"name", InstanceName}, {"request", request.Identifier()}, {"operation", request.Operation()}})
      .Debug("Ending the request of a run that is gone");
  const errors::Error& dead = inst::request::ErrOperationTimedOut();
  if (auto s = request.FailAllRunningTasks(dead); !s) return s;
  return request.Fail(dead.Plain());
}

errors::Status Context::settleDeadRequests(const std::string& own_request) {
  if (!EntityInstance || !HasInstanceOwnership) return {};
  // While the instance says an operation runs, its request is the one cancel settles.
  const inst::Request* last = Instance->Requests.Last();
  if (last == nullptr || last->Status == solution::kStatusInProgress || last->Status == solution::kStatusPending)
    return {};
  // The request of the run whose end the instance shows, made just before its summary.
  inst::request::Request* run = nullptr;
  for (auto& r : Requests) {
    if (r.Object().StartedOn <= last->StartedOn && utils::EqualFold(r.Operation(), last->Operation)) run = &r;
  }
  if (run == nullptr || !run->IsRunning() || run->Identifier() == own_request || !run->IsStale()) return {};
  return failDeadRequest(*run);
}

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
  if (auto s = in.VendorCertificate->ValidateTrusted(*in.Client, *in.LocalManifest); !s)
    return std::unexpected(s.error());
  return in;
}

ContextPtr NewContext(RunInputs in, std::string instance_name, std::string encryption_key,
                      std::optional<nlohmann::json> inputs, std::optional<ExecutionContext> execution) {
  auto ctx = std::make_unique<Context>(std::move(in));
  ctx->Inputs = inputs && inputs->is_object() ? std::move(*inputs) : nlohmann::json::object();
  ctx->Execution = std::move(execution);
  ctx->InstanceName = std::move(instance_name);
  ctx->EncryptionKey = std::move(encryption_key);
  return ctx;
}

}  // namespace yub::addon::cmd::instance
