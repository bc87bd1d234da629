// The type side of the typed record layer: the declaration of one record type of the tool
// (TypeSpec), one version of it (Type: the tool's own, built from the declaration, or one read
// from Pellory), and every version Pellory holds, newest first (TypeList).
//
// Only what does not depend on the payload type lives here; entity.h adds the templates over the
// payload (TypeSpec<T>, Type<T>, TypeList<T>, Entity<T>). A TypeSpec is made once at start-up
// and only read afterwards; a Type is a handle to one shared version (copies see the same
// realized flag), used by the thread of the command that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/semver.h"

namespace yub::addon::entity {

// One behaviour of the tool's own version of a type.
struct BehaviorSpec {
  std::string Behavior;       // the behaviour's name
  std::string Activity;       // the execution id: the platform activity that runs it
  std::string AccessControl;  // the access level granted on it for the type
  int Timeout = 0;            // invocation time limit, in seconds
};

namespace detail {
struct SpecData {
  std::string name, description, nss, vendor;
  std::optional<utils::SemVersion> version;
  std::optional<nlohmann::json> local_schema;
  std::vector<BehaviorSpec> behaviors;
};
}  // namespace detail

// The declaration of a record type. Copies share one declaration.
class TypeSpecBase {
 public:
  const std::string& GetName() const { return spec_->name; }
  const std::string& GetDescription() const { return spec_->description; }
  const std::string& GetNss() const { return spec_->nss; }
  const std::string& GetVendor() const { return spec_->vendor; }
  std::string GetTypeNamespace() const;
  bool HasLocalType() const { return spec_->local_schema.has_value(); }
  // Raises an errors::Fault "type %s is not owned by extensibility SDK" without a local schema.
  void EnsureLocalType() const;
  // The tool's own version; none without a local schema.
  const std::optional<utils::SemVersion>& GetVersion() const { return spec_->version; }
  const std::vector<BehaviorSpec>& GetBehaviors() const { return spec_->behaviors; }
  // The JSON schema the tool's own version declares; none without one.
  const std::optional<nlohmann::json>& GetLocalSchema() const { return spec_->local_schema; }

  const std::shared_ptr<const detail::SpecData>& data() const { return spec_; }

 protected:
  explicit TypeSpecBase(std::shared_ptr<const detail::SpecData> spec) : spec_(std::move(spec)) {}
  std::shared_ptr<const detail::SpecData> spec_;
};

// Made from the arguments; the version is parsed only when its text is not empty and a local
// schema is given (a text that does not parse raises an errors::Fault), else it stays absent.
std::shared_ptr<const detail::SpecData> MakeSpecData(std::string name, std::string description,
                                                     std::string nss, std::string vendor,
                                                     const std::string& version,
                                                     std::optional<nlohmann::json> local_schema,
                                                     std::vector<BehaviorSpec> behaviors);

// A record kind's JSON schema from its text; a text that does not parse raises an errors::Fault
// with the parser's message (a declaration the tool cannot make stops it at start-up).
nlohmann::json ParseLocalSchema(std::string_view text);

// nss, vendor and version of one type version.
class TypeIdentifier {
 public:
  // version_text empty: the version's canonical text.
  TypeIdentifier(std::string nss, std::string vendor, utils::SemVersion version,
                 std::string version_text = "");
  const std::string& Nss() const { return nss_; }
  const std::string& Vendor() const { return vendor_; }
  const utils::SemVersion& Version() const { return version_; }
  // The canonical text: at least three numbers, "v" dropped ("1.0" is "1.0.0").
  const std::string& VersionText() const { return version_text_; }
  // "urn:nebrix:type:<vendor>:<nss>:<version text>".
  std::string Identifier() const;

 private:
  friend class TypeBase;
  std::string nss_, vendor_;
  utils::SemVersion version_;
  std::string version_text_;
};

namespace detail {
struct TypeState {
  TypeIdentifier id;
  bool realized = false;
  nlohmann::json schema;
  std::shared_ptr<const SpecData> spec;
  plr::ClientPtr client;
};
}  // namespace detail

// One version of a record type, without its payload type.
class TypeBase {
 public:
  const std::string& Nss() const { return state_->id.Nss(); }
  const std::string& Vendor() const { return state_->id.Vendor(); }
  const utils::SemVersion& Version() const { return state_->id.Version(); }
  const std::string& VersionText() const { return state_->id.VersionText(); }
  std::string Identifier() const { return state_->id.Identifier(); }
  std::string TypeNamespace() const;
  std::string InterfaceIdentifier() const;
  std::string BehaviorIdentifier(const std::string& behavior) const;
  bool Realized() const { return state_->realized; }
  const nlohmann::json& Schema() const { return state_->schema; }
  const std::string& SpecName() const { return state_->spec->name; }
  const plr::ClientPtr& Client() const { return state_->client; }

  // Declares this version in Pellory: the behaviour interface and its behaviours (when the type
  // declares behaviours), the type, and the behaviour access controls that differ. Fails with
  // "entity type %s:%s is already realized" on a realized version; a failed step leaves what it
  // made.
  errors::Status Realize();
  // Removes the type (and the interface, when the type declares behaviours); "entity type %s:%s
  // is not realized" when it is not.
  errors::Status Delete();

  // "entity type %s:%s is not realized" unless realized.
  errors::Status EnsureRealized() const;

  const std::shared_ptr<detail::TypeState>& state() const { return state_; }

 protected:
  explicit TypeBase(std::shared_ptr<detail::TypeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TypeState> state_;
};

namespace detail {
// The tool's own version, as declared, not realized (the fault of EnsureLocalType without one).
std::shared_ptr<TypeState> LocalType(const std::shared_ptr<const SpecData>& spec, plr::ClientPtr client);
// Every version Pellory holds, newest first, realized.
errors::Result<std::vector<std::shared_ptr<TypeState>>> RemoteTypes(
    const std::shared_ptr<const SpecData>& spec, const plr::ClientPtr& client);
// A realized version made from a type identifier alone (no schema), for entities of a version
// that a list does not hold; the declaration is the list's.
std::shared_ptr<TypeState> TypeFromIdentifier(const std::string& type_id,
                                              const std::shared_ptr<const SpecData>& spec,
                                              plr::ClientPtr client);
// The fault "type %s is not owned by extensibility SDK".
[[noreturn]] void RaiseNotOwned(const std::string& name);
}  // namespace detail

}  // namespace yub::addon::entity
