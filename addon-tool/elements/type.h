// The element kind as the commands see it: its manifest name, display name and flags, and the seven
// element operations. Kinds are owned by the registry (elements/element/kind.h) and live for the
// process; each kind's definition record and its operations come with the kind's own package.
#pragma once

#include <memory>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/solution/manifest.h"

namespace yub::addon::elements {

namespace element {
struct Context;
class Spec;
}  // namespace element

class Type {
 public:
  virtual ~Type() = default;

  // The operations run the element that the context's manifest and element name designate (the
  // manifest element given is not consulted). For kinds with deliverables they set the
  // context's ArtifactDirectory; every other change they make is through its shared objects.
  virtual errors::Status Clean(element::Context& ctx, const solution::Element& element) const = 0;
  virtual errors::Status CommitUpgrade(element::Context& ctx, const solution::Element& element) const = 0;
  virtual errors::Status Create(element::Context& ctx, const solution::Element& element) const = 0;
  virtual const std::string& Name() const = 0;
  // The display name, or the kind name when it has none.
  virtual const std::string& FriendlyName() const = 0;
  // The element has an artifact folder in the solution folder.
  virtual bool HasDeliverables() const = 0;
  // The kind's definition has publishing settings (a scope or a publish list).
  virtual bool HasScope() const = 0;
  // The element's definition may change between add-on versions.
  virtual bool IsMutable() const = 0;
  // A new, zero-valued definition record of the kind; none while the kind's record is not bound.
  virtual std::unique_ptr<element::Spec> NewSpec() const = 0;
  // Only for kinds whose HasScope is true; others fail.
  virtual errors::Status PublishToTenants(element::Context& ctx, const solution::Element& element) const = 0;
  virtual errors::Status Remove(element::Context& ctx, const solution::Element& element) const = 0;
  // The element can only be realized in an organization with a solutions landing zone.
  virtual bool RequiresSLZ() const = 0;
  virtual errors::Status RollbackUpgrade(element::Context& ctx, const solution::Element& element) const = 0;
  virtual errors::Status Upgrade(element::Context& ctx, const solution::Element& element) const = 0;
};

}  // namespace yub::addon::elements
