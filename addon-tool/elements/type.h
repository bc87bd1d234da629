// The element kind as the commands see it: its manifest name, display name and flags. Kinds are
// owned by the registry (elements/element/kind.h) and live for the process; the element operations come
// with each kind's own package.
#pragma once

#include <string>

namespace yub::addon::elements {

class Type {
 public:
  virtual ~Type() = default;
  virtual const std::string& Name() const = 0;
  // The display name, or the kind name when it has none.
  virtual const std::string& FriendlyName() const = 0;
  // The element has an artifact folder in the solution folder.
  virtual bool HasDeliverables() const = 0;
  // The element can only be realized in an organization with a solutions landing zone.
  virtual bool RequiresSLZ() const = 0;
  // The element's spec may change between add-on versions.
  virtual bool IsMutable() const = 0;
  // The kind's spec has publishing settings (a scope or a publish list).
  virtual bool HasScope() const = 0;
};

}  // namespace yub::addon::elements
