// `bootstrap`: declares the tool's record types in Pellory and grants the caller the rights on
// them, on the Solutions Organization type and on the platform functions that add-on elements
// use. The bootstrap context is also the small library that the solution, get and instance
// commands use, each with its own settings.
#pragma once

#include <array>
#include <optional>

#include "addon-tool/cmd/command.h"
#include "addon-tool/cmd/factory.h"
#include "addon-tool/cmd/options.h"
#include "addon-tool/entity/entity.h"
#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/role/role.h"

namespace yub::addon::cmd::bootstrap {

// The platform rights every add-on operation may need: Quelm groups, their machines and
// templates; catalogs, items and media; organizations and data centres; disks; API extensions
// and external services; UI plug-ins; rights, bundles and roles; service accounts and tokens;
// the certificate library and trust store; users; tasks; provider networks and gateways;
// system settings.
extern const std::array<const char*, 172> kAdditionalRights;

struct Options {
  PlrClientOptions Plr;

  errors::Status Validate() const;
  // Validates, makes the client, runs Realize and reports it as "bootstrap".
  errors::Status Run(Factory& f) const;
};

struct Context {
  plr::ClientPtr Client;
  // Renew the session's token when a grant added rights, so that the session sees them.
  bool InvalidateAccessToken = false;
  // A type missing in the tool's version is not created.
  bool SkipCreateTypes = false;
  // The solution folder whose "manifest.yaml" RealizeSolution checks; none: no solution folder.
  ::yub::addon::solution::SolutionFolder* Folder = nullptr;

  // The add-on record types, the instance type, the Solutions Organization rights and the
  // additional rights, in this order; the first failure ends it.
  errors::Status Realize();
  // Checks "manifest.yaml" once per run, then realizes the add-on, request, task and
  // transaction-log record types.
  errors::Status RealizeSolution();
  errors::Status EntitleSolutionOrganization();
  // Adds to the caller's role the additional rights it lacks; a right that Pellory does not
  // know fails the grant before anything is added.
  errors::Status AssignAdditionalRights();

  // Grants the caller the rights of the namespace.
  errors::Status GrantNamespace(const std::string& type_namespace) const;
};

// Makes sure the tool's version of the record type exists (unless SkipCreateTypes) and that the
// caller holds the rights of its namespace: that platform version, the newly realized local one,
// or none when it is missing and may not be created.
template <class T>
errors::Result<std::optional<entity::Type<T>>> realizeEntityType(const Context& ctx,
                                                                 const entity::TypeSpec<T>& spec) {
  logging::Tracef("Looking for {} type", spec.GetName());
  if (auto s = ctx.GrantNamespace(spec.GetTypeNamespace()); !s) return std::unexpected(s.error());
  auto remote = spec.GetRemoteTypes(ctx.Client);
  if (!remote) return std::unexpected(remote.error());
  entity::Type<T> local = spec.GetLocalType(ctx.Client);
  if (auto found = remote->FindByVersion(local.Version())) {
    logging::WithFields({{"version", found->VersionText()}}).Debug("Found existing ", spec.GetName(), " type");
    return found;
  }
  if (ctx.SkipCreateTypes) return std::optional<entity::Type<T>>();
  logging::WithFields({{"version", local.VersionText()}}).Info("Creating ", spec.GetName(), " type");
  if (auto s = local.Realize(); !s) return std::unexpected(s.error());
  // Rights that exist only now that the type does.
  if (auto s = ctx.GrantNamespace(spec.GetTypeNamespace()); !s) return std::unexpected(s.error());
  return std::optional<entity::Type<T>>(std::move(local));
}

errors::Result<CommandPtr> NewCommand(Factory& f);

}  // namespace yub::addon::cmd::bootstrap
