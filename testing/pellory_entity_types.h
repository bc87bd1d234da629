// The declaration side of Pellory's defined entities for the fake: entity types (paged list with
// filter, POST 201 echo, GET and DELETE by id, behavior access controls), interfaces (list, POST
// 201, DELETE, behaviors), entity access controls, invocation logs set by the test, and the
// resolver that checks an entity's payload against its type's JSON schema (required keys, types,
// "$ref" into "$defs", array items). Attaches its routes to a PelloryFake and plugs the resolver
// and the types' "PreDelete" hooks into a PelloryEntities; every route wants a session token the
// fake issued. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_entities.h"
#include "testing/pellory_fake.h"

namespace yub::testsupport {

// The first place where value breaks the schema, as "<path>: <why>"; none when it conforms.
// Understands "type", "required", "properties", "items", "enum" and "$ref" to "#/$defs/<name>"
// (or "#/definitions/<name>").
std::optional<std::string> SchemaViolation(const nlohmann::json& schema, const nlohmann::json& value);

class PelloryEntityTypes;

// A Solutions Organization record as another component of Pellory keeps it: the type
// urn:nebrix:type:halvek:solutions_organization:<version> (declared without schema) when the
// store lacks it, and a RESOLVED entity of it named as the payload's "name". The landing zone
// also brings the platform types halvek:network_policy and halvek:service of the same version,
// through which network managers are asked for policies and services. Answers its id.
std::string AddSolutionsOrganization(PelloryEntityTypes& types, PelloryEntities& entities,
                                     const std::string& version, const nlohmann::json& payload);

// The rights Pellory makes with the types: for every type namespace "urn:nebrix:type:V:N" a right
// "<type name>: View" of that service namespace and "<type name>: Administrator View" of the
// namespace followed by ":admin", once per namespace, in the order of the types.
std::vector<nlohmann::json> NamespaceRights(const PelloryEntityTypes& types);

class PelloryEntityTypes {
 public:
  PelloryEntityTypes(PelloryFake& fake, PelloryEntities& entities);

  // Stores a type as given (its "id" made from vendor, nss and version when missing); answers
  // the id.
  std::string AddType(nlohmann::json type);
  std::optional<nlohmann::json> Type(const std::string& id) const;
  std::vector<nlohmann::json> Types() const;
  void AddInterface(nlohmann::json iface);
  std::optional<nlohmann::json> Interface(const std::string& id) const;
  std::vector<nlohmann::json> Interfaces() const;
  std::vector<nlohmann::json> Behaviors(const std::string& interface_id) const;
  void AddBehavior(const std::string& interface_id, nlohmann::json behavior);
  std::vector<nlohmann::json> AccessControls(const std::string& type_id) const;
  void AddAccessControl(const std::string& type_id, nlohmann::json control);
  // Entity access controls posted so far, by entity id.
  std::vector<nlohmann::json> EntityAccessControls(const std::string& entity_id) const;
  // The text GET .../invocations/<invocation_id>/log answers (any entity and behavior).
  void SetInvocationLog(const std::string& invocation_id, std::string text);

 private:
  FakeReply ListTypes(const FakeRequest& req) const;
  FakeReply CreateType(const FakeRequest& req);
  FakeReply GetType(const std::string& id) const;
  FakeReply DeleteType(const std::string& id);
  FakeReply ListInterfaces(const FakeRequest& req) const;
  FakeReply CreateInterface(const FakeRequest& req);
  FakeReply DeleteInterface(const std::string& id);
  // The entity's payload against its type's schema; none when the type is unknown to this store.
  std::optional<std::string> Check(const nlohmann::json& record) const;
  void Route(const std::string& method, const std::string& path,
             std::function<FakeReply(const FakeRequest&, const std::vector<std::string>&)> handler);

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> types_;       // in creation order
  std::vector<nlohmann::json> interfaces_;  // in creation order
  std::map<std::string, std::vector<nlohmann::json>> behaviors_;        // by interface id
  std::map<std::string, std::vector<nlohmann::json>> access_controls_;  // by type id
  std::map<std::string, std::vector<nlohmann::json>> entity_controls_;  // by entity id
  std::map<std::string, std::string> logs_;                             // by invocation id
};

}  // namespace yub::testsupport
