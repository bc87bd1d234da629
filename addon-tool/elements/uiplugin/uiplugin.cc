#include "addon-tool/elements/uiplugin/uiplugin.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "addon-tool/elements/element/lost_answer.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/plr/uiplugin/uiplugin.h"
#include "addon-tool/solution/boundary.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/json.h"
#include "addon-tool/utils/limits.h"
#include "addon-tool/utils/text.h"
#include "common/encoding/quote.h"

namespace yub::addon::elements::uiplugin {
namespace {

namespace pu = plr::uiplugin;
using pu::Plugin;

// The step's log: the registration as written before Pellory was asked, and whether it was
// there before the step.
constexpr char kPluginKey[] = "plugin";
constexpr char kExternalKey[] = "external";

// The zip of the artifact folder, its manifest, and the registration of the manifest's name,
// vendor and version when Pellory has one.
struct Artifact {
  std::string zip;
  Manifest manifest;
  std::optional<Plugin> found;
};

// The fields that name the plug-in and find its registration must be there, and none may hold
// what would make it a path or another identifier on Pellory's side.
errors::Status CheckManifest(const Manifest& m, const std::string& zip) {
  const std::pair<const char*, const std::string*> named[] = {{"name", &m.Name}, {"vendor", &m.Vendor},
                                                              {"version", &m.Version}};
  for (const auto& [key, value] : named) {
    if (value->empty()) {
      return std::unexpected(errors::Newf("plug-in manifest.json in '{}': \"{}\" is empty", zip, key));
    }
    if (std::string problem = solution::PathNameProblem(*value); !problem.empty()) {
      return std::unexpected(errors::Newf("plug-in manifest.json in '{}': {} {} cannot name a plug-in: {}", zip, key,
                                          common::encoding::GoQuote(*value), problem));
    }
  }
  return {};
}

errors::Result<Artifact> LoadArtifact(const element::Context& ctx) {
  Artifact a;
  auto zip = utils::FindSingleFileWithExtension(ctx.ArtifactDirectory, ".zip", ctx.Client->FileEnv());
  if (!zip) return std::unexpected(zip.error());
  a.zip = std::move(*zip);
  auto text = utils::ReadFileFromZip(a.zip, "manifest.json", utils::kMaxJsonDocumentBytes);
  if (!text) return std::unexpected(text.error());
  if (auto read = utils::ParseJson(std::string_view(*text), &a.manifest); !read) {
    return std::unexpected(
        plr::NewDocumentError(fmt::format("cannot read plug-in manifest.json in '{}'", a.zip), read.error()));
  }
  if (auto checked = CheckManifest(a.manifest, a.zip); !checked) return std::unexpected(checked.error());
  auto found = pu::Find(*ctx.Client, a.manifest.Name, a.manifest.Vendor, a.manifest.Version);
  if (!found) return std::unexpected(found.error());
  a.found = std::move(*found);
  return a;
}

bool InScope(const Manifest& m, std::string_view word) {
  return std::any_of(m.Scope.begin(), m.Scope.end(), [&](const std::string& s) { return utils::EqualFold(s, word); });
}

void ScopeFromManifest(const Manifest& m, Plugin& plugin) {
  plugin.TenantScoped = InScope(m, "tenant");
  plugin.ProviderScoped = InScope(m, "service-provider");
}

// The element's own record of the registration, or none.
const instance::Resource* RecordOf(const element::Context& ctx, std::string_view id) {
  for (const instance::Resource* r : ctx.GetResources()) {
    if (r->Ref == id) return r;
  }
  return nullptr;
}

// Publishes as the definition asks: the organizations are looked up before the registration is
// touched, so that an organization that is gone leaves the publication as it was.
errors::Status PublishBySpec(const SpecUiPlugin& spec, const element::Context& ctx, Plugin& plugin) {
  if (!spec.Publish) return {};
  auto targets = right::ResolvePublishTargets(ctx, *spec.Publish);
  if (!targets) return std::unexpected(targets.error());
  plugin.TenantScoped = spec.Publish->Tenants || spec.Publish->SolutionLandingZone;
  plr::Client& client = *ctx.Client;
  if (auto updated = pu::Update(client, &plugin); !updated) return updated;
  if (auto cleared = pu::UnpublishAll(client, plugin.Id); !cleared) return cleared;
  if (targets->all) return pu::PublishAll(client, plugin.Id);
  return pu::Publish(client, plugin.Id, targets->organizations);
}

struct Registered {
  Plugin plugin;
  bool external = false;
};

// Registers the artifact's plug-in, or records the registration found: as this step's own when
// the step's log holds its intent (an earlier try made it), else as external. Then uploads the
// zip when the registration has no file and publishes what is not external.
errors::Result<Registered> Register(const SpecUiPlugin& spec, const element::Context& ctx, const Artifact& a) {
  if (!ctx.TransactionLog) {
    return std::unexpected(errors::Newf("UI plugin element {} needs a transaction log", ctx.ElementName));
  }
  const element::TransactionLog& log = *ctx.TransactionLog;
  Registered r;
  if (a.found) {
    r.plugin = *a.found;
    if (!log.GetValue(kPluginKey)) {
      auto intent = utils::EncodeJsonValue(utils::TypeOf<Plugin>(), &r.plugin);
      if (!intent) return std::unexpected(intent.error());
      if (auto saved = log.SetData({{kExternalKey, true}, {kPluginKey, std::move(*intent)}}); !saved) {
        return std::unexpected(saved.error());
      }
    }
    r.external = log.GetBool(kExternalKey);
  } else {
    const Manifest& m = a.manifest;
    r.plugin = Plugin{.PluginName = m.Name, .Vendor = m.Vendor, .Description = m.Description, .Version = m.Version,
                      .License = m.License, .Link = m.Link, .Enabled = true};
    ScopeFromManifest(m, r.plugin);
    auto intent = utils::EncodeJsonValue(utils::TypeOf<Plugin>(), &r.plugin);
    if (!intent) return std::unexpected(intent.error());
    if (auto saved = log.SetData({{kExternalKey, false}, {kPluginKey, std::move(*intent)}}); !saved) {
      return std::unexpected(saved.error());
    }
    auto create = [&](Plugin& p) { return pu::Create(*ctx.Client, &p); };
    auto find = [&] { return pu::Find(*ctx.Client, m.Name, m.Vendor, m.Version); };
    if (auto made = element::CreateOrFindMade(ctx.Logger, "UI plugin", r.plugin, create, find); !made) {
      return std::unexpected(made.error());
    }
  }
  auto recorded = ctx.AddResource(r.plugin.Id, r.plugin.PluginName, r.external);
  if (!recorded) return std::unexpected(recorded.error());
  if (r.plugin.PluginStatus == pu::kStatusUnavailable) {
    if (auto sent = pu::Upload(*ctx.Client, a.zip, r.plugin); !sent) return std::unexpected(sent.error());
  }
  if (r.external) return r;
  if (auto published = PublishBySpec(spec, ctx, r.plugin); !published) return std::unexpected(published.error());
  return r;
}

// Gives the new registration the old one's scope flags and organizations ("System" among them
// means all).
errors::Status CarryScope(const element::Context& ctx, const Plugin& old, Plugin& now) {
  plr::Client& client = *ctx.Client;
  if (now.ProviderScoped != old.ProviderScoped || now.TenantScoped != old.TenantScoped) {
    now.ProviderScoped = old.ProviderScoped;
    now.TenantScoped = old.TenantScoped;
    if (auto updated = pu::Update(client, &now); !updated) return updated;
  }
  auto tenants = pu::GetAllTenants(client, old.Id);
  if (!tenants) return std::unexpected(tenants.error());
  if (auto cleared = pu::UnpublishAll(client, now.Id); !cleared) return cleared;
  const bool all = std::any_of(tenants->begin(), tenants->end(),
                               [](const plr::EntityReference& t) { return utils::EqualFold(t.Name, "system"); });
  if (all) return pu::PublishAll(client, now.Id);
  if (!tenants->empty()) return pu::Publish(client, now.Id, *tenants);
  return {};
}

// Deletes the registration of the record when Pellory still has it, then forgets the record.
errors::Status DeleteRecorded(const element::Context& ctx, const std::string& ref) {
  auto found = pu::FindById(*ctx.Client, ref);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    ctx.Logger.WithFields({{"pluginName", (*found)->PluginName}}).Debug("Deleting UI plugin");
    if (auto deleted = pu::Delete(*ctx.Client, ref); !deleted) return deleted;
  }
  auto forgotten = ctx.RemoveResource(ref);
  if (!forgotten) return std::unexpected(forgotten.error());
  return {};
}

// The element's records as (ref, external), taken before any of them is forgotten.
std::vector<std::pair<std::string, bool>> Records(const element::Context& ctx) {
  std::vector<std::pair<std::string, bool>> out;
  for (const instance::Resource* r : ctx.GetResources()) out.emplace_back(r->Ref, r->External);
  return out;
}

}  // namespace

void Manifest::Describe(utils::RecordBuilder<Manifest>& r) {
  r.Field("Urn", &Manifest::Urn);
  r.Field("Name", &Manifest::Name);
  r.Field("ContainerVersion", &Manifest::ContainerVersion);
  r.Field("Version", &Manifest::Version);
  r.Field("ManifestVersion", &Manifest::ManifestVersion);
  r.Field("Scope", &Manifest::Scope);
  r.Field("Description", &Manifest::Description);
  r.Field("Vendor", &Manifest::Vendor);
  r.Field("License", &Manifest::License);
  r.Field("Link", &Manifest::Link);
}

void SpecUiPlugin::Describe(utils::RecordBuilder<SpecUiPlugin>& r) {
  r.Field("Publish", &SpecUiPlugin::Publish, R"(json:"publish,omitempty")");
}

errors::Status SpecUiPlugin::Create(element::Context& ctx) {
  auto a = LoadArtifact(ctx);
  if (!a) return std::unexpected(a.error());
  auto registered = Register(*this, ctx, *a);
  if (!registered) return std::unexpected(registered.error());
  return {};
}

errors::Status SpecUiPlugin::PublishToTenants(element::Context& ctx) {
  auto a = LoadArtifact(ctx);
  if (!a) return std::unexpected(a.error());
  if (!a->found) return std::unexpected(errors::Newf("Ui plugin '{}' not found ", a->manifest.Name));
  Plugin plugin = std::move(*a->found);
  ScopeFromManifest(a->manifest, plugin);
  // What the element recorded decides, not this step's own log: a registration that the create
  // adopted, or one the instance does not record at all, is not the instance's to publish.
  const instance::Resource* record = RecordOf(ctx, plugin.Id);
  if (record == nullptr || record->External) {
    ctx.Logger.WithFields({{"pluginName", plugin.PluginName}}).Debug("UI plugin not published: not the instance's own");
    return {};
  }
  return PublishBySpec(*this, ctx, plugin);
}

errors::Status SpecUiPlugin::Remove(element::Context& ctx) {
  for (const auto& [ref, external] : Records(ctx)) {
    if (!external && !ctx.IsResourceReferencedBySiblings(ref)) {
      if (auto deleted = DeleteRecorded(ctx, ref); !deleted) return deleted;
      continue;
    }
    auto forgotten = ctx.RemoveResource(ref);
    if (!forgotten) return std::unexpected(forgotten.error());
  }
  return {};
}

errors::Status SpecUiPlugin::Upgrade(element::Context& ctx) {
  std::optional<std::string> old_ref;
  if (const instance::Resource* first = ctx.FirstResource()) old_ref = first->Ref;
  auto a = LoadArtifact(ctx);
  if (!a) return std::unexpected(a.error());
  // Recorded before this step (the same plug-in version): nothing to do. Recorded by an earlier
  // try of this step (its intent is in the log): go on where that try ended.
  const bool ours = ctx.TransactionLog && ctx.TransactionLog->GetValue(kPluginKey).has_value();
  if (a->found && ctx.HasResource(a->found->Id) && !ours) return {};
  auto registered = Register(*this, ctx, *a);
  if (!registered) return std::unexpected(registered.error());
  // An adopted registration is left as it was found.
  if (!old_ref || *old_ref == registered->plugin.Id || registered->external) return {};
  auto old = pu::FindById(*ctx.Client, *old_ref);
  if (!old) return std::unexpected(old.error());
  if (!*old) return {};
  return CarryScope(ctx, **old, registered->plugin);
}

errors::Status SpecUiPlugin::CommitUpgrade(element::Context& ctx) {
  auto a = LoadArtifact(ctx);
  if (!a) return std::unexpected(a.error());
  if (!a->found) return {};
  for (const auto& [ref, external] : Records(ctx)) {
    if (ref == a->found->Id || external || ctx.IsResourceReferencedBySiblings(ref)) continue;
    if (auto deleted = DeleteRecorded(ctx, ref); !deleted) return deleted;
  }
  return {};
}

errors::Status SpecUiPlugin::RollbackUpgrade(element::Context& ctx) {
  auto a = LoadArtifact(ctx);
  if (!a) return std::unexpected(a.error());
  if (!a->found) return {};
  const instance::Resource* record = RecordOf(ctx, a->found->Id);
  if (record == nullptr || record->External || ctx.IsResourceReferencedBySiblings(record->Ref)) return {};
  return DeleteRecorded(ctx, a->found->Id);
}

}  // namespace yub::addon::elements::uiplugin
