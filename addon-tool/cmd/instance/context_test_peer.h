// For unit tests that set an operation context up by hand instead of loading it: the run's
// inputs, the proofs of the load steps and the binding of an instance record. Tests only.
#pragma once

#include <utility>

#include "addon-tool/cmd/instance/context.h"

namespace yub::addon::cmd::instance {

struct ContextTestPeer {
  static TypesRealized Types() { return TypesRealized(); }
  static InstanceLoaded Loaded() { return InstanceLoaded(); }
  // The run's inputs, to set as a run would have read them.
  static RunInputs& Inputs(Context& ctx) { return ctx.in_; }
  // The context's state, to set as its steps would have left it.
  static std::optional<solution::Solution>& Solution(Context& c) { return c.solution_; }
  static entity::TypeList<solution::Solution>& SolutionEntityTypes(Context& c) { return c.solution_types_; }
  static std::optional<entity::Entity<solution::Solution>>& SolutionEntityInstance(Context& c) {
    return c.solution_entity_;
  }
  static std::shared_ptr<const solution::Manifest>& Manifest(Context& c) { return c.manifest_; }
  static std::string& InstanceName(Context& c) { return c.instance_name_; }
  static std::string& EncryptionKey(Context& c) { return c.encryption_key_; }
  static bool& HasInstanceOwnership(Context& c) { return c.instance_ownership_; }
  static entity::TypeList<yub::addon::instance::Instance>& EntityTypes(Context& c) { return c.instance_types_; }
  static std::optional<yub::addon::instance::InstanceEntity>& EntityInstance(Context& c) { return c.instance_entity_; }
  static yub::addon::instance::Instance*& Instance(Context& c) { return c.instance_; }
  static yub::addon::instance::PropertyBagPtr& Properties(Context& c) { return c.properties_; }
  static yub::addon::instance::request::Request*& Request(Context& c) { return c.request_; }
  static yub::addon::instance::request::Collection& Requests(Context& c) { return c.requests_; }
  static bool& HasRequestOwnership(Context& c) { return c.request_ownership_; }
  static std::optional<yub::addon::instance::saga::Transaction>& Transaction(Context& c) { return c.transaction_; }
  static std::optional<ExecutionContext>& Execution(Context& c) { return c.execution_; }
  static nlohmann::json& InputValues(Context& c) { return c.inputs_; }
  // Binds the record as a load does (its key checked, its prototype looked up).
  static errors::Status Bind(Context& ctx, yub::addon::instance::InstanceEntity entity) {
    return ctx.bindInstance(std::move(entity));
  }
};

}  // namespace yub::addon::cmd::instance
