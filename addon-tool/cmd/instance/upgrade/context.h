// The upgrade context: an operation context (cmd/instance) together with what an upgrade or its
// rollback keeps across runs, the add-on record the instance comes from (source) and the one it
// goes to (target), and the staging bag where every property the run writes waits for the commit.
//
// Bound to an instance (AttachToInstance), it hooks into every save and reload of the instance
// record: before a save it writes the state into the instance's own properties, after one it
// reads the state back. While the instance still belongs to the source add-on, the operation
// context's bag is the staging bag over the instance's own (reads prefer staged values, writes
// land in the staging bag); once the commit has pointed the instance at the target, the staged
// values move into the instance's own properties and the bag is the instance's own again.
//
// One thread; the context must outlive no operation context it was made over (it detaches itself
// when it goes).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "addon-tool/cmd/instance/context.h"
#include "addon-tool/elements/element/context.h"
#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/instance/instance.h"
#include "addon-tool/instance/property_bag.h"
#include "addon-tool/solution/addon.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/utils/json.h"

namespace yub::addon::cmd::instance::upgrade {

class Context {
 public:
  explicit Context(instance::Context& ctx);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  instance::Context& Ctx;
  std::string SourcePrototype;  // empty while no upgrade state exists
  std::string TargetPrototype;
  yub::addon::instance::PropertyBagPtr InstanceProperties;  // the instance's own bag
  yub::addon::instance::PropertyBagPtr UpgradeProperties;   // the staging bag, or none
  std::optional<solution::Solution> SourceSolution;
  std::optional<entity::Entity<solution::Solution>> SourceSolutionEntityInstance;
  std::shared_ptr<const solution::Manifest> SourceManifest;

  // Runs updateContextFromInstance once on the bound instance and hooks the two hooks into its
  // saves and reloads. No instance: nothing.
  errors::Status AttachToInstance();

  // The two hooks.
  errors::Status updateContextFromInstance(yub::addon::instance::InstanceEntity& entity);
  errors::Status saveContextToInstance(yub::addon::instance::InstanceEntity& entity);

  elements::element::Context BuildElementContext(const yub::addon::instance::Element& element) {
    return Ctx.BuildElementContext(element);
  }

  // After the add-on step: the operation context's instance of the solution, then AttachToInstance.
  errors::Result<InstanceLoaded> LoadInstance(const errors::Result<SolutionLoaded>& solution);

  // The source add-on record by SourcePrototype when set, else by the instance's prototype;
  // "solution %s does not exist" (the instance's prototype) when there is none.
  errors::Status LoadSourceSolution();

  // The request of a run of steps: the current one when it is running (its total raised by the
  // steps), else a new one of that operation. A running one that a run now gone left on an
  // instance this process owns is failed "operation timed out" first.
  errors::Status OpenRequest(const std::string& operation, int64_t steps);
  // The end of an upgrade or rollback run with its outcome err (CommitInstanceOperation of
  // cmd/instance, no "OnError" triggers); on success of the owner the prototypes are cleared
  // first, so that the completion's save removes the state. The success line carries both versions.
  errors::Error CommitOperation(errors::Error err, const char* success_text);
  // Asks Pellory to run the operation (behaviour "invoke" on the instance record with those
  // arguments) and follows the run; failure is the error when no platform task comes back.
  errors::Status InvokeOnInstance(const utils::JsonMap& arguments, const std::string& failure);

 private:
  yub::addon::instance::CipherPtr InstanceCipher() const;

  // The staging bag's map; the bags over it refer to it, so it lives as long as the context.
  yub::addon::instance::PropertyMap staging_;
  // The combined bag last handed to the operation context.
  yub::addon::instance::PropertyBagPtr combined_;
  // Cleared when the context goes, so that hooks left on the entity do nothing.
  std::shared_ptr<Context*> self_;
};

}  // namespace yub::addon::cmd::instance::upgrade
