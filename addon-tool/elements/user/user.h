// The "user" element: a local Pellory user with one role, in the Solutions Organization or, with
// systemScope, in the provider's organization. Its password (the definition's or a generated one)
// is kept only as the secure instance property "password", saved before the user is asked for, so a
// repeated step finds the user its earlier try made and still holds that user's password. The
// password is never logged nor written to the transaction log.
#pragma once

#include <string>

#include "addon-tool/elements/element/context.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::elements::user {

// The running step's log key under which the user is kept: the record about to be created
// (without password), or the user as an upgrade first read it.
inline constexpr char kLogKey[] = "user";

struct SpecUser {
  std::string Username;  // stored in lower case
  std::string Password;  // generated when empty
  std::string Description;
  std::string RoleName;
  std::string FullName;  // the user name as written when empty
  std::string Email;
  std::string ProviderType;  // "LOCAL" when empty
  std::string NameInSource;  // accepted, not used
  bool SystemScope = false;

  static void Describe(utils::RecordBuilder<SpecUser>& r);

  errors::Status Create(element::Context& ctx);
  // Disables (when enabled) and deletes every recorded user, newest first.
  errors::Status Remove(element::Context& ctx);
  errors::Status Clean(element::Context& ctx) { return Remove(ctx); }
  errors::Status Upgrade(element::Context& ctx);
  errors::Status CommitUpgrade(element::Context&) { return {}; }
  errors::Status RollbackUpgrade(element::Context& ctx);
};

}  // namespace yub::addon::elements::user
