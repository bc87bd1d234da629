/*
 * Brings the server's record of an add-on in line with a local folder, and provides the lookups
 * that deletion shares. A run is one fixed sequence over the context: folder check, vendor trust,
 * types, record, organization, then one of four paths chosen by whether the record and the
 * organization were found. Steps hand their results on through context fields that later steps
 * dereference unchecked, so the order matters: Manifest comes before the record lookup, Types
 * before a lookup or a creation, Organization before an ISO upload.
 */
#include "addon-tool/cmd/registration/registration.h"

#include <string>
#include <vector>

#include "addon-tool/cmd/bootstrap/bootstrap.h"
#include "addon-tool/cmd/plr_run.h"
#include "addon-tool/elements/elements.h"
#include "addon-tool/entity/claim.h"
#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/catalog/catalog.h"
#include "addon-tool/plr/request.h"

namespace yub::addon::cmd::registration {
namespace {

namespace catalog = ::yub::addon::plr::catalog;

// Holds only a reference to the context, which must outlive it. What a run binds stays in the
// context for the caller, also when a later step fails.
class Realization {
 public:
  explicit Realization(CreateContext& ctx) : ctx_(ctx) {}

  errors::Status Run() {
    sol::SolutionFolder& folder = *ctx_.Folder;
    if (auto s = folder.ValidateIntegrityAndSignatureManifestOnlyOperation(); !s) return s;
    auto manifest = folder.GetLocalManifest();
    if (!manifest) return std::unexpected(manifest.error());
    ctx_.Manifest = *manifest;
    auto icon = folder.GetLocalIcon();
    if (!icon) return std::unexpected(icon.error());
    ctx_.Icon = *icon;
    auto chain = folder.GetVendorCertificate();
    if (!chain) return std::unexpected(chain.error());
    ctx_.Chain = *chain;
    // Trust is settled before realizeEntityTypes, the first step that may create something on the
    // server, so an add-on that fails here leaves no types behind.
    if (auto s = ctx_.Chain->ValidateTrusted(*ctx_.Client, *ctx_.Manifest); !s) return s;
    if (auto s = realizeEntityTypes(); !s) return s;
    auto found = ctx_.loadRemoteSolution();
    if (!found) return std::unexpected(found.error());
    auto org = ctx_.loadSolutionsOrganization();
    if (!org) return std::unexpected(org.error());
    // Only this last step counts towards the "solution.realize" report; an error in the
    // preparation above returns before that report starts.
    return RunReported(*ctx_.Usage, "solution.realize", ctx_.Client, [&] { return realizeSolution(*found, *org); });
  }

 private:
  errors::Status realizeEntityTypes() {
    bootstrap::Context boot{
        .Client = ctx_.Client, .InvalidateAccessToken = true, .SkipCreateTypes = false, .Folder = ctx_.Folder};
    // Has to precede GetRemoteTypes, so that types created here are in the list from which
    // CreateRecord takes its version.
    if (auto s = boot.RealizeSolution(); !s) return s;
    auto types = sol::EntityTypeSpec().GetRemoteTypes(ctx_.Client);
    if (!types) return std::unexpected(types.error());
    ctx_.Types = std::move(*types);
    return {};
  }

  // For example, found true with org false repairs the record without touching a catalog. The two
  // paths without an organization do not read IsoPath, as there is no catalog to upload to; they
  // check the manifest's landing zone needs instead.
  errors::Status realizeSolution(bool found, bool org) {
    if (found) return org ? realizePresentSolutionWithOrganization() : realizePresentSolutionWithoutOrganization();
    return org ? realizeAbsentSolutionWithOrganization() : realizeAbsentSolutionWithoutOrganization();
  }

  // Reads through the optional unchecked, so call it only while ctx_.Entity is bound.
  sol::Solution& Payload() { return ctx_.Entity->Object(); }
  // Either sign is enough: the record failed to resolve, or its stored status says failed.
  bool Broken() { return ctx_.Entity->FailedToResolve() || Payload().Status == sol::kStatusFailed; }
  bool IsoGiven() const { return !ctx_.IsoPath.empty(); }

  // Leaves Origin alone, so each caller decides about the ISO reference separately.
  void Refresh(sol::Solution& payload) const {
    payload.Status = sol::kStatusReady;
    payload.Manifest = *ctx_.Manifest;
    payload.Icon = ctx_.Icon;
  }

  errors::Status WriteAndResolve() {
    if (auto s = ctx_.Entity->Update(Payload()); !s) return s;
    // Resolve is called only when the record is still unresolved after the update.
    if (ctx_.Entity->Resolved()) return {};
    return ctx_.Entity->Resolve();
  }

  // A healthy record with an origin is kept unless an ISO is given and its catalog item is
  // missing. With stored item id A and an ISO given, A still in the catalog means no upload and no
  // write; A gone, or an empty id, means upload and a new origin. A broken record, or one without
  // an origin, is rewritten in full.
  errors::Status realizePresentSolutionWithOrganization() {
    if (auto s = waitForSolutionCompleteState(); !s) return s;
    if (Payload().Origin && !Broken()) {
      if (!IsoGiven()) return {};
      if (!Payload().Origin->CatalogItemId.empty()) {
        auto present = catalogItemExists(Payload().Origin->CatalogItemId);
        if (!present) return std::unexpected(present.error());
        if (*present) return {};
      }
      return remediateSolutionFromIso();
    }
    // Drops the old reference first, so a rewrite without an ISO stores no origin rather than the
    // previous catalog item.
    Payload().Origin.reset();
    if (IsoGiven()) {
      if (auto s = updateSolutionOriginFromIso(Payload()); !s) return s;
    }
    Refresh(Payload());
    return WriteAndResolve();
  }

  // A healthy record returns before the manifest is checked, so the landing zone rule applies only
  // when a repair is due. The repair keeps the stored origin.
  errors::Status realizePresentSolutionWithoutOrganization() {
    if (auto s = waitForSolutionCompleteState(); !s) return s;
    if (!Broken()) return {};
    if (auto s = validateManifestDoesNotRequireSLZ(); !s) return s;
    Refresh(Payload());
    return WriteAndResolve();
  }

  // The ISO goes up before the record exists, so a failed upload creates no record.
  errors::Status realizeAbsentSolutionWithOrganization() {
    sol::Solution payload;
    Refresh(payload);
    if (IsoGiven()) {
      if (auto s = updateSolutionOriginFromIso(payload); !s) return s;
    }
    return CreateRecord(std::move(payload));
  }

  errors::Status realizeAbsentSolutionWithoutOrganization() {
    if (auto s = validateManifestDoesNotRequireSLZ(); !s) return s;
    sol::Solution payload;
    Refresh(payload);
    return CreateRecord(std::move(payload));
  }

  // Status, manifest and icon keep their stored values; the record is not resolved again.
  errors::Status remediateSolutionFromIso() {
    if (auto s = updateSolutionOriginFromIso(Payload()); !s) return s;
    return ctx_.Entity->Update(Payload());
  }

  errors::Status CreateRecord(sol::Solution payload) {
    // The record is created under the local type version only. If Types holds other versions but
    // not this one, nothing is created and the error names the version wanted.
    auto own = ctx_.Types.GetLocalVersion();
    if (!own) {
      return std::unexpected(errors::Newf("solution type with version {} does not exist",
                                          sol::EntityTypeSpec().GetLocalType(ctx_.Client).VersionText()));
    }
    auto made = own->CreateEntity(ctx_.Manifest->Identifier(), std::move(payload));
    if (!made) return std::unexpected(made.error());
    ctx_.Entity.emplace(std::move(*made));
    if (!ctx_.Entity->Resolved()) {
      if (auto s = ctx_.Entity->Resolve(); !s) return s;
    }
    // Comes after Resolve because the candidate list leaves out unresolved records; a parallel run
    // using this same code sees this record only once it is resolved.
    return yieldToRivalRecord();
  }

  // Another run may have made the add-on's record at the same time: one of the two stays, and
  // the run whose record goes uses the one that stays.
  errors::Status yieldToRivalRecord() {
    const std::string name = ctx_.Manifest->Identifier();
    // A callable instead of a finished list, so that Claim can query the server at the time it
    // needs the ids.
    auto others = [&]() -> errors::Result<std::vector<std::string>> {
      auto found = ctx_.Types.FindEntitiesByName(name);
      if (!found) return std::unexpected(found.error());
      std::vector<std::string> ids;
      for (const auto& r : *found) {
        if (!r.NotResolved()) ids.push_back(r.Identifier());
      }
      return ids;
    };
    auto rival = entity::Claim(ctx_.Client->RetryClock(), ctx_.Entity->Identifier(), others);
    if (!rival) return std::unexpected(rival.error());
    // No value means this run keeps its record; otherwise the value is the id of the record that
    // stays. If this run made a1 and the claim yields b2, a1 is deleted, the name is looked up
    // again and b2 is bound.
    if (!*rival) return {};
    logging::WithFields({{"name", name}, {"id", ctx_.Entity->Identifier()}})
        .Debug("Another run made the Solution Add-On at the same time");
    if (auto s = ctx_.Entity->DeleteWithRetry(false); !s) return s;
    // Unbinds the deleted record before the new lookup, so that a failure below cannot leave the
    // context pointing at it.
    ctx_.Entity.reset();
    auto found = ctx_.Types.FindEntitiesByName(name);
    if (!found) return std::unexpected(found.error());
    for (auto& r : *found) {
      if (r.Identifier() == **rival) {
        ctx_.Entity.emplace(std::move(r));
        return {};
      }
    }
    // The staying record has vanished in the meantime; an error is returned, as success would
    // promise a bound Entity.
    return std::unexpected(errors::Newf("solution {} does not exist", name));
  }

  // Another run working on the add-on is waited out, then the record read again.
  errors::Status waitForSolutionCompleteState() {
    if (!Payload().IsRunning()) return {};
    entity::AwaitOptions<sol::Solution> wait{.Message = "Waiting for Solution",
                                             .Predicate = [](const sol::Solution& s) { return !s.IsRunning(); }};
    auto awaited = ctx_.Entity->Await(wait);
    if (!awaited) return std::unexpected(awaited.error());
    // The awaited value is not used. Callers judge Payload() next, which must show what the other
    // run left behind: a failed status, for instance, then leads to a repair.
    return ctx_.Entity->Reload();
  }

  errors::Status validateManifestDoesNotRequireSLZ() {
    // A manifest that cannot be evaluated is an error too, so callers go on to write only after a
    // definite no.
    auto needs = elements::HasAnyElementRequiresSLZ(*ctx_.Manifest);
    if (!needs) return std::unexpected(needs.error());
    if (*needs) {
      return std::unexpected(
          errors::Newf("solutions landing zone is required by solution {}", ctx_.Manifest->Identifier()));
    }
    return {};
  }

  // Needs Organization to be loaded. Of several matching catalogs the first in the filtered result
  // is taken; no catalogs at all and no matching catalog give different errors.
  errors::Result<sol::org::ResourceEntity> findOrganizationCatalog() const {
    const auto& catalogs = ctx_.Organization->Catalogs;
    if (catalogs.empty()) return std::unexpected(errors::New("solutions Organization does not have catalogs"));
    auto matching = sol::org::FilterEntitiesWithCapabilities(catalogs, ctx_.Manifest->Capabilities);
    if (matching.empty()) {
      return std::unexpected(errors::New("solutions Organization does not have catalog matching capabilities"));
    }
    return matching.front();
  }

  // Uploads the ISO image as a media item named after the add-on, replacing one of that name, and
  // points the payload's origin at it.
  errors::Status updateSolutionOriginFromIso(sol::Solution& payload) {
    auto target = findOrganizationCatalog();
    if (!target) return std::unexpected(target.error());
    auto item = catalog::UploadMediaFile(*ctx_.Client, target->Id, ctx_.Organization->Id,
                                         ctx_.Manifest->Identifier(), ctx_.IsoPath,
                                         catalog::kReplaceExisting);
    if (!item) return std::unexpected(item.error());
    payload.Origin = sol::Origin{.CatalogItemId = item->Id};
    return {};
  }

  // A missing item is a plain false, while a failed query stays an error, so a failed lookup does
  // not set off a new upload.
  errors::Result<bool> catalogItemExists(const std::string& id) const {
    auto filter = plr::Filter("id", id);
    if (!filter) return std::unexpected(filter.error());
    auto found = catalog::Find(*ctx_.Client, ctx_.Organization->Id, {{"filter", *filter}});
    if (!found) return std::unexpected(found.error());
    return !found->empty();
  }

  CreateContext& ctx_;
};

}  // namespace

errors::Result<bool> Context::loadRemoteSolution() {
  const std::string name = Manifest->Identifier();
  logging::WithFields({{"name", name}}).Trace("Looking for Solution Add-On");
  auto found = Types.FindEntitiesByName(name);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) {
    logging::WithFields({{"name", name}}).Debug("Solution Add-On does not exist");
    return false;
  }
  // The first match is bound and further ones are ignored. It is moved out of the list, so the log
  // line below reads from Entity.
  Entity.emplace(std::move(found->front()));
  logging::WithFields({{"name", name}, {"status", Entity->Object().Status}}).Debug("Found existing Solution Add-On");
  return true;
}

errors::Result<bool> Context::loadSolutionsOrganization() {
  // An organization already held is reused without asking the server again.
  if (Organization) return true;
  bootstrap::Context boot{.Client = Client, .InvalidateAccessToken = true};
  if (auto s = boot.EntitleSolutionOrganization(); !s) return std::unexpected(s.error());
  auto types = sol::org::EntityTypeSpec().GetRemoteTypes(Client);
  if (!types) return std::unexpected(types.error());
  // No type and, further down, no record both mean there is no organization: a normal false, on
  // which callers choose their path.
  if (types->empty()) return false;
  auto records = types->front().FindEntities("");
  if (!records) return std::unexpected(records.error());
  if (records->empty()) {
    logging::Debug("Solutions Organization does not exist");
    return false;
  }
  OrganizationEntity.emplace(std::move(records->front()));
  // Set last, so an attempt that failed earlier leaves it empty and the next call searches again.
  Organization = OrganizationEntity->Object();
  logging::WithFields({{"id", Organization->Id}, {"name", Organization->Name}}).Debug("Found Solutions Organization");
  return true;
}

errors::Status CreateContext::Realize() { return Realization(*this).Run(); }

// The returned context keeps a plain pointer to folder, which must outlive it.
errors::Result<CreateContext> RealizeSolution(sol::SolutionFolder& folder, std::shared_ptr<analytics::Collector> usage,
                                              plr::ClientPtr client, std::string iso_path) {
  CreateContext ctx;
  ctx.Client = std::move(client);
  ctx.Folder = &folder;
  // A null collector leaves the default VoidCollector in place, since Realization dereferences
  // Usage without a check.
  if (usage) ctx.Usage = std::move(usage);
  ctx.IsoPath = std::move(iso_path);
  if (auto s = ctx.Realize(); !s) return std::unexpected(s.error());
  return ctx;
}

}  // namespace yub::addon::cmd::registration
