/*
 * Switches the operation context between a staged view of the properties and the instance's own as
 * the instance record is saved and reloaded. AttachToInstance reads the stored state once and
 * registers two hooks that write it before a save and read it back afterwards. The prototypes and
 * staging_ travel in that state, so a later run continues from what an earlier one saved. The
 * switch depends on one comparison: whether the instance's Prototype equals TargetPrototype.
 */
#include "addon-tool/cmd/instance/upgrade/context.h"

#include "addon-tool/cmd/instance/upgrade/state.h"
#include "addon-tool/cmd/instance/day_two.h"
#include "addon-tool/crypto/cipher.h"
#include "addon-tool/instance/tracking.h"
#include "addon-tool/logging/logging.h"

namespace yub::addon::cmd::instance::upgrade {

namespace inst = yub::addon::instance;

// The hooks copy this shared cell and not the object, so they can outlive the context and still
// see that it has gone.
Context::Context(instance::Context& ctx) : Ctx(ctx), self_(std::make_shared<Context*>(this)) {}

Context::~Context() {
  *self_ = nullptr;
  // The combined bag refers to this context's staging map.
  if (combined_ && Ctx.Properties() == combined_) Ctx.UseProperties(InstanceProperties);
}

inst::CipherPtr Context::InstanceCipher() const {
  if (Ctx.Instance() == nullptr || Ctx.Instance()->EncryptionKey.empty()) return nullptr;
  return crypto::NewCipher(Ctx.Instance()->EncryptionKey);
}

errors::Status Context::AttachToInstance() {
  if (!Ctx.EntityInstance()) return {};
  // The first read comes before the registration, so a state that cannot be read leaves no hooks
  // behind.
  if (auto s = updateContextFromInstance(*Ctx.EntityInstance()); !s) return s;
  std::shared_ptr<Context*> self = self_;
  Ctx.EntityInstance()->RegisterPreUpdateHook([self](inst::InstanceEntity& e) -> errors::Status {
    return *self ? (*self)->saveContextToInstance(e) : errors::Status();
  });
  Ctx.EntityInstance()->RegisterPostUpdateHook([self](inst::InstanceEntity& e) -> errors::Status {
    return *self ? (*self)->updateContextFromInstance(e) : errors::Status();
  });
  return {};
}

errors::Status Context::updateContextFromInstance(inst::InstanceEntity&) {
  // A new binding of the instance gives the operation context a new bag over the instance's
  // properties; otherwise the instance's bag is still the one taken before.
  if (!combined_ || Ctx.Properties() != combined_ || !InstanceProperties) InstanceProperties = Ctx.Properties();
  // Taken out of use first, because the combined bag and the staging map beneath it are about to
  // be rebuilt.
  Ctx.UseProperties(nullptr);
  combined_.reset();
  UpgradeProperties.reset();
  if (!InstanceProperties || Ctx.Instance() == nullptr) return {};

  auto state = GetUpgradeStateProperty(*InstanceProperties);
  if (!state) return std::unexpected(state.error());
  inst::CipherPtr cipher = InstanceCipher();
  // Only a stored state overwrites the prototypes; ones set in memory and not saved yet survive a
  // reload.
  if (*state) {
    SourcePrototype = (*state)->SourcePrototype;
    TargetPrototype = (*state)->TargetPrototype;
    if ((*state)->Properties) {
      staging_ = std::move(*(*state)->Properties);
      UpgradeProperties = inst::NewPropertyBag(staging_);
      if (cipher) UpgradeProperties = UpgradeProperties->WithEncryption(cipher);
    }
  }

  // With target "t" in the state, an instance on "s" is still staged and one on "t" is committed.
  // The move below happens after the save that changed the prototype, so the stored state keeps
  // the staged map until the next save; a run that stops in between finds it there and repeats the
  // move.
  if (!TargetPrototype.empty() && Ctx.Instance()->Prototype == TargetPrototype) {
    // Committed: the staged values become the instance's own, as stored (secure values stay
    // enciphered: both bags use the instance key).
    if (UpgradeProperties) {
      for (const auto& [name, value] : staging_) {
        // Nulls and hidden names are not copied, so whatever the instance holds under those names
        // stays.
        if (value.is_null() || name.starts_with(inst::kHiddenPrefix)) continue;
        Ctx.Instance()->Properties[name] = value;
      }
      UpgradeProperties.reset();
      staging_.clear();
    }
    Ctx.UseProperties(InstanceProperties);
    return {};
  }

  // Without a stored map the staging starts empty, which also discards the values of a state that
  // was just removed. A fresh map has no key-check property yet, hence WithNewEncryption here,
  // while a map read from the state brings its own and takes WithEncryption.
  if (!UpgradeProperties) {
    staging_.clear();
    UpgradeProperties = inst::NewPropertyBag(staging_);
    if (cipher) UpgradeProperties = UpgradeProperties->WithNewEncryption(cipher);
  }
  combined_ = inst::NewMultiPropertyBag({UpgradeProperties, InstanceProperties});
  Ctx.UseProperties(combined_);
  return {};
}

errors::Status Context::saveContextToInstance(inst::InstanceEntity&) {
  if (!InstanceProperties || Ctx.Instance() == nullptr) return {};
  std::optional<StateProperty> state;
  state.emplace(StateProperty{.SourcePrototype = SourcePrototype, .TargetPrototype = TargetPrototype});
  if (UpgradeProperties) state->Properties = UpgradeProperties->GetInnerMap();
  if (auto s = UpdateUpgradeStateProperty(*InstanceProperties, state); !s) return s;
  // The state was set through the bag, so the bag's map is copied back to the payload that gets
  // saved.
  Ctx.Instance()->Properties = InstanceProperties->GetInnerMap();
  return {};
}

errors::Result<InstanceLoaded> Context::LoadInstance(const errors::Result<SolutionLoaded>& solution) {
  auto loaded = Ctx.LoadInstanceAfter(solution, /*only_of_solution=*/true);
  if (!loaded) return loaded;
  if (auto s = AttachToInstance(); !s) return std::unexpected(s.error());
  return loaded;
}

errors::Status Context::LoadSourceSolution() {
  // After the commit the instance names the target, so a saved SourcePrototype must win: state
  // source "s" with the instance on "t" loads "s". On a first run there is no state and the
  // instance still names the source.
  const std::string& id = !SourcePrototype.empty() ? SourcePrototype
                          : Ctx.Instance() != nullptr ? Ctx.Instance()->Prototype
                                                    : SourcePrototype;
  auto found = Ctx.SolutionEntityTypes().FindEntityById(id);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return std::unexpected(errors::Newf("solution {} does not exist", Ctx.Instance() ? Ctx.Instance()->Prototype : id));
  SourceSolutionEntityInstance.emplace(std::move(**found));
  SourceSolution = SourceSolutionEntityInstance->Object();
  SourceManifest = std::make_shared<const solution::Manifest>(SourceSolution->Manifest);
  logging::WithFields({{"name", SourceSolutionEntityInstance->Name()}, {"status", SourceSolution->Status}})
      .Debug("Found existing Solution Add-On");
  return {};
}

errors::Status Context::OpenRequest(const std::string& operation, int64_t steps) {
  // Only a live run's request is carried on (the agent run's, or this process's own after a
  // hand-over); one left running by a run that is gone is ended first.
  if (auto s = Ctx.FailAbandonedRequest(); !s) return s;
  // Steps add up over the runs that share a request: a running one with a total of 4, opened again
  // for 3 steps, goes to 7.
  if (Ctx.Request() != nullptr && Ctx.Request()->IsRunning())
    return Ctx.Request()->UpdateTotalSteps(Ctx.Request()->TotalSteps() + steps);
  return Ctx.CreateRequest(operation, steps);
}

errors::Error Context::CommitOperation(errors::Error err, const char* success_text) {
  // The completion's save then removes the state with whatever is still staged.
  if (!err && Ctx.HasInstanceOwnership()) {
    // An empty prototype makes the save hook remove the state property. After an error both stay,
    // so the state remains for another run.
    SourcePrototype.clear();
    TargetPrototype.clear();
  }
  return CommitInstanceOperation(
      Ctx, std::move(err),
      Completion{.SuccessText = success_text,
                 .SuccessFields = {{"sourceVersion", SourceManifest ? SourceManifest->Version : std::string()},
                                   {"targetVersion", Ctx.Manifest()->Version}}});
}

// Needs a bound instance. A failed call returns its own error; the failure text is for a call that
// succeeds without giving a task.
errors::Status Context::InvokeOnInstance(const utils::JsonMap& arguments, const std::string& failure) {
  auto task = Ctx.EntityInstance()->InvokeBehavior("invoke", arguments, std::nullopt);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::unexpected(errors::New(failure));
  return inst::TrackBehaviorInvocation(Ctx.In().Client, Ctx.Key(),
                                       &*Ctx.EntityInstance(), (*task)->Id, "invoke");
}

}  // namespace yub::addon::cmd::instance::upgrade
