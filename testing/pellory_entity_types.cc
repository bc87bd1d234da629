/*
 * Serves entity types, interfaces, behaviors, access controls and invocation logs from memory, and
 * checks entities against the JSON schema of their type. The constructor hands two callbacks to
 * PelloryEntities: a resolve there runs Check here, and a delete with hooks asks here which
 * behavior the type names for PreDelete. Both run under the entities' lock and then take mu_, so
 * code here must not call into PelloryEntities while holding mu_. Requests come in through Route,
 * which checks the token and passes on the parts of the path. Lookups such as Type return copies
 * and lock for themselves, so they must be called without mu_.
 */
#include "testing/pellory_entity_types.h"

#include <algorithm>
#include <regex>
#include <set>

#include "testing/pellory_fake_pages.h"

namespace yub::testsupport {
namespace {

using nlohmann::json;

FakeReply TypesReply(int status, const json& body) { return {.status = status, .body = body.dump()}; }

FakeReply TypesMissing(const std::string& what) {
  return TypesReply(404, {{"majorErrorCode", 404},
                         {"minorErrorCode", "NOT_FOUND"},
                         {"message", "[ " + what + " ] not found"}});
}

FakeReply TypesBadRequest(const std::string& message) {
  return TypesReply(400, {{"majorErrorCode", 400}, {"minorErrorCode", "BAD_REQUEST"}, {"message", message}});
}

// A float without a fraction counts as an integer: 3.0 passes and 3.5 doesn't, since cutting it to
// 3 changes it. "number" takes integers too. An unknown type name accepts any value.
bool IsSchemaType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "integer") {
    return value.is_number_integer() || (value.is_number_float() && value.get<double>() == double(int64_t(value.get<double>())));
  }
  if (type == "number") return value.is_number();
  return true;
}

// Checks a value against part of JSON Schema: "$ref", "type", "enum", "required", "properties" and
// "items". Other keywords, such as "pattern" or "minimum", are ignored, so passing here doesn't
// prove full conformance. It keeps a reference to the root schema, in which references are looked
// up, and the root must outlive it.
class SchemaChecker {
 public:
  explicit SchemaChecker(const json& root) : root_(root) {}

  // Returns the first violation found, or none. path grows with the descent, as in
  // "entity.ports[0].name", so that the message points at the bad value.
  std::optional<std::string> Check(const json& schema, const json& value, const std::string& path,
                                   int depth = 0) const {
    // The depth limit ends a "$ref" that leads back to itself: past 64 levels the value counts as
    // valid. A schema that isn't an object, such as true, puts no limit on the value either.
    if (depth > 64 || !schema.is_object()) return std::nullopt;
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const json* target = Resolve(ref->get<std::string>());
      if (!target) return path + ": unresolvable reference " + ref->get<std::string>();
      // The target replaces this schema, so keywords beside "$ref" have no effect. The path stays
      // the same because the value does.
      return Check(*target, value, path, depth + 1);
    }
    // A list of types passes if one of them fits. For the number 5 under "string" the message is:
    // entity.name: expected "string", found number.
    if (auto type = schema.find("type"); type != schema.end()) {
      bool ok = false;
      if (type->is_string()) {
        ok = IsSchemaType(value, type->get<std::string>());
      } else if (type->is_array()) {
        for (const auto& t : *type) ok = ok || (t.is_string() && IsSchemaType(value, t.get<std::string>()));
      }
      if (!ok) return path + ": expected " + type->dump() + ", found " + value.type_name();
    }
    if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
      if (std::find(allowed->begin(), allowed->end(), value) == allowed->end()) {
        return path + ": value " + value.dump() + " is not allowed";
      }
    }
    if (value.is_object()) {
      // Missing keys are looked for before the properties are checked, so they are reported ahead
      // of a wrong value elsewhere in the same object. With no "type" in the schema, a value that
      // isn't an object skips this block and passes.
      if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        for (const auto& key : *required) {
          if (key.is_string() && !value.contains(key.get<std::string>())) {
            return path + ": required key \"" + key.get<std::string>() + "\" is missing";
          }
        }
      }
      if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
        for (const auto& [key, sub] : props->items()) {
          // A property that is absent is no violation here, and keys the schema doesn't list pass
          // unchecked.
          if (auto it = value.find(key); it != value.end()) {
            if (auto bad = Check(sub, *it, path + "." + key, depth + 1)) return bad;
          }
        }
      }
    }
    if (value.is_array()) {
      // One schema applies to each element. If "items" is itself a list, Check gets something that
      // isn't an object and lets the elements pass.
      if (auto items = schema.find("items"); items != schema.end()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (auto bad = Check(*items, value[i], path + "[" + std::to_string(i) + "]", depth + 1)) return bad;
        }
      }
    }
    return std::nullopt;
  }

 private:
  // Finds definitions in the root's "$defs" or "definitions" section; other references give null.
  // For "#/$defs/Port" the prefix has 8 characters, so substr(2, 5) gives "$defs" and the rest,
  // "Port", is looked up whole as one key. The pointer leads into the root schema.
  const json* Resolve(const std::string& ref) const {
    for (const char* prefix : {"#/$defs/", "#/definitions/"}) {
      std::string p = prefix;
      if (ref.rfind(p, 0) != 0) continue;
      std::string section = p.substr(2, p.size() - 3);
      auto defs = root_.find(section);
      if (defs == root_.end() || !defs->is_object()) return nullptr;
      auto it = defs->find(ref.substr(p.size()));
      return it == defs->end() ? nullptr : &*it;
    }
    return nullptr;
  }

  const json& root_;
};

}  // namespace

std::optional<std::string> SchemaViolation(const json& schema, const json& value) {
  return SchemaChecker(schema).Check(schema, value, "entity");
}

// Versions of a type share one namespace, so halvek:yub in 1.0.0 and 1.1.0 gives one pair of
// rights, named after whichever type was added first. The administrator right differs in its
// namespace too, which ends in ":admin".
std::vector<json> NamespaceRights(const PelloryEntityTypes& types) {
  std::vector<json> out;
  std::set<std::string> namespaces;
  for (const auto& t : types.Types()) {
    std::string ns = "urn:nebrix:type:" + t.value("vendor", "") + ":" + t.value("nss", "");
    if (!namespaces.insert(ns).second) continue;
    const std::string name = t.value("name", ns);
    out.push_back({{"id", "urn:nebrix:right:" + ns + ":view"}, {"name", name + ": View"}, {"serviceNamespace", ns}});
    out.push_back({{"id", "urn:nebrix:right:" + ns + ":admin"}, {"name", name + ": Administrator View"},
                   {"serviceNamespace", ns + ":admin"}});
  }
  return out;
}

// The entities object keeps callbacks that hold this, as do the routes, so this object must still
// exist whenever an entity is resolved or deleted with hooks. Path strings are regular
// expressions; in the handlers m[0] is the whole path and m[1] the first group.
PelloryEntityTypes::PelloryEntityTypes(PelloryFake& fake, PelloryEntities& entities) : fake_(fake) {
  entities.SetResolver([this](const json& record) { return Check(record); });
  entities.SetPreDeleteHook([this](const json& record) -> std::optional<std::string> {
    auto type = Type(record.value("entityType", ""));
    if (!type) return std::nullopt;
    const json hooks = type->value("hooks", json::object());
    // The tests before hooks["PreDelete"] are needed because hooks is const, and reading a missing
    // key of a const object isn't allowed. No name means no hook, and the delete then succeeds.
    if (!hooks.is_object() || !hooks.contains("PreDelete") || !hooks["PreDelete"].is_string()) return std::nullopt;
    return hooks["PreDelete"].get<std::string>();
  });
  const std::string types = "/cloudapi/1\\.0\\.0/entityTypes";
  const std::string ifaces = "/cloudapi/1\\.0\\.0/interfaces";
  Route("GET", types, [this](const FakeRequest& r, const auto&) { return ListTypes(r); });
  Route("POST", types, [this](const FakeRequest& r, const auto&) { return CreateType(r); });
  Route("GET", types + "/([^/]+)", [this](const FakeRequest&, const auto& m) { return GetType(m[1]); });
  Route("DELETE", types + "/([^/]+)", [this](const FakeRequest&, const auto& m) { return DeleteType(m[1]); });
  Route("GET", types + "/([^/]+)/behaviorAccessControls", [this](const FakeRequest& r, const auto& m) {
    return PageReply(r, AccessControls(m[1]));
  });
  Route("POST", types + "/([^/]+)/behaviorAccessControls", [this](const FakeRequest& r, const auto& m) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return TypesBadRequest("bad access control");
    // The type needn't exist; the control is filed under whatever id the path gives.
    AddAccessControl(m[1], body);
    return TypesReply(200, body);
  });
  Route("GET", ifaces, [this](const FakeRequest& r, const auto&) { return ListInterfaces(r); });
  Route("POST", ifaces, [this](const FakeRequest& r, const auto&) { return CreateInterface(r); });
  Route("DELETE", ifaces + "/([^/]+)", [this](const FakeRequest&, const auto& m) { return DeleteInterface(m[1]); });
  Route("GET", ifaces + "/([^/]+)/behaviors", [this](const FakeRequest& r, const auto& m) {
    return PageReply(r, Behaviors(m[1]));
  });
  Route("POST", ifaces + "/([^/]+)/behaviors", [this](const FakeRequest& r, const auto& m) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return TypesBadRequest("bad behavior");
    AddBehavior(m[1], body);
    return TypesReply(200, body);
  });
  Route("POST", "/cloudapi/1\\.0\\.0/entities/([^/]+)/accessControls",
        [this](const FakeRequest& r, const auto& m) {
          json body = json::parse(r.body, nullptr, false);
          if (!body.is_object()) return TypesBadRequest("bad access control");
          std::lock_guard lock(mu_);
          // The body is stored as sent, and the id is added to the answer afterwards, so
          // EntityAccessControls gives back records without it. Numbering is per entity: the first
          // control of each gets 1.
          entity_controls_[m[1]].push_back(body);
          body["id"] = "urn:nebrix:accessControl:" + std::to_string(entity_controls_[m[1]].size());
          return TypesReply(201, body);
        });
  // Entity and behavior in the path aren't captured, so the invocation id alone picks the log.
  // Until SetInvocationLog has set one the answer is 404; an empty log still answers 200.
  Route("GET", "/cloudapi/1\\.0\\.0/entities/[^/]+/behaviors/[^/]+/invocations/([^/]+)/log",
        [this](const FakeRequest&, const auto& m) {
          std::lock_guard lock(mu_);
          auto it = logs_.find(m[1]);
          if (it == logs_.end()) return TypesMissing(m[1]);
          return FakeReply{.status = 200, .content_type = "text/plain", .body = it->second};
        });
}

void PelloryEntityTypes::Route(
    const std::string& method, const std::string& path,
    std::function<FakeReply(const FakeRequest&, const std::vector<std::string>&)> handler) {
  // The expression is built once here and copied into the lambda, which matches the path again to
  // get at its groups. They are copied into strings, so the handler doesn't depend on the match
  // object.
  std::regex re(path);
  fake_.https().Route(method, path, [this, re, handler](const FakeRequest& r) {
    if (auto refused = fake_.RequireToken(r)) return *refused;
    std::smatch m;
    std::regex_match(r.path, m, re);
    std::vector<std::string> groups(m.begin(), m.end());
    return handler(r, groups);
  });
}

// An id is made when the key is missing: vendor "halvek", nss "yub" and version "1.1.0" give
// "urn:nebrix:type:halvek:yub:1.1.0". Duplicates aren't refused here; a second type with the same
// id is listed too, but Type finds the first.
std::string PelloryEntityTypes::AddType(json type) {
  if (!type.contains("id")) {
    type["id"] = "urn:nebrix:type:" + type.value("vendor", "") + ":" + type.value("nss", "") + ":" +
                 type.value("version", "");
  }
  std::string id = type.value("id", "");
  std::lock_guard lock(mu_);
  types_.push_back(std::move(type));
  return id;
}

// Adds the three halvek types for this version where they are missing and then stores the payload
// as an entity of the first. A type already there is kept, schema and all. The entity goes in as
// RESOLVED through AddEntity, which doesn't run the resolver, so the payload isn't checked against
// a schema. The payload must be an object, as value() throws on other kinds.
std::string AddSolutionsOrganization(PelloryEntityTypes& types, PelloryEntities& entities,
                                     const std::string& version, const json& payload) {
  const std::string type_id = "urn:nebrix:type:halvek:solutions_organization:" + version;
  // Naming std::pair in the first element gives the list its element type; the other braces are
  // then read as the same pair.
  for (auto [nss, name] : {std::pair{"solutions_organization", "Solutions Organization"},
                           {"network_policy", "Network Policy"}, {"service", "Network Service"}}) {
    const std::string id = std::string("urn:nebrix:type:halvek:") + nss + ":" + version;
    if (!types.Type(id)) {
      types.AddType({{"id", id}, {"vendor", "halvek"}, {"nss", nss}, {"version", version}, {"name", name}});
    }
  }
  return entities.AddEntity({{"name", payload.value("name", "")}, {"entityType", type_id},
                             {"state", "RESOLVED"}, {"entity", payload}});
}

std::optional<json> PelloryEntityTypes::Type(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : types_) {
    if (t.value("id", "") == id) return t;
  }
  return std::nullopt;
}

std::vector<json> PelloryEntityTypes::Types() const {
  std::lock_guard lock(mu_);
  return types_;
}

void PelloryEntityTypes::AddInterface(json iface) {
  std::lock_guard lock(mu_);
  interfaces_.push_back(std::move(iface));
}

std::optional<json> PelloryEntityTypes::Interface(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : interfaces_) {
    if (i.value("id", "") == id) return i;
  }
  return std::nullopt;
}

std::vector<json> PelloryEntityTypes::Interfaces() const {
  std::lock_guard lock(mu_);
  return interfaces_;
}

// An unknown interface gives an empty list, so its behaviors route answers an empty page and not
// 404.
std::vector<json> PelloryEntityTypes::Behaviors(const std::string& interface_id) const {
  std::lock_guard lock(mu_);
  auto it = behaviors_.find(interface_id);
  return it == behaviors_.end() ? std::vector<json>{} : it->second;
}

// The interface needn't have been added first; behaviors wait under its id until DeleteInterface
// drops them.
void PelloryEntityTypes::AddBehavior(const std::string& interface_id, json behavior) {
  std::lock_guard lock(mu_);
  behaviors_[interface_id].push_back(std::move(behavior));
}

std::vector<json> PelloryEntityTypes::AccessControls(const std::string& type_id) const {
  std::lock_guard lock(mu_);
  auto it = access_controls_.find(type_id);
  return it == access_controls_.end() ? std::vector<json>{} : it->second;
}

void PelloryEntityTypes::AddAccessControl(const std::string& type_id, json control) {
  std::lock_guard lock(mu_);
  access_controls_[type_id].push_back(std::move(control));
}

std::vector<json> PelloryEntityTypes::EntityAccessControls(const std::string& entity_id) const {
  std::lock_guard lock(mu_);
  auto it = entity_controls_.find(entity_id);
  return it == entity_controls_.end() ? std::vector<json>{} : it->second;
}

void PelloryEntityTypes::SetInvocationLog(const std::string& invocation_id, std::string text) {
  std::lock_guard lock(mu_);
  logs_[invocation_id] = std::move(text);
}

FakeReply PelloryEntityTypes::ListTypes(const FakeRequest& req) const { return PageReply(req, Types()); }

// An empty id is filled in like a missing one, which AddType alone wouldn't do. The existence
// check must come before AddType, which takes duplicates: posting the same vendor, nss and version
// twice answers 201, then 400. No lock is held here because Type and AddType each take mu_.
FakeReply PelloryEntityTypes::CreateType(const FakeRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return TypesBadRequest("bad entity type");
  if (body.value("id", "").empty()) {
    body["id"] = "urn:nebrix:type:" + body.value("vendor", "") + ":" + body.value("nss", "") + ":" +
                 body.value("version", "");
  }
  if (Type(body["id"])) return TypesBadRequest("entity type " + body["id"].get<std::string>() + " already exists");
  AddType(body);
  return TypesReply(201, body);
}

FakeReply PelloryEntityTypes::GetType(const std::string& id) const {
  auto t = Type(id);
  if (!t) return TypesMissing(id);
  return TypesReply(200, *t);
}

// Removes each type with this id, should AddType have stored several, along with its access
// controls. Entities of the type stay in PelloryEntities; with the type gone, Check finds no
// schema and lets them resolve.
FakeReply PelloryEntityTypes::DeleteType(const std::string& id) {
  std::lock_guard lock(mu_);
  auto n = std::erase_if(types_, [&](const json& t) { return t.value("id", "") == id; });
  if (n == 0) return TypesMissing(id);
  access_controls_.erase(id);
  return {.status = 204, .body = ""};
}

FakeReply PelloryEntityTypes::ListInterfaces(const FakeRequest& req) const {
  std::vector<json> values;
  {
    std::lock_guard lock(mu_);
    values = interfaces_;
  }
  return PageReply(req, values);
}

// The id is completed as for types, but there is no check for an existing one: a second interface
// with the same id is stored beside the first, and Interface answers the first.
FakeReply PelloryEntityTypes::CreateInterface(const FakeRequest& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return TypesBadRequest("bad interface");
  if (body.value("id", "").empty()) {
    body["id"] = "urn:nebrix:interface:" + body.value("vendor", "") + ":" + body.value("nss", "") + ":" +
                 body.value("version", "");
  }
  AddInterface(body);
  return TypesReply(201, body);
}

FakeReply PelloryEntityTypes::DeleteInterface(const std::string& id) {
  std::lock_guard lock(mu_);
  auto n = std::erase_if(interfaces_, [&](const json& i) { return i.value("id", "") == id; });
  if (n == 0) return TypesMissing(id);
  // The behaviors go with the interface, so one created later under the same id starts with none.
  behaviors_.erase(id);
  return {.status = 204, .body = ""};
}

// An unknown type or one without a schema accepts any entity. A record without "entity" is checked
// as an empty object, so a schema with required keys reports the first as missing. Type returns a
// copy, so mu_ is free again while the schema is walked.
std::optional<std::string> PelloryEntityTypes::Check(const json& record) const {
  auto type = Type(record.value("entityType", ""));
  if (!type || !type->contains("schema")) return std::nullopt;
  return SchemaViolation((*type)["schema"], record.value("entity", json::object()));
}

}  // namespace yub::testsupport
