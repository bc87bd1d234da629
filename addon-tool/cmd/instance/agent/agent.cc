/*
 * Carries out one operation on a target add-on's instance by handing it to a program in an agent
 * machine. Realize decodes the operation from the agent's inputs, loads the target and picks an
 * entry by the operation's text. An entry validates, makes sure of a running request, marks the
 * instance as pending where needed, runs the agent steps and ends in CommitInstance, which removes
 * the machine after a failure and records the outcome. Two sets of data must be kept apart: Agent
 * holds the agent's own manifest, inputs and state, while the context is switched over to the
 * target.
 */
#include "addon-tool/cmd/instance/agent/agent.h"

#include <fmt/format.h>

#include "addon-tool/analytics/analytics.h"
#include "addon-tool/cmd/instance/agent/activities.h"
#include "addon-tool/cmd/instance/cancel/cancel.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/cmd/instance/frame.h"
#include "addon-tool/cmd/instance/upgrade/state.h"
#include "addon-tool/crypto/cipher.h"
#include "addon-tool/crypto/openssl_util.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/json.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::cmd::instance::agent {

namespace inst = ::yub::addon::instance;
using json = nlohmann::json;

namespace {

constexpr std::size_t kPassPhraseBytes = 32;
// Marks the argument keys that are inputs of the target and not settings of the run.
constexpr char kInputPrefix[] = "input-";

errors::Error WrongType(const std::string& key, const char* type) {
  return errors::Newf("argument '{}' must be a {}", key, type);
}

// Gives empty text for anything but a text value. The contains test is needed because reading a
// missing key of a const JSON object is undefined.
std::string InputText(const json& inputs, const char* name) {
  if (!inputs.is_object() || !inputs.contains(name) || !inputs[name].is_string()) return "";
  return inputs[name].get<std::string>();
}

}  // namespace

// Vendor "acme", name "db" and version "1.2.0" give "acme.db-1.2.0". The solution is looked up by
// this text.
std::string AddOnSolutionIdentifier::String() const { return fmt::format("{}.{}-{}", Vendor, Name, Version); }

// The run.

errors::Status Realize(Context& ctx, const std::string& scope, bool scope_all) {
  // Scope and scope-all are starting values; the decoded arguments replace them when they hold
  // these keys.
  RealizeContext rc{.Ctx = ctx, .Scope = scope, .ScopeAll = scope_all};
  return rc.Realize();
}

// The order of the steps matters: the arguments name the solution, the solution gives the types,
// and the types are needed to load the instance. A failure up to the choice of the operation ends
// the run without a request of its own, so no outcome is recorded on the instance.
errors::Status RealizeContext::Realize() {
  auto done = Ctx.In().Usage->Report("agent.invoke", nullptr, Ctx.In().Client);
  errors::Status result = Guard([&]() -> errors::Status {
    // Integrity and signature of the folder are checked before anything else is done with the
    // add-on.
    if (auto s = Ctx.In().Folder->ValidateIntegrityAndSignature(); !s) return s;
    Agent = std::make_unique<agent::Agent>();
    Agent->Manifest = Ctx.Manifest();
    // The agent's inputs must be copied before the arguments are decoded, because decoding
    // replaces the inputs in the context with those of the target.
    Agent->Inputs = Ctx.Inputs();
    // Also sets SolutionIdentifier, which the next line dereferences.
    if (auto s = LoadInstanceArguments(); !s) return s;
    auto solution = Ctx.LoadSolutionByName(SolutionIdentifier->String());
    if (!solution) return std::unexpected(solution.error());
    // The load can pass without finding a record, so existence is a check of its own.
    if (!Ctx.SolutionEntityInstance())
      return std::unexpected(errors::Newf("solution {} does not exist", SolutionIdentifier->String()));
    if (auto s = Ctx.LoadSolutionsOrganization(); !s) return s;
    auto types = Ctx.RealizeInstanceTypes(*solution);
    if (!types) return std::unexpected(types.error());
    // A missing instance is no error here: create needs it to be absent or failed, cancel only
    // warns, and the other entries refuse it in their validation.
    auto loaded = Ctx.LoadInstance(*types);
    if (!loaded) return std::unexpected(loaded.error());
    if (auto s = Ctx.PurgeInstanceLeftovers(); !s) return s;
    // The elements are looked at only when no organization is loaded; the run stops if one of them
    // needs the landing zone.
    if (!Ctx.Organization()) {
      auto needs = elements::HasAnyElementRequiresSLZ(*Ctx.Manifest());
      if (!needs) return std::unexpected(needs.error());
      if (*needs) {
        return std::unexpected(errors::Newf("solutions landing zone is required for solution {}",
                                            Ctx.SolutionEntityInstance()->Identifier()));
      }
    }
    // The key check in the validations passes over an empty key, so an absent one has to be
    // refused here.
    if (Ctx.EncryptionKey().empty()) return std::unexpected(errors::New("encryption key is required"));
    if (Operation == "create instance") return createInstance(*loaded);
    if (Operation == "delete instance") return deleteInstance(*loaded);
    if (Operation == "publish instance") return publishInstance(*loaded);
    if (Operation == "upgrade instance") return upgradeInstance(*loaded);
    // Both texts lead to the same entry, which then settles on the longer one.
    if (Operation == "rollback instance" || Operation == "rollback instance upgrade") return rollbackInstance(*loaded);
    // An empty second argument means the current request, whatever its operation; a name searches
    // back for the latest failed request of that kind.
    if (Operation == "retry instance") return retryInstanceRequest(*loaded, "");
    if (Operation == "retry instance upgrade") return retryInstanceRequest(*loaded, "upgrade");
    if (Operation == "retry instance rollback") return retryInstanceRequest(*loaded, "rollback");
    if (Operation == "cancel instance") return cancelInstance();
    // Any text not listed above is taken for a custom operation; one that cannot be resolved is
    // refused there.
    return invokeInstance();
  });
  done(ErrorOf(result));
  return result;
}

// Decodes the base64 text under "arguments" into a JSON object and spreads its keys over the run
// and the context. Keys it does not know are passed over, and a known key with the wrong type ends
// the decoding with an error that names it.
errors::Status RealizeContext::LoadInstanceArguments() {
  const json& inputs = Agent->Inputs;
  // A missing part becomes empty text and does not fail here; the lookup by the combined name
  // shows whether the solution exists.
  SolutionIdentifier = AddOnSolutionIdentifier{
      .Name = InputText(inputs, "name"), .Vendor = InputText(inputs, "vendor"), .Version = InputText(inputs, "version")};
  // Missing arguments arrive as empty text, which is not a JSON object either, so they are refused
  // as well.
  auto raw = crypto::Base64Decode(InputText(inputs, "arguments"));
  if (!raw) return std::unexpected(errors::Wrap(raw.error(), "cannot decode the operation arguments"));
  json doc = common::boundedjson::ParseOrDiscarded(crypto::AsText(*raw));
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(errors::New("cannot decode the operation arguments: not a JSON object"));
  // Name and key start from the context's present values, so arguments without these keys leave
  // them unchanged. The target's inputs start empty and do not mix with the agent's.
  std::string name = Ctx.InstanceName();
  std::string key_text = Ctx.EncryptionKey();
  json target_inputs = json::object();
  ExecutionContext execution;
  for (const auto& [key, value] : doc.items()) {
    if (key == "name") {
      if (!value.is_string()) return std::unexpected(WrongType(key, "text"));
      name = value.get<std::string>();
    } else if (key == "scope") {
      if (!value.is_string()) return std::unexpected(WrongType(key, "text"));
      Scope = value.get<std::string>();
    } else if (key == "scope-all") {
      if (!value.is_boolean()) return std::unexpected(WrongType(key, "boolean"));
      ScopeAll = value.get<bool>();
    } else if (key == "context") {
      if (!value.is_object()) return std::unexpected(WrongType(key, "object"));
      if (auto s = utils::ConvertJsonStructs(value, &execution); !s)
        return std::unexpected(errors::Wrap(s.error(), "cannot read the execution context"));
    } else if (key == "operation") {
      if (!value.is_string()) return std::unexpected(WrongType(key, "text"));
      Operation = value.get<std::string>();
    } else if (key == "encryption-key") {
      if (!value.is_string()) return std::unexpected(WrongType(key, "text"));
      key_text = value.get<std::string>();
    } else if (key.starts_with(kInputPrefix)) {
      // The array size counts the closing zero, so 7 - 1 = 6 characters are cut off and
      // "input-size" becomes "size". The value is taken with whatever type it has.
      target_inputs[key.substr(sizeof(kInputPrefix) - 1)] = value;
    }
  }
  // The context is switched over only after all keys have been read, so a wrong type does not
  // leave it half agent and half target.
  Ctx.TakeOperation(std::move(name), std::move(key_text), std::move(target_inputs), std::move(execution));
  return {};
}

// Validations.

namespace {

// The common checks 1 to 4 of the table, those of checks chosen.
errors::Status CommonChecks(const Context& ctx, bool exists, bool key, bool summaries, bool running) {
  // The existence check must come first, as the checks below dereference the instance. A caller
  // that leaves it out has to have tested the instance itself.
  if (exists && ctx.Instance() == nullptr) {
    return std::unexpected(errors::Newf("instance '{}' does not exist for solution {}", ctx.InstanceName(),
                                        ctx.SolutionIdentifier()));
  }
  // An instance without a property bag counts as a wrong key, since there is nothing to verify the
  // key against.
  if (key && !ctx.EncryptionKey().empty() && !(ctx.Properties() && ctx.Properties()->ValidateEncryption())) {
    return std::unexpected(
        errors::Newf("provided encryption key for instance '{}' is not valid", ctx.Instance()->Name));
  }
  if (summaries && ctx.Instance()->Requests.empty())
    return std::unexpected(errors::Newf("instance '{}' is in unexpected state", ctx.Instance()->Name));
  if (running) {
    // Looks at the request summaries kept on the instance, not at the request records in the
    // context.
    if (const inst::Request* r = ctx.Instance()->Requests.FindFirstRunning())
      return std::unexpected(errors::Newf("instance has a running operation '{}'", r->Operation));
  }
  return {};
}

errors::Status AllChecks(const Context& ctx) { return CommonChecks(ctx, true, true, true, true); }

// Keeps upgrade and rollback away from an instance that is not whole. A delete in the summaries
// blocks whatever its status. For create only the last one counts, so a failed create followed by
// a ready one passes, and so does an instance without a create summary.
errors::Status NotPartial(const Context& ctx, std::string_view verb) {
  const inst::RequestList& summaries = ctx.Instance()->Requests;
  if (summaries.FindLastByOperation(inst::kOperationDelete) != nullptr)
    return std::unexpected(errors::Newf("cannot {} partially deleted instance", verb));
  const inst::Request* created = summaries.FindLastByOperation(inst::kOperationCreate);
  if (created != nullptr && created->Status != solution::kStatusReady)
    return std::unexpected(errors::Newf("cannot {} partially created instance", verb));
  return {};
}

}  // namespace

// A missing instance is the normal case. An existing one is accepted only if all its create
// requests have failed, which lets a failed creation be repeated; a single create in another
// status means that the instance is there.
errors::Status RealizeContext::validateCreateInstance() const {
  if (Ctx.Instance() == nullptr) return {};
  if (auto s = CommonChecks(Ctx, false, true, true, true); !s) return s;
  for (const auto& summary : Ctx.Instance()->Requests) {
    if (summary.Operation == inst::kOperationCreate && summary.Status != solution::kStatusFailed)
      return std::unexpected(errors::Newf("instance '{}' already exist", Ctx.Instance()->Name));
  }
  return {};
}

errors::Status RealizeContext::validateDeleteInstance() const { return AllChecks(Ctx); }

errors::Status RealizeContext::validatePublishInstance() const {
  // Publish and invoke need the common checks and in addition that no failed operation is left
  // open.
  if (auto s = AllChecks(Ctx); !s) return s;
  return RefuseFailedOperation(Ctx);
}

errors::Status RealizeContext::validateInvokeInstance() const {
  if (auto s = AllChecks(Ctx); !s) return s;
  return RefuseFailedOperation(Ctx);
}

// The status of the last operation is not looked at here: retryInstanceRequest has already picked
// a failed request before it calls this.
errors::Status RealizeContext::validateRetryInstance() const { return AllChecks(Ctx); }

errors::Status RealizeContext::validateUpgradeInstance() const {
  if (!Ctx.SolutionEntityInstance())
    return std::unexpected(errors::Newf("solution {} does not exist", Ctx.SolutionIdentifier()));
  if (auto s = AllChecks(Ctx); !s) return s;
  return NotPartial(Ctx, "upgrade");
}

// Walks from the newest summary back and accepts a failed upgrade that comes before any ready one.
// With create ready, upgrade failed, rollback failed it passes over the rollback and finds the
// upgrade. With create ready, upgrade failed, publish ready it stops at the publish and refuses.
errors::Status RealizeContext::validateRollbackInstance() const {
  if (auto s = AllChecks(Ctx); !s) return s;
  if (auto s = NotPartial(Ctx, "rollback"); !s) return s;
  const inst::RequestList& summaries = Ctx.Instance()->Requests;
  for (auto it = summaries.rbegin(); it != summaries.rend(); ++it) {
    if (it->Status == solution::kStatusReady) break;
    if (it->Operation == inst::kOperationUpgrade && it->Status == solution::kStatusFailed) return {};
  }
  return std::unexpected(errors::Newf("instance '{}' must be in failed state to rollback", Ctx.Instance()->Name));
}

// Entries.

errors::Status RealizeContext::runEntry(const InstanceLoaded& loaded, const Entry& entry, const std::function<errors::Status()>& validate,
                                        const std::function<errors::Status()>& steps) {
  // The validation stands outside the guarded part, so a refused operation leaves without a
  // request and without CommitInstance; the instance is not touched.
  if (auto s = validate(); !s) return s;
  errors::Status ran = Guard([&]() -> errors::Status {
    // A running request that this run did not make belongs to a run that is gone.
    if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
    // A request that is still running after the line above belongs to this run and is used as it
    // is, without making a second one.
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      if (auto s = Ctx.CreateRequest(entry.Request, 0); !s) return s;
    }
    // Create and rollback leave State empty because they start the pending operation themselves in
    // their steps.
    if (!entry.State.empty()) {
      if (auto s = Ctx.StartInstanceOperationPending(loaded, entry.State); !s) return s;
    }
    if (steps) {
      if (auto s = steps(); !s) return s;
    }
    // With no elements there is no work for a machine. The early return is a success, and the
    // commit below still completes the operation.
    if (entry.SkipWithoutElements && Ctx.Instance() != nullptr && Ctx.Instance()->Elements.empty()) {
      logging::WithFields({{"name", Ctx.InstanceName()}}).Debug("Instance has no elements: nothing to hand over");
      return {};
    }
    return ExecuteOperation();
  });
  // Clears the stored upgrade state after success only, since a later rollback needs it after a
  // failure. It has its own guard so that a fault here still leads on to the commit.
  errors::Status finished = Guard([&]() -> errors::Status {
    if (ran && entry.ClearUpgradeState && Ctx.EntityInstance()) {
      Ctx.Properties()->Set(upgrade::kStateProperty, nullptr);
      if (auto s = Ctx.SaveInstance(); !s) return s;
    }
    return {};
  });
  // The error of the operation takes precedence; that of the clearing counts only when the
  // operation itself went well.
  errors::Error err = ErrorOf(ran);
  if (!err) err = ErrorOf(finished);
  if (errors::Error final = CommitInstance(err)) return std::unexpected(final);
  return {};
}

// Two ways in. Without an instance the request is made first and then a new pending record. With
// one left by a failed creation, the common path is used and the existing record is brought up to
// the present scope and runtime.
errors::Status RealizeContext::createInstance(const InstanceLoaded& loaded) {
  if (Ctx.Instance() == nullptr) {
    if (auto s = validateCreateInstance(); !s) return s;
    errors::Status ran = Guard([&]() -> errors::Status {
      if (auto s = Ctx.CreateRequest("create", 0); !s) return s;
      if (auto s = Ctx.CreateInstancePending(loaded, inst::kOperationCreate, Scope, ScopeAll); !s) return s;
      return ExecuteOperation();
    });
    if (errors::Error final = CommitInstance(ErrorOf(ran))) return std::unexpected(final);
    return {};
  }
  return runEntry(loaded, {.Request = "create"}, [&] { return validateCreateInstance(); },
                  [&]() -> errors::Status {
                    // The scope is parsed into a local first, so a bad one leaves the scope of the
                    // instance as it was.
                    auto scope = inst::ParseScope(*Ctx.In().Client, Scope, ScopeAll);
                    if (!scope) return std::unexpected(scope.error());
                    Ctx.Instance()->Scope = std::move(*scope);
                    Ctx.Instance()->Runtime = Ctx.In().Runtime;
                    return Ctx.StartInstanceOperationPending(loaded, inst::kOperationCreate);
                  });
}

errors::Status RealizeContext::deleteInstance(const InstanceLoaded& loaded) {
  // An instance without elements is completed without a machine, since there is nothing in it to
  // remove.
  return runEntry(loaded, {.Request = "delete", .State = inst::kOperationDelete, .SkipWithoutElements = true},
                  [&] { return validateDeleteInstance(); }, nullptr);
}

errors::Status RealizeContext::publishInstance(const InstanceLoaded& loaded) {
  return runEntry(loaded, {.Request = "publish", .State = inst::kOperationPublish, .SkipWithoutElements = true},
                  [&] { return validatePublishInstance(); }, nullptr);
}

errors::Status RealizeContext::upgradeInstance(const InstanceLoaded& loaded) {
  // There is no skip for missing elements here: the upgrade goes to the machine even when the
  // instance has none.
  return runEntry(loaded, {.Request = "upgrade", .State = inst::kOperationUpgrade, .ClearUpgradeState = true},
                  [&] { return validateUpgradeInstance(); }, nullptr);
}

errors::Status RealizeContext::rollbackInstance(const InstanceLoaded& loaded) {
  return runEntry(loaded, {.Request = "rollback", .ClearUpgradeState = true}, [&] { return validateRollbackInstance(); },
                  [&]() -> errors::Status {
                    // The machine gets this field as its operation. Setting it here gives the
                    // program one and the same text, whether the run came in as a rollback, a
                    // rollback of an upgrade or a retry of either.
                    Operation = "rollback instance upgrade";
                    if (auto s = Ctx.StartInstanceOperationPending(loaded, inst::kOperationRollback); !s) return s;
                    // Without a stored upgrade state there is nothing to go back by. As the
                    // request exists by now, the refusal is recorded as its outcome.
                    auto state = upgrade::GetUpgradeStateProperty(*Ctx.Properties());
                    if (!state) return std::unexpected(state.error());
                    if (!*state)
                      return std::unexpected(errors::Newf("instance '{}' cannot be rolled back", Ctx.InstanceName()));
                    return {};
                  });
}

// Runs an operation that the manifest defines. Unlike the other entries it does not mark the
// instance as pending, and it does not go through runEntry.
errors::Status RealizeContext::invokeInstance() {
  if (auto s = validateInvokeInstance(); !s) return s;
  errors::Status ran = Guard([&]() -> errors::Status {
    if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      // An operation text without a usable name ends here, before a request has been made for it.
      auto name = inst::request::GetInvokeOperation(Operation);
      if (!name || name->empty()) return std::unexpected(errors::Newf("unsupported operation {}", Operation));
      // The manifest of the instance's prototype is preferred where there is one; the context's
      // manifest is the fallback. Name and inputs of the request come from the operation found
      // there.
      const solution::Manifest& manifest = Ctx.InstancePrototype() ? Ctx.InstancePrototype()->Manifest : *Ctx.Manifest();
      auto operation = manifest.Operations.Get(*name);
      if (!operation) return std::unexpected(operation.error());
      if (auto s = Ctx.CreateOperationRequest((*operation)->Name, (*operation)->Inputs, 0); !s) return s;
    }
    // A custom operation runs its program whatever elements the instance has: skipping it would
    // report an operation that never ran as done.
    return ExecuteOperation();
  });
  if (errors::Error final = CommitInstance(ErrorOf(ran))) return std::unexpected(final);
  return {};
}

// Finds the failed request, restores its inputs and starts the entry for its operation again. The
// entry makes a new request; the failed one serves only as the source.
errors::Status RealizeContext::retryInstanceRequest(const InstanceLoaded& loaded, const std::string& sub_operation) {
  inst::request::Request* chosen = nullptr;
  if (!sub_operation.empty()) {
    // Goes from the newest request back and stops at the first success, because a failure before
    // that has been overtaken. With upgrade failed and then rollback failed, "upgrade" passes over
    // the rollback and still finds its request.
    for (auto it = Ctx.Requests().rbegin(); it != Ctx.Requests().rend(); ++it) {
      if (it->HasSucceeded()) break;
      if (it->HasFailed() && it->Operation() == sub_operation) {
        chosen = &*it;
        break;
      }
    }
    if (chosen == nullptr) return std::unexpected(errors::Newf("cannot retry operation '{}'", sub_operation));
  } else {
    // Without a name only the current request can be retried, and only if it has failed.
    if (Ctx.Request() == nullptr) return std::unexpected(errors::New("cannot retry last failed operation"));
    if (!Ctx.Request()->HasFailed())
      return std::unexpected(errors::Newf("cannot retry operation '{}'", Ctx.Request()->Operation()));
    chosen = Ctx.Request();
  }
  if (auto s = validateRetryInstance(); !s) return s;
  // The inputs are decrypted and put into the context in place of those given now, so the retry
  // works with the inputs of the failed run.
  auto inputs = Ctx.DecryptInputs(json(chosen->Inputs()));
  if (!inputs) return std::unexpected(errors::Wrap(inputs.error(), "cannot read the inputs of the retried request"));
  Ctx.TakeInputs(std::move(*inputs));
  const std::string operation = chosen->Operation();
  if (operation == "create") return createInstance(loaded);
  if (operation == "delete") return deleteInstance(loaded);
  if (operation == "upgrade") return upgradeInstance(loaded);
  if (operation == "rollback") return rollbackInstance(loaded);
  // Publish and custom operations are among those without a retry and end here.
  return std::unexpected(
      errors::Newf("cannot retry operation '{}'", Ctx.Request() != nullptr ? Ctx.Request()->Operation() : operation));
}

// A missing instance and a missing running request give a warning and success, so a cancel can be
// repeated. CommitInstance is not called, so this entry does not finish the request itself.
errors::Status RealizeContext::cancelInstance() {
  return Guard([&]() -> errors::Status {
    if (Ctx.Instance() == nullptr) {
      logging::Default().Warnf("Instance '{}' does not exist", Ctx.InstanceName());
      return {};
    }
    if (Ctx.Request() == nullptr || !Ctx.Request()->IsRunning()) {
      logging::Default().Warnf("Instance '{}' does not have any running requests", Ctx.Instance()->Name);
      return {};
    }
    return cancelRequest(*Ctx.Request());
  });
}

errors::Status RealizeContext::cancelRequest(inst::request::Request& request) {
  cancel::RealizeContext canceller{.Ctx = Ctx};
  return canceller.CancelRequest(request);
}

// Execution.

ActivityList RealizeContext::BuildAgentActivities() {
  // The order of the list is the order of execution, and the steps refer to this object, so the
  // list must not outlive it.
  return ActivityList{NewCreateAgentActivity(*this), NewInsertMediaToAgentActivity(*this),
                      NewUpdateAgentVmExtraConfigActivity(*this), NewWaitOperationToCompleteActivity(*this),
                      NewCleanAgentActivity(*this)};
}

errors::Status RealizeContext::ExecuteOperation() {
  // The timer starts before any slow work; CommitInstance stops it just before it finishes the
  // request.
  Ctx.Request()->StartWatchdogTimer();
  ActivityList list = BuildAgentActivities();
  int64_t counted = 0;
  // Create, insert media, update and clean have a text and the wait step has none, so the total is
  // 4. The engine counts completed steps by the same rule, so the two numbers meet at the end.
  for (const auto& a : list) {
    if (!a->GetOperation().empty()) ++counted;
  }
  if (auto s = Ctx.Request()->UpdateTotalSteps(counted); !s) return s;
  // Must come before the first clean, which builds its element contexts from the bag and the store
  // made here.
  if (auto s = loadAgentState(); !s) return s;
  // What an earlier run left is removed before anything is deployed: this request's machine (a
  // run that carried it before) and the machines of the target's failed runs. A machine of
  // another run that may still be going is never touched.
  if (auto s = NewCleanAgentActivity(*this)->Run(); !s) return s;
  if (auto s = cleanFailedRuns(); !s) return s;
  // The clean calls above ran directly and left no log entries, tasks or counted steps; only this
  // list does.
  return list.Execute(Ctx);
}

// Removes what failed runs of the target have left, in reverse manifest order. The own request is
// left out, as the clean step has just dealt with it. An error stops the operation before anything
// is deployed.
errors::Status RealizeContext::cleanFailedRuns() {
  const std::string own = RunId();
  for (const auto& request : Ctx.Requests()) {
    if (!request.HasFailed() || request.Identifier() == own) continue;
    const auto& elements = Agent->Manifest->Elements;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
      auto kind = elements::element::GetManifestType(it->Type);
      if (!kind) return std::unexpected(kind.error());
      // Nothing of that run is recorded here (this run has made nothing yet): only what it
      // named is looked up.
      elements::element::Context ectx = BuildElementContext(it->Name);
      // Replaces the id of this run that BuildElementContext put in, so the clean looks for the
      // things of the failed run and not for its own.
      ectx.RunId = request.Identifier();
      if (auto s = (*kind)->Clean(ectx, *it); !s) return s;
    }
  }
  return {};
}

std::string RealizeContext::RunId() const { return Ctx.Request() != nullptr ? Ctx.Request()->Identifier() : ""; }

// Gives the agent a fresh state for each execution. Its properties are encrypted under a random
// phrase that is handed to the cipher and stored nowhere else here: 32 bytes, written as 64 hex
// digits.
errors::Status RealizeContext::loadAgentState() {
  auto phrase = crypto::RandomBytes(kPassPhraseBytes);
  if (!phrase) return std::unexpected(phrase.error());
  // The state is replaced before the bag and the store are made, because both are made from it.
  Agent->State = inst::Instance{};
  Agent->Properties =
      Agent->State.NewPropertyBag()->WithNewEncryption(crypto::NewCipher(crypto::HexLower(*phrase)));
  for (const auto& [name, value] : Agent->Inputs.items()) {
    // An input given as null is treated as not given. Of the others, those that the agent's
    // manifest declares as secure are stored encrypted, and one that the manifest does not know is
    // stored plainly.
    if (value.is_null()) continue;
    const solution::Input* input = Agent->Manifest->Inputs.Find(name);
    if (input != nullptr && input->Secure) {
      Agent->Properties->SetSecure(name, value);
    } else {
      Agent->Properties->Set(name, value);
    }
  }
  Agent->Resources = inst::NewResourceStore(Agent->State, {});
  return {};
}

// Mixes two sources on purpose: folder, properties, resources and manifest are the agent's, while
// instance, siblings and organization are the target's. Elements are thus made from the agent's
// description but on behalf of the target.
elements::element::Context RealizeContext::BuildElementContext(const std::string& element_name) {
  elements::element::Context out;
  out.Client = Ctx.In().Client;
  out.Folder = Ctx.In().Folder;
  out.ElementName = element_name;
  out.Logger = logging::Default().WithFields({{"element", element_name}});
  if (Ctx.Instance() != nullptr) {
    out.Instance = Ctx.Instance();
    out.EntityInstance = Ctx.EntityInstance() ? &*Ctx.EntityInstance() : nullptr;
    // The owner is whoever started the latest request on the instance; without a request summary
    // it stays unset.
    if (const auto* last = Ctx.Instance()->Requests.Last()) out.Owner = last->StartedBy;
  } else {
    // The steps name what they make after the target; nothing of it is saved.
    Placeholder = inst::Instance{};
    Placeholder.Name = Ctx.InstanceName();
    out.Instance = &Placeholder;
  }
  out.Siblings = Ctx.Siblings();
  out.Properties = Agent->Properties;
  out.Resources = Agent->Resources;
  out.Manifest = Agent->Manifest;
  out.Organization = Ctx.Organization() ? &*Ctx.Organization() : nullptr;
  out.OrganizationEntityInstance = Ctx.OrganizationEntityInstance() ? &*Ctx.OrganizationEntityInstance() : nullptr;
  out.Runtime = Ctx.In().Runtime;
  // The elements find their things by this id, which is what lets a later run remove what a failed
  // one has left.
  out.RunId = RunId();
  return out;
}

// Ends every entry that got past its validation. Takes the error of the operation, empty for
// success, and returns the one to report, which can differ when completing the instance fails.
errors::Error RealizeContext::CommitInstance(errors::Error err) {
  errors::Error result = err;
  errors::Status committed = Guard([&]() -> errors::Status {
    // The machine goes, whatever became of the operation.
    if (err && Agent && Agent->Properties) (void)NewCleanAgentActivity(*this)->Run();
    if (Ctx.EntityInstance()) {
      // The record is completed only by a run that holds it. The call takes the outcome and can
      // return another, which is then the one that reaches the request.
      if (Ctx.HasInstanceOwnership()) result = Ctx.CompleteInstanceOperation(result);
    } else {
      Ctx.ForgetInstance();
    }
    return {};
  });
  // A fault during the completion replaces the outcome, so the request does not end as a success.
  if (!committed) result = committed.error();
  // A record that had ended before this run (it failed before making its own) stays as it is.
  if (Ctx.Request() != nullptr && Ctx.Request()->IsRunning()) {
    Ctx.Request()->StopWatchdogTimer();
    (void)Ctx.Request()->Finish(result);
  }
  (void)Ctx.PurgeInstanceLeftovers();
  // Logged last and only without an error, when instance and request have been dealt with.
  if (!result) logging::WithFields({{"name", Ctx.InstanceName()}, {"operation", Operation}}).Info("Agent operation completed");
  return result;
}

}  // namespace yub::addon::cmd::instance::agent
