// Pellory's declarations of runtime defined entities: entity types, interfaces, the behaviors of
// an interface and the access controls on a type's behaviors, with the URNs that name them.
// Every operation is a free function over the Client that makes one call, one paged read, or a
// read followed by the posts that are missing; nothing outlives a call. Types and interfaces are
// global objects of Pellory: no call carries an organization scope.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::rde {

// "urn:nebrix:type:<vendor>:<nss>:<version>"; parts are inserted unchanged.
std::string GetTypeIdentifier(std::string_view vendor, std::string_view nss, std::string_view version);
// "urn:nebrix:type:<vendor>:<nss>": the prefix every version of a type shares.
std::string GetTypeNamespace(std::string_view vendor, std::string_view nss);
// "urn:nebrix:interface:<vendor>:<nss>:<version>".
std::string GetInterfaceIdentifier(std::string_view vendor, std::string_view nss,
                                   std::string_view version);
// "urn:nebrix:behavior-interface:<behavior>:<vendor>:<nss>:<version>", with vendor, nss and
// version of the interface that declares the behavior.
std::string GetInterfaceBehaviorIdentifier(std::string_view behavior, std::string_view vendor,
                                           std::string_view nss, std::string_view version);

// An entity type definition over the type of its schema (the tool uses a JSON schema document).
template <class S>
struct EntityType {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string Nss;
  std::string Vendor;
  std::string Version;
  nlohmann::json InheritedVersion;
  nlohmann::json ExternalId;
  S Schema{};
  std::optional<std::vector<std::string>> Interfaces;      // null when unset
  std::optional<std::map<std::string, std::string>> Hooks;  // hook name to behavior id
  bool Readonly = false;
  std::string MaxImplicitRight;

  std::string GetIdentifier() const { return GetTypeIdentifier(Vendor, Nss, Version); }
  std::string GetNamespace() const { return GetTypeNamespace(Vendor, Nss); }

  static void Describe(utils::RecordBuilder<EntityType>& r) {
    r.Field("Id", &EntityType::Id, R"(json:"id,omitempty")");
    r.Field("Name", &EntityType::Name, R"(json:"name")");
    r.Field("Description", &EntityType::Description, R"(json:"description")");
    r.Field("Nss", &EntityType::Nss, R"(json:"nss")");
    r.Field("Vendor", &EntityType::Vendor, R"(json:"vendor")");
    r.Field("Version", &EntityType::Version, R"(json:"version")");
    r.Field("InheritedVersion", &EntityType::InheritedVersion, R"(json:"inheritedVersion")");
    r.Field("ExternalId", &EntityType::ExternalId, R"(json:"externalId")");
    r.Field("Schema", &EntityType::Schema, R"(json:"schema")");
    r.Field("Interfaces", &EntityType::Interfaces, R"(json:"interfaces")");
    r.Field("Hooks", &EntityType::Hooks, R"(json:"hooks")");
    r.Field("Readonly", &EntityType::Readonly, R"(json:"readonly")");
    r.Field("MaxImplicitRight", &EntityType::MaxImplicitRight, R"(json:"maxImplicitRight,omitempty")");
  }
};

using AnyEntityType = EntityType<nlohmann::json>;
using AnyEntityTypeCollection = std::vector<AnyEntityType>;

// Puts the types in semantic-version order of their Version (newest first when descending).
// Not stable; versions that do not parse go last, in either direction.
void SortVersions(AnyEntityTypeCollection& types, bool descending);

// Every field always written.
struct Interface {
  std::string Id;
  std::string Name;
  std::string Version;
  std::string Vendor;
  std::string Nss;
  bool Readonly = false;

  std::string GetIdentifier() const { return GetInterfaceIdentifier(Vendor, Nss, Version); }
  static void Describe(utils::RecordBuilder<Interface>& r);
};

struct InterfaceBehaviorExecution {
  std::string Type;
  std::string Id;
  std::map<std::string, nlohmann::json> ExecutionProperties;  // left out when empty
  static void Describe(utils::RecordBuilder<InterfaceBehaviorExecution>& r);
};

struct InterfaceBehavior {
  std::string Id;
  std::string Ref;
  std::string Name;  // unique within its interface
  std::string Description;
  InterfaceBehaviorExecution Execution;
  static void Describe(utils::RecordBuilder<InterfaceBehavior>& r);
};

struct EntityTypeBehaviorAccessControl {
  std::string BehaviorId;
  std::string AccessLevelId;  // such as "urn:nebrix:accessLevel:FullControl"
  bool operator==(const EntityTypeBehaviorAccessControl&) const = default;
  static void Describe(utils::RecordBuilder<EntityTypeBehaviorAccessControl>& r);
};

// Every version of the type, in no fixed order (all pages, filter "vendor==V;nss==N").
errors::Result<AnyEntityTypeCollection> FindTypesByVendorAndNss(Client& client, const std::string& vendor,
                                                                const std::string& nss);
// The first type the filter "id==<id>" finds; none when there is none.
errors::Result<std::optional<AnyEntityType>> FindTypeById(Client& client, const std::string& id);
errors::Result<AnyEntityType> GetType(Client& client, const std::string& id);
// POST (201); the answer fills the record.
errors::Status CreateType(Client& client, AnyEntityType& type);
// DELETE (204).
errors::Status DeleteType(Client& client, const std::string& id);
errors::Result<std::vector<EntityTypeBehaviorAccessControl>> GetTypeBehaviorAccessControls(
    Client& client, const std::string& type_id);
errors::Status CreateTypeBehaviorAccessControl(Client& client, const std::string& type_id,
                                               const EntityTypeBehaviorAccessControl& control);
// Reads the type's controls and posts, in order, each wanted one whose behavior has no control of
// exactly that access level (the later of two listed controls of one behavior counts). The first
// failed post ends the call; nothing is ever deleted.
errors::Status RealizeTypeBehaviorAccessControls(
    Client& client, const std::string& type_id,
    const std::vector<EntityTypeBehaviorAccessControl>& wanted);

errors::Result<std::optional<Interface>> FindInterfaceById(Client& client, const std::string& id);
// POST (201); the answer fills the record.
errors::Status CreateInterface(Client& client, Interface& iface);
// DELETE (204).
errors::Status DeleteInterface(Client& client, const std::string& id);
errors::Result<std::vector<InterfaceBehavior>> GetInterfaceBehaviors(Client& client,
                                                                     const std::string& interface_id);
errors::Status CreateInterfaceBehavior(Client& client, const std::string& interface_id,
                                       const InterfaceBehavior& behavior);
// Reads the interface's behaviors and posts, in order, each wanted one whose name is not among
// them; an existing behavior is neither compared nor changed, nothing is deleted. The first
// failed post ends the call.
errors::Status RealizeInterfaceBehaviors(Client& client, const std::string& interface_id,
                                         const std::vector<InterfaceBehavior>& wanted);

}  // namespace yub::addon::plr::rde
