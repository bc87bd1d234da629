/*
 * Preconditions for an upgrade or rollback, each reporting the first broken rule as an error. They
 * read the manifest and the instance without a null test, so the add-on and the instance must be
 * loaded into the operation context first.
 */
#include "addon-tool/cmd/instance/upgrade/checks.h"

#include <fmt/format.h>

#include "addon-tool/elements/elements.h"
#include "addon-tool/instance/instance.h"

namespace yub::addon::cmd::instance::upgrade {

namespace inst = ::yub::addon::instance;

errors::Status ValidateLandingZone(const instance::Context& ctx, const std::string& addon_id) {
  if (ctx.Organization()) return {};
  auto needs = elements::HasAnyElementRequiresSLZ(*ctx.Manifest());
  if (!needs) return std::unexpected(needs.error());
  if (*needs) return std::unexpected(errors::Newf("solutions landing zone is required for solution {}", addon_id));
  return {};
}

errors::Status ValidateInstanceKey(const instance::Context& ctx) {
  // A record without a key passes. With a key, a missing property bag fails just like a bag that
  // does not validate.
  if (!ctx.Instance()->EncryptionKey.empty() && !(ctx.Properties() && ctx.Properties()->ValidateEncryption()))
    return std::unexpected(errors::Newf("invalid encryption key for instance '{}'", ctx.Instance()->Name));
  return {};
}

errors::Status ValidateUpgradeRequests(const instance::Context& ctx, std::string_view verb) {
  const inst::RequestList& requests = ctx.Instance()->Requests;
  if (requests.empty()) return std::unexpected(errors::Newf("instance {} is in unexpected state", ctx.Instance()->Name));
  if (const inst::Request* running = requests.FindFirstRunning())
    return std::unexpected(errors::Newf("instance has a running operation '{}'", running->Operation));
  if (requests.FindLastByOperation(inst::kOperationDelete) != nullptr)
    return std::unexpected(errors::Newf("cannot {} partially deleted instance", verb));
  // A delete summary blocks whatever its status, but a create summary blocks only while it is not
  // ready; an instance with no create summary at all passes.
  if (const inst::Request* create = requests.FindLastByOperation(inst::kOperationCreate);
      create != nullptr && create->Status != solution::kStatusReady)
    return std::unexpected(errors::Newf("cannot {} partially created instance", verb));
  return {};
}

}  // namespace yub::addon::cmd::instance::upgrade
