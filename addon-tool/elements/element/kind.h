// The element kind registry: the ten kinds a manifest's `type` may name, filled once before any
// command runs and read-only afterwards.
#pragma once

#include <string>
#include <vector>

#include "addon-tool/elements/type.h"
#include "addon-tool/errors/errors.h"

namespace yub::addon::elements::element {

class elemType : public elements::Type {
 public:
  elemType(std::string name, std::string friendly_name, bool has_deliverables, bool requires_slz,
           bool is_mutable, bool has_scope)
      : name_(std::move(name)), friendly_name_(std::move(friendly_name)),
        has_deliverables_(has_deliverables), requires_slz_(requires_slz), is_mutable_(is_mutable),
        has_scope_(has_scope) {}

  const std::string& Name() const override { return name_; }
  const std::string& FriendlyName() const override {
    return friendly_name_.empty() ? name_ : friendly_name_;
  }
  bool HasDeliverables() const override { return has_deliverables_; }
  bool RequiresSLZ() const override { return requires_slz_; }
  bool IsMutable() const override { return is_mutable_; }
  bool HasScope() const override { return has_scope_; }

 private:
  std::string name_;
  std::string friendly_name_;
  bool has_deliverables_;
  bool requires_slz_;
  bool is_mutable_;
  bool has_scope_;
};

// The registry entry of the kind name; "invalid element type %s" for any other name.
errors::Result<const elements::Type*> GetManifestType(const std::string& name);

// Every registered kind, in the registry's order.
std::vector<const elements::Type*> Kinds();

}  // namespace yub::addon::elements::element
