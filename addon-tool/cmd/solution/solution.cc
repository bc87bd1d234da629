/*
 * Creates and deletes the add-on record from the command line. Both commands validate the
 * connection flags and work inside RunWithClient; create hands over to the shared registration,
 * while delete runs its own sequence on a DeleteContext. Deletion first reads and checks
 * everything: trust, types, record, dependent instances. Only then does it remove catalog items,
 * and the record last. Each command factory keeps its options in a shared pointer, so the flag
 * bindings and the callbacks use one object after the factory has returned.
 */
#include "addon-tool/cmd/solution/solution.h"

#include <map>
#include <vector>

#include <CLI/CLI.hpp>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/catalog/catalog.h"
#include "addon-tool/plr/request.h"

namespace yub::addon::cmd::solution {
namespace {

namespace inst = ::yub::addon::instance;
namespace catalog = ::yub::addon::plr::catalog;

// The command needs only success or the error, so the realized context is dropped here.
errors::Status ErrorsOnly(const errors::Result<registration::CreateContext>& realized) {
  if (!realized) return std::unexpected(realized.error());
  return {};
}

errors::Status ValidateConnection(const PlrClientOptions& plr) {
  if (auto err = plr.ValidatePlrFlags().ToError()) return std::unexpected(err);
  return {};
}

// The catalog items of this add-on version by name, with the label its deletion is logged with.
std::map<std::string, std::string> ArtifactTable(const sol::Manifest& manifest) {
  // With identifier demo and a Quelm element db, the keys are demo and demo-db. Elements of other
  // types get no entry, so deletion passes over their catalog items.
  const std::string name = manifest.Identifier();
  std::map<std::string, std::string> table = {{name, "solution ISO"}};
  for (const auto& e : manifest.Elements) {
    if (e.Type == "quelm") table[fmt::format("{}-{}", name, e.Name)] = "Quelm Template";
  }
  return table;
}

}  // namespace

errors::Status CreateOptions::Validate() const { return ValidateConnection(Plr); }

errors::Status CreateOptions::Run(Factory& f) const {
  if (auto s = Validate(); !s) return s;
  // The "solution.create" report encloses the whole registration, including the narrower
  // "solution.realize" report started within it.
  return RunWithClient(f, Plr, "create-solution", "solution.create", [this, &f](const plr::ClientPtr& client) {
    return ErrorsOnly(registration::RealizeSolution(f.Folder, f.Usage, client, IsoPath));
  });
}

errors::Status DeleteOptions::Validate() const { return ValidateConnection(Plr); }

errors::Status DeleteOptions::Run(Factory& f) const {
  if (auto s = Validate(); !s) return s;
  // Delete reports itself.
  return RunWithClient(f, Plr, "delete-solution", "", [this, &f](const plr::ClientPtr& client) {
    DeleteContext ctx;
    ctx.Client = client;
    ctx.Folder = &f.Folder;
    ctx.Usage = f.Usage;
    ctx.Options = *this;
    return ctx.Delete();
  });
}

errors::Status DeleteContext::Delete() {
  return RunReported(*Usage, "solution.delete", Client, [&]() -> errors::Status {
    auto manifest = Folder->GetLocalManifest();
    if (!manifest) return std::unexpected(manifest.error());
    Manifest = *manifest;
    auto chain = Folder->GetVendorCertificate();
    if (!chain) return std::unexpected(chain.error());
    Chain = *chain;
    // Trust is required for deletion as well, before the server's types and records are looked at.
    if (auto s = Chain->ValidateTrusted(*Client, *Manifest); !s) return s;

    // loadSolutionEntityTypes: the rights on the types that exist, none created.
    bootstrap::Context boot{.Client = Client, .InvalidateAccessToken = true, .SkipCreateTypes = true, .Folder = Folder};
    // Must run before the two type queries below, which rely on the rights it obtains.
    if (auto s = boot.RealizeSolution(); !s) return s;
    auto types = sol::EntityTypeSpec().GetRemoteTypes(Client);
    if (!types) return std::unexpected(types.error());
    Types = std::move(*types);

    logging::Trace("Looking for Solutions Add-On Instance type");
    auto instance_types = inst::EntityTypeSpec().GetRemoteTypes(Client);
    if (!instance_types) return std::unexpected(instance_types.error());
    InstanceTypes = std::move(*instance_types);
    for (const auto& t : InstanceTypes) {
      logging::WithFields({{"version", t.VersionText()}}).Debug("Found existing Solutions Add-On Instance types");
    }

    const std::string name = Manifest->Identifier();
    // Without any type there can be no record, so the lookup is skipped. Entity then stays empty,
    // and the check below gives the same error as for a lookup without a match.
    if (!Types.empty()) {
      if (auto found = loadRemoteSolution(); !found) return std::unexpected(found.error());
    }
    if (!Entity) return std::unexpected(errors::Newf("solution '{}' does not exist", name));

    // loadRemoteInstances. The name filter also matches another version sharing the prefix
    // (1.0.0-beta for 1.0.0): only instances of this very record block the deletion.
    logging::Trace("Looking for Solution Add-On Instances");
    auto filter = plr::FilterPrefix("name", Entity->Name() + "-");
    if (!filter) return std::unexpected(filter.error());
    auto found = InstanceTypes.FindEntities(*filter);
    if (!found) return std::unexpected(found.error());
    for (const auto& i : *found) {
      // Compares the record's id, not its name, which settles whether the instance belongs to it.
      if (i.Object().Prototype == Entity->Identifier()) Instances.push_back(i.Object());
    }
    // Checked after the loop, so the message can give the full count: two matching instances
    // report 2.
    if (!Instances.empty()) {
      return std::unexpected(
          errors::Newf("solution {} cannot be deleted due to {} present instance(s)", name, Instances.size()));
    }
    if (!Entity->Resolved()) {
      // Done before the first removal, so a failure to resolve leaves catalogs and record as they
      // were.
      if (auto s = Entity->Resolve(); !s) return s;
    }
    auto org = loadSolutionsOrganization();
    if (!org) return std::unexpected(org.error());
    // No organization means no catalogs to clear; the record is still deleted.
    if (*org) {
      if (auto s = deleteSolutionArtifactsFromCatalog(); !s) return s;
    }
    // The record goes last: if a catalog deletion fails, it is still there, and a repeated command
    // can find it and continue with the remaining items.
    return Entity->Delete(true);
  });
}

// Needs Manifest and Organization to be set. Each catalog is listed once, and items are matched by
// their exact name against the table.
errors::Status DeleteContext::deleteSolutionArtifactsFromCatalog() {
  const auto table = ArtifactTable(*Manifest);
  for (const auto& c : Organization->Catalogs) {
    auto filter = plr::Filter("catalog", c.Id);
    if (!filter) return std::unexpected(filter.error());
    auto items = catalog::Find(*Client, Organization->Id, {{"filter", *filter}});
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      auto kind = table.find(item.Name);
      // Items of other add-ons share these catalogs, so a name not in the table is left alone.
      if (kind == table.end()) continue;
      logging::WithFields({{"org", Organization->Id}, {"catalog", c.Name}}).Infof("Deleting {} from catalog", kind->second);
      if (auto s = catalog::DeleteCatalogItem(*Client, item.Id, Organization->Id); !s) return s;
    }
  }
  return {};
}

errors::Result<CommandPtr> NewCreateCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("solution", "Create solution Add-On in Pellory");
  auto options = std::make_shared<CreateOptions>();
  options->Plr.BindPlrFlags(*c->flags, f.Config);
  Flag(*c->flags, f.Config, "--iso", options->IsoPath, kIsoHelp);
  c->pre_run = [options, &f](Command& cmd, const std::vector<std::string>& args) -> errors::Status {
    // The parent's pre-run goes first and its error ends the command before the execution context
    // is bound.
    if (auto s = RunParentPreRun(cmd, args); !s) return s;
    return options->Execution.BindExecutionContext(f.Config);
  };
  // The callback shares ownership of the options but holds f by reference, so the factory object
  // must outlive the command.
  c->run = [options, &f](Command&, const std::vector<std::string>&) { return options->Run(f); };
  return c;
}

errors::Result<CommandPtr> NewDeleteCommand(Factory& f) {
  CommandPtr c = cmd::NewCommand("solution", "Delete solution Add-On from Pellory");
  auto options = std::make_shared<DeleteOptions>();
  options->Plr.BindPlrFlags(*c->flags, f.Config);
  c->run = [options, &f](Command&, const std::vector<std::string>&) { return options->Run(f); };
  return c;
}

}  // namespace yub::addon::cmd::solution
