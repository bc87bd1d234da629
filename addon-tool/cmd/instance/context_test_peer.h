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
  // Binds the record as a load does (its key checked, its prototype looked up).
  static errors::Status Bind(Context& ctx, yub::addon::instance::InstanceEntity entity) {
    return ctx.bindInstance(std::move(entity));
  }
};

}  // namespace yub::addon::cmd::instance
