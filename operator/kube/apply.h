// The server-side apply engine: applies an object as its field manager, forcing ownership of
// conflicting fields, and writes only when a forced dry run shows that the object would change,
// so that applying an unchanged object causes no write, no new resourceVersion and no event.
//
//   ApplyEngine engine(client, "yub-operator");
//   auto action = engine.Apply(ctx, obj);   // "created", "configured" or "unchanged"
//
// Holds no state between calls; safe to use from several threads when the client is.
#pragma once

#include <string>

#include "operator/kube/client.h"

namespace yub::op::kube {

inline constexpr const char* kCreated = "created";
inline constexpr const char* kConfigured = "configured";
inline constexpr const char* kUnchanged = "unchanged";

class ApplyEngine {
 public:
  ApplyEngine(Client& client, std::string field_manager)
      : client_(client), field_manager_(std::move(field_manager)) {}

  // Applies obj and fills it with the result (the live object when unchanged). Failures read
  // "<subject> apply failed, error: <cause>".
  base::Result<std::string> Apply(const Context& ctx, Unstructured& obj);

  const std::string& FieldManager() const { return field_manager_; }

 private:
  Client& client_;
  std::string field_manager_;
};

// Equal apart from metadata.managedFields (the comparison of a dry-run result and the live
// object).
bool SameApartFromManagedFields(const Object& a, const Object& b);

}  // namespace yub::op::kube
