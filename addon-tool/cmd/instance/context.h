// The operation context of plr-ext's instance operations (create, delete, publish, invoke,
// upgrade, rollback, retry, cancel, agent): the Pellory client, the add-on the operation concerns,
// the one instance it acts on with its siblings, the Solutions Organization, and the request,
// task and transaction-log records of the operation.
//
// What a run is given and reads once (the Pellory client, the local manifest, the vendor chain,
// the instance's name and key, the input values) are its RunInputs, read by ReadRunInputs; the
// context over them holds what changes as the run goes. The load steps follow one order, which
// their types carry: each returns the proof the next one takes (SolutionLoaded from RealizeSolution
// or LoadSolution, TypesRealized from RealizeInstanceTypes, InstanceLoaded from LoadInstance), and
// the life-cycle operations that make or start the instance take the last.
//
// The context owns its state: what it loaded is read through its accessors and changed only by
// its own steps. It owns the instance record it binds: its saves and reloads go through
// SaveInstance and ReloadInstance, which keep the key, the property bag and the prototype in step
// with the record. A context lives for one command run on one thread and is never copied.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/elements/element/context.h"
#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/key.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/instance/request/request.h"
#include "addon-tool/instance/saga/saga.h"
#include "addon-tool/instance/task/task.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/solution/org/org.h"
#include "addon-tool/solution/vendor_chain.h"

namespace yub::addon::cmd::instance {

// The add-on model.
namespace solution = ::yub::addon::solution;

class Context;
struct ContextTestPeer;  // tests only (context_test_peer.h)

// The proofs of the load steps, made only by the context's steps (see above).
class SolutionLoaded {
  friend class Context;
  friend struct ContextTestPeer;
  SolutionLoaded() = default;
};
class TypesRealized {
  friend class Context;
  friend struct ContextTestPeer;
  TypesRealized() = default;
};
// The instance was looked up: the record is bound when it exists.
class InstanceLoaded {
  friend class Context;
  friend struct ContextTestPeer;
  InstanceLoaded() = default;
};

// What a run is given and reads once, fixed for the run. The instance's name and key, the input
// values and the execution context are what the run was started with; the agent's run and a retry
// take theirs from the operation they carry out, before any load step.
struct RunInputs {
  plr::ClientPtr Client;
  // The run's solution folder and usage collector (cmd/factory.h). Inputs a test makes without
  // them have no folder and report nothing.
  solution::SolutionFolder* Folder = nullptr;
  std::shared_ptr<analytics::Collector> Usage = std::make_shared<analytics::VoidCollector>();
  yub::addon::instance::Runtime Runtime;  // written into every instance record made here
  bool IsSolutionsServiceAccount = false;
  // The solution folder's manifest and vendor chain, read once.
  std::shared_ptr<const solution::Manifest> LocalManifest;
  std::shared_ptr<solution::VendorCertificateChain> VendorCertificate;
};

class Context {
 public:
  const RunInputs& In() const { return in_; }

  Context() = default;
  // The manifest starts as the local one.
  explicit Context(RunInputs in);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // What the run has loaded and is working on, as the steps below left it. Only the context's own
  // steps change it; what a record or the bag behind a pointer offers may be called on it.

  // The add-on the operation concerns.
  const solution::Solution* Solution() const { return solution_ ? &*solution_ : nullptr; }
  const entity::TypeList<solution::Solution>& SolutionEntityTypes() const { return solution_types_; }
  entity::Entity<solution::Solution>* SolutionEntityInstance() { return solution_entity_ ? &*solution_entity_ : nullptr; }
  const entity::Entity<solution::Solution>* SolutionEntityInstance() const {
    return solution_entity_ ? &*solution_entity_ : nullptr;
  }
  const std::shared_ptr<const solution::Manifest>& Manifest() const { return manifest_; }

  // The one instance the operation acts on.
  const std::string& InstanceName() const { return instance_name_; }
  const std::string& EncryptionKey() const { return encryption_key_; }
  bool HasInstanceOwnership() const { return instance_ownership_; }
  const entity::TypeList<yub::addon::instance::Instance>& EntityTypes() const { return instance_types_; }
  yub::addon::instance::InstanceEntity* EntityInstance() { return instance_entity_ ? &*instance_entity_ : nullptr; }
  const yub::addon::instance::InstanceEntity* EntityInstance() const {
    return instance_entity_ ? &*instance_entity_ : nullptr;
  }
  yub::addon::instance::Instance* Instance() const { return instance_; }
  const std::vector<yub::addon::instance::InstanceEntity>& Siblings() const { return siblings_; }
  const std::vector<yub::addon::instance::DamagedInstance>& DamagedSiblings() const { return damaged_siblings_; }
  bool PrototypeFromFolder() const { return prototype_from_folder_; }
  const yub::addon::instance::PropertyBagPtr& Properties() const { return properties_; }
  const solution::Solution* InstancePrototype() const { return prototype_; }

  // The Solutions Organization.
  const solution::org::Organization* Organization() const { return organization_ ? &*organization_ : nullptr; }
  const entity::Entity<solution::org::Organization>* OrganizationEntityInstance() const {
    return organization_entity_ ? &*organization_entity_ : nullptr;
  }

  // The records of the running operation.
  yub::addon::instance::request::Request* Request() const { return request_; }
  yub::addon::instance::request::Collection& Requests() { return requests_; }
  const yub::addon::instance::request::Collection& Requests() const { return requests_; }
  yub::addon::instance::task::Task* Task() { return task_ ? &*task_ : nullptr; }
  const yub::addon::instance::task::Task* Task() const { return task_ ? &*task_ : nullptr; }
  yub::addon::instance::saga::Transaction* Transaction() { return transaction_ ? &*transaction_ : nullptr; }
  const yub::addon::instance::saga::Transaction* Transaction() const {
    return transaction_ ? &*transaction_ : nullptr;
  }
  bool HasRequestOwnership() const { return request_ownership_; }
  const std::optional<ExecutionContext>& Execution() const { return execution_; }
  const nlohmann::json& Inputs() const { return inputs_; }

  // The solutions service account runs the agent add-on (solutions-agent by halvek).
  bool IsAgentAddon() const;

  // Before any load step, the operation a run carries out for another (the agent's) gives the
  // instance's name and key, the input values and the execution context.
  // An input map that is not an object is an empty one.
  void TakeOperation(std::string instance_name, std::string encryption_key, nlohmann::json inputs,
                     std::optional<ExecutionContext> execution);
  // The input values of the operation re-run (retry) or decided here.
  void TakeInputs(nlohmann::json inputs);
  // An input the instance keeps the stored value of (the upgrade's kept inputs).
  void DropInput(const std::string& name);
  // An instance whose add-on record is gone may take the solution folder's manifest as its
  // add-on, when that is the version it was made from (delete).
  void AcceptFolderPrototype() { prototype_from_folder_ = true; }
  // The bag the operation reads and writes the instance's properties through: the upgrade puts
  // its combined bag in place and restores the instance's own; none until the next binding.
  void UseProperties(yub::addon::instance::PropertyBagPtr bag) { properties_ = std::move(bag); }
  // The engine's running step: its task record, from its start to its end.
  void BeginTask(yub::addon::instance::task::Task task) { task_ = std::move(task); }
  void EndTask() { task_.reset(); }
  // The chain is done with (committed, or removed with its records): a later step loads it again.
  void ForgetTransaction() { transaction_.reset(); }

  // Loading, in the order of the proofs.
  // The add-on record made or refreshed from the solution folder; an empty path: no ISO.
  errors::Result<SolutionLoaded> RealizeSolution(const std::string& iso_path);
  // The add-on record of the manifest's "<vendor>.<name>-<version>"; one that does not exist is
  // no error (Solution stays none).
  errors::Result<SolutionLoaded> LoadSolution();
  errors::Result<SolutionLoaded> LoadSolutionByName(const std::string& name);
  errors::Result<TypesRealized> RealizeInstanceTypes(const SolutionLoaded&);
  errors::Result<InstanceLoaded> LoadInstance(const TypesRealized&);
  // LoadInstance when the add-on record exists; without it no instance is looked up.
  errors::Result<InstanceLoaded> LoadInstanceOfSolution(const TypesRealized&);
  // After the add-on step: RealizeInstanceTypes, then LoadInstance (LoadInstanceOfSolution when
  // only of the solution); the first error as it is.
  errors::Result<InstanceLoaded> LoadInstanceAfter(const errors::Result<SolutionLoaded>& solution,
                                                   bool only_of_solution = false);
  // Needs only the session: the commands place it where its outcome matters.
  errors::Status LoadSolutionsOrganization();
  // The add-on payload of that record id, read once per run and kept in the context's cache (the
  // entry lives as long as the context); "solution %s does not exist" when the record is gone.
  errors::Result<const solution::Solution*> FindSolutionById(const std::string& id);
  // The element context of one element record of the bound instance.
  elements::element::Context BuildElementContext(const yub::addon::instance::Element& element);

  // Life cycle of the instance record. A new one is made only once the lookup has found the
  // siblings it is checked against; an operation starts only on a looked-up record.
  errors::Status CreateInstance(const InstanceLoaded&, const std::string& operation, const std::string& status,
                                const std::string& scope, bool all_tenants);
  errors::Status CreateInstanceInProgress(const InstanceLoaded&, const std::string& operation,
                                          const std::string& scope, bool all_tenants);
  errors::Status CreateInstancePending(const InstanceLoaded&, const std::string& operation,
                                       const std::string& scope, bool all_tenants);
  errors::Status StartInstanceOperation(const InstanceLoaded&, const std::string& operation,
                                        const std::string& status);
  errors::Status StartInstanceOperationInProgress(const InstanceLoaded&, const std::string& operation);
  errors::Status StartInstanceOperationPending(const InstanceLoaded&, const std::string& operation);
  // One write of the bound record's payload, with its tag.
  errors::Status SaveInstance();
  // Reads the bound record again (a failed read changes nothing).
  errors::Status ReloadInstance();
  // err is the operation's outcome (no error: success). The result is err unchanged unless the
  // completion itself fails.
  errors::Error CompleteInstanceOperation(const errors::Error& err);
  errors::Error CompleteInvokeInstanceOperation(const errors::Error& err);

  // Requests and their inputs.
  errors::Status CreateRequest(const std::string& operation, int64_t total_steps);
  errors::Status CreateOperationRequest(const std::string& operation,
                                        const solution::InputList& inputs, int64_t total_steps);
  errors::Result<nlohmann::json> EncryptInputs(const nlohmann::json& inputs) const;
  errors::Result<nlohmann::json> DecryptInputs(const nlohmann::json& inputs) const;
  errors::Result<nlohmann::json> EncryptOperationInputs(const nlohmann::json& inputs,
                                                        const solution::InputList& list) const;
  errors::Result<nlohmann::json> DecryptOperationInputs(const nlohmann::json& inputs,
                                                        const solution::InputList& list) const;

  // The transaction-log chain.
  errors::Status LoadTransaction();
  // err is the operation's outcome: a running head is failed with it; none empties the chain.
  errors::Status CommitTransaction(const errors::Error& err);

  // Against other runs of the instance's name (rival_runs.cc).
  // With no instance bound: removes the instance's request, task and transaction-log records;
  // a create that made its request and no instance removes that request only, and while a
  // request of the name runs with a fresh stamp (a live run's) nothing is removed.
  errors::Status PurgeInstanceLeftovers();
  // Right after CreateInstance: whether this run owns the new instance. Pellory keeps no name
  // unique, so two runs may each have made a record of it; a run keeps its record only when it
  // sees no other resolved record of the instance after its own was resolved. One with a smaller
  // id makes it yield at once; one with a larger id is given a few seconds to yield first. A run
  // that yields deletes its instance and request records again and answers the operation of the
  // record it yielded to ("CREATE"), for its refusal.
  errors::Result<std::optional<std::string>> YieldToRivalInstance();
  // After YieldToRivalInstance kept the new instance: the records an earlier instance of the name
  // left, all but the current request.
  errors::Status PurgeOthersLeftovers();
  // On an instance this process owns, a running current request that it did not make: when its
  // watchdog stamp has gone stale its run is gone, and its running tasks and the request fail with
  // "operation timed out"; a stamp that still changes belongs to a live run, which is refused
  // with "instance has a running operation '%s'".
  errors::Status FailAbandonedRequest();
  // On an instance this process owns whose newest summary says an operation runs ("IN_PROGRESS"):
  // when the request of that run is running and its run is gone (its stamp stayed
  // the same for the stale period, Request::IsGone), its running tasks and the request fail with
  // "operation timed out" and the instance takes that end (SettleFinishedRun), so that the
  // command goes on. A live run is left alone: the command's own checks refuse it.
  errors::Status TakeOverDeadRun();
  // On an instance this process owns whose newest summary is still "IN_PROGRESS" while the
  // request record of that run has finished (its process could not write the instance's end):
  // the instance and the summary take the request's outcome, "READY" or "FAILED" with the
  // request's error, so that the next operation is not refused for good (cancel calls it when
  // there is no running request to cancel, delete before its checks). A summary whose run left
  // no request record, while no request of the instance runs, ends "FAILED" with "operation
  // timed out". A run still running is left alone.
  errors::Status SettleFinishedRun();
  // Forgets the bound instance and its siblings: its record can no longer be read.
  void ForgetInstance() { unregisterInstance(); }

  // The manifest's vendor and name and the instance's name: what the run's request, task and
  // transaction-log records are found by.
  yub::addon::instance::InstanceKey Key() const;
  // "<vendor>.<name>-<version>" of the manifest.
  std::string SolutionIdentifier() const;
  // The execution context's owner when given, else the session's user.
  errors::Result<std::string> Owner() const;

 private:
  friend struct ContextTestPeer;

  RunInputs in_;

  // The add-on.
  std::optional<solution::Solution> solution_;  // the add-on record's payload, once loaded
  entity::TypeList<solution::Solution> solution_types_;  // newest first
  std::optional<entity::Entity<solution::Solution>> solution_entity_;  // none: not in Pellory
  // The local manifest first, replaced by the one stored in the add-on record once it is loaded.
  std::shared_ptr<const solution::Manifest> manifest_;
  std::map<std::string, solution::Solution, std::less<>> solution_cache_;  // by add-on record id

  // The instance.
  std::string instance_name_;
  std::string encryption_key_;  // empty when none was given to this run
  bool instance_ownership_ = false;  // this process completes the operation on the record
  entity::TypeList<yub::addon::instance::Instance> instance_types_;  // newest first
  std::optional<yub::addon::instance::InstanceEntity> instance_entity_;  // none: no such instance
  // The payload of instance_entity_, set when the record is bound: the record keeps its payload
  // in place across its writes and reloads.
  yub::addon::instance::Instance* instance_ = nullptr;
  std::vector<yub::addon::instance::InstanceEntity> siblings_;  // the add-on's other instances
  // Records of other instances that could not be read; they count as instances all the same.
  std::vector<yub::addon::instance::DamagedInstance> damaged_siblings_;
  bool prototype_from_folder_ = false;
  yub::addon::instance::PropertyBagPtr properties_;  // over instance_'s properties
  // The add-on record the instance was made from: an entry of solution_cache_, which keeps each
  // record as first read.
  const solution::Solution* prototype_ = nullptr;

  std::optional<solution::org::Organization> organization_;
  std::optional<entity::Entity<solution::org::Organization>> organization_entity_;

  // The current request: one of requests_ (the newest when loaded, the one made by this run when
  // it made one); none before.
  yub::addon::instance::request::Request* request_ = nullptr;
  yub::addon::instance::request::Collection requests_;  // oldest first
  std::optional<yub::addon::instance::task::Task> task_;  // the running step's, set by the engine
  std::optional<yub::addon::instance::saga::Transaction> transaction_;  // none until loaded
  bool request_ownership_ = false;  // this process made the current request
  std::optional<ExecutionContext> execution_;
  nlohmann::json inputs_ = nlohmann::json::object();  // the typed input values, by input name

  // The cipher of encryption_key_, kept across the instance's updates with the keys it derived.
  const yub::addon::instance::CipherPtr& Cipher();
  yub::addon::instance::CipherPtr cipher_;
  std::string cipher_key_;

  // After a write or read of the bound record: the payload's key (Pellory does not hand it
  // back), the check of the key and the prototype.
  errors::Status refreshFromInstance(bool bound = false);
  std::string prototype_id_;  // the id prototype_ was found by
  // The bound instance's add-on: by its prototype id, else by its add-on version's name (a record
  // made again), else the folder's manifest (PrototypeFromFolder).
  errors::Result<const solution::Solution*> findPrototype();
  // Applies the change to the bound record and writes it, re-reading after a failed write.
  errors::Status updateInstanceWithReload(const std::function<errors::Status(yub::addon::instance::Instance&)>& change);
  // Forgets the bound record (the siblings too unless kept).
  void dropInstance(bool keep_siblings);
  void unregisterInstance() { dropInstance(false); }
  errors::Status bindInstance(yub::addon::instance::InstanceEntity entity);
  errors::Status failDeadRequest(yub::addon::instance::request::Request& request);
  // The request of the run whose summary is the instance's newest: made just before it.
  yub::addon::instance::request::Request* summarizedRun();
  // After the load, on an instance whose newest operation has ended: the request of that run,
  // when still running with a stale stamp (its run died before closing it), is ended as
  // FailAbandonedRequest ends one.
  errors::Status settleDeadRequests(const std::string& own_request);
};

using ContextPtr = std::unique_ptr<Context>;

// The session, the local manifest and the vendor chain, read once: "not authenticated with
// pellory" without a session; "vendor certificate is not trusted" unless Pellory trusts the
// solution folder's chain.
errors::Result<RunInputs> ReadRunInputs(solution::SolutionFolder& folder, std::shared_ptr<analytics::Collector> usage,
                                        plr::ClientPtr client);

// A context over the inputs; an absent input map is an empty one.
ContextPtr NewContext(RunInputs in, std::string instance_name, std::string encryption_key,
                      std::optional<nlohmann::json> inputs, std::optional<ExecutionContext> execution);

}  // namespace yub::addon::cmd::instance
