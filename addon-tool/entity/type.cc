/*
 * Turns the declaration of a record type into handles on its versions, and carries such a version
 * into and out of Pellory. MakeSpecData builds one declaration, shared read-only from then on.
 * LocalType, RemoteTypes and TypeFromIdentifier put it in a TypeState beside an identifier, a
 * schema, a client and the realized flag, and TypeBase works through that state. Realize and
 * Delete call Pellory first and flip the flag last. Mistakes in a declaration are thrown as
 * errors::Fault, while failed Pellory calls come back as a Status or Result.
 */
#include "addon-tool/entity/type.h"

#include <fmt/format.h>

#include "addon-tool/plr/rde/types.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::entity {

namespace rde = plr::rde;

void detail::RaiseNotOwned(const std::string& name) {
  throw errors::Fault(fmt::format("type {} is not owned by extensibility SDK", name));
}

std::shared_ptr<const detail::SpecData> MakeSpecData(std::string name, std::string description,
                                                     std::string nss, std::string vendor,
                                                     const std::string& version,
                                                     std::optional<nlohmann::json> local_schema,
                                                     std::vector<BehaviorSpec> behaviors) {
  auto d = std::make_shared<detail::SpecData>();
  d->name = std::move(name);
  d->description = std::move(description);
  d->nss = std::move(nss);
  d->vendor = std::move(vendor);
  // Without a local schema the version text is not even parsed, so a declaration that only reads
  // Pellory's versions has no version of its own.
  if (!version.empty() && local_schema) {
    auto v = utils::ParseSemVersion(version);
    // A bad declaration is a programming error: stop at start-up.
    if (!v) throw errors::Fault(v.error().Plain());
    d->version = *v;
  }
  d->local_schema = std::move(local_schema);
  d->behaviors = std::move(behaviors);
  return d;
}

nlohmann::json ParseLocalSchema(std::string_view text) {
  auto doc = common::boundedjson::Parse(text);
  if (!doc) throw errors::Fault(doc.error().message);
  return std::move(*doc);
}

std::string TypeSpecBase::GetTypeNamespace() const {
  return rde::GetTypeNamespace(spec_->vendor, spec_->nss);
}

void TypeSpecBase::EnsureLocalType() const {
  if (!HasLocalType()) detail::RaiseNotOwned(spec_->name);
}

// version_text_ is declared after version_, so it can read the member that was just initialised;
// the parameter has been moved from by then. Reordering the members would break this.
TypeIdentifier::TypeIdentifier(std::string nss, std::string vendor, utils::SemVersion version,
                               std::string version_text)
    : nss_(std::move(nss)), vendor_(std::move(vendor)), version_(std::move(version)),
      version_text_(version_text.empty() ? version_.String() : std::move(version_text)) {}

std::string TypeIdentifier::Identifier() const {
  return rde::GetTypeIdentifier(vendor_, nss_, version_text_);
}

std::string TypeBase::TypeNamespace() const { return rde::GetTypeNamespace(Vendor(), Nss()); }

std::string TypeBase::InterfaceIdentifier() const {
  return rde::GetInterfaceIdentifier(Vendor(), Nss(), VersionText());
}

// Realize builds both the interface's behaviours and the access controls from this id, so the two
// sides match. "invoke" gives
// "urn:nebrix:behavior-interface:invoke:halvek:solutions_add_on:1.0.0".
std::string TypeBase::BehaviorIdentifier(const std::string& behavior) const {
  return rde::GetInterfaceBehaviorIdentifier(behavior, Vendor(), Nss(), VersionText());
}

// Looks only at the flag of this handle's state and sends no request.
errors::Status TypeBase::EnsureRealized() const {
  if (!Realized()) return std::unexpected(errors::Newf("entity type {}:{} is not realized", Nss(), VersionText()));
  return {};
}

// The order follows the references: the type lists the interface id, and the access controls name
// the type and the behaviour ids. The flag is set after the last step, so after a failure Realize
// can be called again, and its lookups skip an interface or type that is already there.
errors::Status TypeBase::Realize() {
  if (Realized()) {
    return std::unexpected(errors::Newf("entity type {}:{} is already realized", Nss(), VersionText()));
  }
  plr::Client& client = *Client();
  const detail::SpecData& spec = *state_->spec;
  const bool has_behaviors = !spec.behaviors.empty();
  const std::string interface_id = InterfaceIdentifier();
  if (has_behaviors) {
    auto found = rde::FindInterfaceById(client, interface_id);
    if (!found) return std::unexpected(found.error());
    // Two levels: the outer result says whether the lookup worked, the inner one whether Pellory
    // has the interface.
    if (!*found) {
      rde::Interface iface{.Id = interface_id,
                           .Name = spec.name,
                           .Version = VersionText(),
                           .Vendor = Vendor(),
                           .Nss = Nss(),
                           .Readonly = true};
      if (auto s = rde::CreateInterface(client, iface); !s) return s;
    }
    std::vector<rde::InterfaceBehavior> behaviors;
    for (const auto& b : spec.behaviors) {
      std::string id = BehaviorIdentifier(b.Behavior);
      behaviors.push_back({.Id = id,
                           .Ref = id,
                           .Name = b.Behavior,
                           .Execution = {.Type = "Activity",
                                         .Id = b.Activity,
                                         .ExecutionProperties = {{"invocation_timeout", b.Timeout}}}});
    }
    // Runs for an interface that was already there too, not just for a new one.
    if (auto s = rde::RealizeInterfaceBehaviors(client, interface_id, behaviors); !s) return s;
  }

  const std::string type_id = Identifier();
  auto found = rde::FindTypeById(client, type_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // An existing type stays as it is: its schema is neither compared nor replaced.
    rde::AnyEntityType type;
    type.Id = type_id;
    type.Name = spec.name;
    type.Description = spec.description;
    type.Nss = Nss();
    type.Vendor = Vendor();
    type.Version = VersionText();
    // A type without behaviours gets an empty list, since no interface was declared that it could
    // name.
    type.Interfaces = has_behaviors ? std::vector<std::string>{interface_id} : std::vector<std::string>{};
    type.Readonly = true;
    type.Schema = Schema();
    if (auto s = rde::CreateType(client, type); !s) return s;
  }
  if (has_behaviors) {
    std::vector<rde::EntityTypeBehaviorAccessControl> controls;
    for (const auto& b : spec.behaviors) {
      controls.push_back({.BehaviorId = BehaviorIdentifier(b.Behavior), .AccessLevelId = b.AccessControl});
    }
    // Also outside the creation branch, so an existing type still gets the access levels of the
    // declaration.
    if (auto s = rde::RealizeTypeBehaviorAccessControls(client, type_id, controls); !s) return s;
  }
  // The state is shared, so copies of this handle turn realized with it.
  state_->realized = true;
  return {};
}

// Takes the type away before the interface it refers to, the reverse of Realize. The flag is
// cleared once both calls have succeeded.
errors::Status TypeBase::Delete() {
  if (auto s = EnsureRealized(); !s) return s;
  plr::Client& client = *Client();
  if (auto s = rde::DeleteType(client, Identifier()); !s) return s;
  if (!state_->spec->behaviors.empty()) {
    if (auto s = rde::DeleteInterface(client, InterfaceIdentifier()); !s) return s;
  }
  state_->realized = false;
  return {};
}

// Each call makes a fresh state with its own flag and its own copy of the schema. Realizing one
// local handle therefore does not mark another, made by a separate call, as realized.
std::shared_ptr<detail::TypeState> detail::LocalType(const std::shared_ptr<const SpecData>& spec,
                                                     plr::ClientPtr client) {
  if (!spec->local_schema) RaiseNotOwned(spec->name);
  return std::make_shared<TypeState>(TypeState{.id = TypeIdentifier(spec->nss, spec->vendor, *spec->version),
                                               .realized = false,
                                               .schema = *spec->local_schema,
                                               .spec = spec,
                                               .client = std::move(client)});
}

errors::Result<std::vector<std::shared_ptr<detail::TypeState>>> detail::RemoteTypes(
    const std::shared_ptr<const SpecData>& spec, const plr::ClientPtr& client) {
  auto types = rde::FindTypesByVendorAndNss(*client, spec->vendor, spec->nss);
  if (!types) return std::unexpected(types.error());
  rde::SortVersions(*types, true);
  std::vector<std::shared_ptr<TypeState>> out;
  for (auto& t : *types) {
    // One version text that does not parse fails the whole call; no shortened list is returned.
    auto v = utils::ParseSemVersion(t.Version);
    if (!v) return std::unexpected(errors::Wrap(v.error()));
    out.push_back(std::make_shared<TypeState>(TypeState{.id = TypeIdentifier(t.Nss, t.Vendor, *v),
                                                        .realized = true,
                                                        .schema = std::move(t.Schema),
                                                        .spec = spec,
                                                        .client = client}));
  }
  return out;
}

std::shared_ptr<detail::TypeState> detail::TypeFromIdentifier(const std::string& type_id,
                                                              const std::shared_ptr<const SpecData>& spec,
                                                              plr::ClientPtr client) {
  // "urn:nebrix:type:<vendor>:<nss>:<version>"
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each colon; the piece after the last one ends the loop.
  // "urn:nebrix:type:halvek:solutions_add_on:1.10.0" gives six parts, with vendor, nss and version
  // at 3, 4 and 5.
  for (;;) {
    std::size_t at = type_id.find(':', start);
    parts.push_back(type_id.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // An identifier with too few parts takes vendor and nss from the declaration.
  std::string vendor = parts.size() > 3 ? parts[3] : spec->vendor;
  std::string nss = parts.size() > 4 ? parts[4] : spec->nss;
  // A version that does not parse keeps its text, so that the identifiers still name it.
  std::string text = parts.size() > 5 ? parts[5] : "";
  // Stands in when the text does not parse: "not-a-version" gets the numbers 0.0.0 but keeps its
  // own text.
  utils::SemVersion version{.numbers = {0, 0, 0}};
  auto v = utils::ParseSemVersion(text);
  if (v) {
    version = *v;
    // An empty text makes the constructor use the canonical one, so "1.0" is named "1.0.0".
    text.clear();
  }
  // Counts as realized without asking Pellory, as the identifier is taken to come from there. The
  // schema is JSON null, so Schema() says nothing about the real one.
  return std::make_shared<TypeState>(TypeState{.id = TypeIdentifier(std::move(nss), std::move(vendor), version, text),
                                               .realized = true,
                                               .schema = nullptr,
                                               .spec = spec,
                                               .client = std::move(client)});
}

}  // namespace yub::addon::entity
