// The API families of the pellory-fake program, one installer each; a new family adds its
// installer and its line in InstallFamilies.
#include <functional>
#include <algorithm>
#include <mutex>
#include <set>

#include "testing/pellory_accounts.h"
#include "testing/pellory_certificate_library.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_entity_types.h"
#include "testing/pellory_fake_program.h"
#include "testing/pellory_rights.h"

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// "libraryCertificates": {id, alias, certificate}; a seeded record's id is the fake's own.
void InstallLibraryCertificates(PelloryFakeProgram& program) {
  auto library = std::make_shared<PelloryCertificateLibrary>(program.pellory());
  program.Keep(library);
  program.AddFamily(
      {.name = "libraryCertificates",
       .state =
           [library] {
             json list = json::array();
             for (const auto& e : library->Entries()) {
               list.push_back({{"id", e.id}, {"alias", e.alias}, {"certificate", e.certificate}});
             }
             return list;
           },
       .seed = [library](const json& records) -> std::string {
         for (const auto& r : records) {
           if (!r.is_object() || !r.value("certificate", json()).is_string()) {
             return "a library certificate needs a certificate text";
           }
           library->Add(r.value("alias", std::string()), r["certificate"].get<std::string>());
         }
         return "";
       }});
}

// A seed whose records must all be objects ("a <what> must be an object" refuses it whole),
// each then handed to add.
std::string SeedObjects(const json& records, const std::string& what,
                        const std::function<void(const json&)>& add) {
  for (const auto& r : records) {
    if (!r.is_object()) return "a " + what + " must be an object";
  }
  for (const auto& r : records) add(r);
  return "";
}

// "rights": the rights list's records; "rightsBundles", "globalRoles" and "roles": role-like
// records {id, name, description, ..., rights (in the state)} (seeded roles belong to the provider; the role of admin's
// sessions, "System Administrator", is there from the start). The rights list also names, for
// every entity type, a right of its namespace and one of the namespace's ":admin"; a right whose
// name the setting missingRights lists is left out.
void InstallRights(PelloryFakeProgram& program, const PelloryEntityTypes& types) {
  auto rights = std::make_shared<PelloryRights>(program.pellory());
  program.Keep(rights);
  rights->Add(PelloryRights::Kind::kRole,
              {{"id", program.pellory().SessionRoleId("System Administrator")},
               {"name", "System Administrator"}, {"description", ""}});
  rights->SetRightsView([&program, &types](std::vector<json> listed) {
    std::set<std::string> namespaces;
    for (const auto& t : types.Types()) {
      std::string ns = "urn:nebrix:type:" + t.value("vendor", "") + ":" + t.value("nss", "");
      if (!namespaces.insert(ns).second) continue;
      const std::string name = t.value("name", ns);
      listed.push_back({{"id", "urn:nebrix:right:" + ns + ":view"}, {"name", name + ": View"},
                        {"serviceNamespace", ns}});
      listed.push_back({{"id", "urn:nebrix:right:" + ns + ":admin"}, {"name", name + ": Administrator View"},
                        {"serviceNamespace", ns + ":admin"}});
    }
    json missing = program.Settings().value("missingRights", json::array());
    std::erase_if(listed, [&](const json& r) {
      return std::find(missing.begin(), missing.end(), r.value("name", json())) != missing.end();
    });
    return listed;
  });
  program.AddFamily({.name = "rights",
                     .state = [rights] { return json(rights->AllRights()); },
                     .seed = [rights](const json& records) {
                       return SeedObjects(records, "record", [&](const json& r) { rights->AddRight(r); });
                     }});
  using Kind = PelloryRights::Kind;
  for (auto [name, kind] : {std::pair{"rightsBundles", Kind::kBundle}, {"globalRoles", Kind::kGlobalRole},
                            {"roles", Kind::kRole}}) {
    program.AddFamily({.name = name,
                       .state =
                           [rights, kind] {
                             json list = json::array();
                             for (json r : rights->Records(kind)) {
                               r["rights"] = rights->RightsOf(kind, r.value("id", ""));
                               list.push_back(std::move(r));
                             }
                             return list;
                           },
                       .seed = [rights, kind](const json& records) {
                         return SeedObjects(records, "record", [&](const json& r) { rights->Add(kind, r); });
                       }});
  }
}

// "users" and "serviceAccounts": their records (seeded service accounts also answer the device
// flow).
void InstallAccounts(PelloryFakeProgram& program) {
  auto accounts = std::make_shared<PelloryAccounts>(program.pellory());
  program.Keep(accounts);
  program.AddFamily({.name = "users",
                     .state = [accounts] { return json(accounts->Users()); },
                     .seed = [accounts](const json& records) {
                       return SeedObjects(records, "user", [&](const json& r) { accounts->AddUser(r); });
                     }});
  program.AddFamily({.name = "serviceAccounts",
                     .state = [accounts] { return json(accounts->ServiceAccounts()); },
                     .seed = [accounts](const json& records) {
                       return SeedObjects(records, "service account",
                                          [&](const json& r) { accounts->AddServiceAccount(r); });
                     }});
}

// The defined-entity store with its types; families over it:
// "entities": defined-entity records (their id made when missing); "entityTypes": types, whose
// "interfaces" list their entities under those interfaces too; "entityInterfaces": interfaces.
// "orgs": {id, name}; a seeded record without id gets "urn:nebrix:org:<n>".
// "solutionsOrganizations": {id, name, entityType, entity} of the records seeded as {version
// (default "1.0.0"), entity (the payload)}.
const PelloryEntityTypes& InstallEntities(PelloryFakeProgram& program) {
  struct Store {
    explicit Store(PelloryFake& fake) : entities(fake), types(fake, entities) {}
    PelloryEntities entities;
    PelloryEntityTypes types;
    std::mutex mu;
    std::vector<std::string> organizations;  // ids of the seeded Solutions Organizations
  };
  auto store = std::make_shared<Store>(program.pellory());
  program.Keep(store);
  program.AddFamily({.name = "entities",
                     .state = [store] { return json(store->entities.Entities()); },
                     .seed = [store](const json& records) {
                       return SeedObjects(records, "defined entity",
                                          [&](const json& r) { store->entities.AddEntity(r); });
                     }});
  program.AddFamily({.name = "entityTypes",
                     .state = [store] { return json(store->types.Types()); },
                     .seed = [store](const json& records) {
                       return SeedObjects(records, "defined entity type", [&](const json& r) {
                         std::string id = store->types.AddType(r);
                         for (const auto& iface : r.value("interfaces", json::array())) {
                           if (iface.is_string()) store->entities.AddTypeInterface(id, iface.get<std::string>());
                         }
                       });
                     }});
  program.AddFamily({.name = "entityInterfaces",
                     .state = [store] { return json(store->types.Interfaces()); },
                     .seed = [store](const json& records) {
                       return SeedObjects(records, "defined entity interface",
                                          [&](const json& r) { store->types.AddInterface(r); });
                     }});
  program.AddFamily({.name = "orgs",
                     .state =
                         [store] {
                           json list = json::array();
                           for (const auto& [id, name] : store->entities.Orgs()) {
                             list.push_back({{"id", id}, {"name", name}});
                           }
                           return list;
                         },
                     .seed = [store](const json& records) -> std::string {
                       for (const auto& r : records) {
                         if (!r.is_object() || !r.value("name", json()).is_string()) {
                           return "an organization needs a name";
                         }
                         std::string id = r.value("id", std::string());
                         if (id.empty()) id = "urn:nebrix:org:" + std::to_string(store->entities.Orgs().size() + 1);
                         store->entities.AddOrg(id, r["name"].get<std::string>());
                       }
                       return "";
                     }});
  program.AddFamily(
      {.name = "solutionsOrganizations",
       .state =
           [store] {
             std::vector<std::string> ids;
             {
               std::lock_guard lock(store->mu);
               ids = store->organizations;
             }
             json list = json::array();
             for (const auto& id : ids) {
               if (auto e = store->entities.Entity(id)) {
                 list.push_back({{"id", id}, {"name", e->value("name", "")},
                                 {"entityType", e->value("entityType", "")},
                                 {"entity", e->value("entity", json::object())}});
               }
             }
             return list;
           },
       .seed = [store](const json& records) -> std::string {
         for (const auto& r : records) {
           if (!r.is_object() || !r.value("entity", json()).is_object()) {
             return "a Solutions Organization needs an entity object";
           }
           std::string id = AddSolutionsOrganization(store->types, store->entities,
                                                     r.value("version", std::string("1.0.0")), r["entity"]);
           std::lock_guard lock(store->mu);
           store->organizations.push_back(id);
         }
         return "";
       }});
  return store->types;
}

}  // namespace

void InstallFamilies(PelloryFakeProgram& program) {
  InstallLibraryCertificates(program);
  InstallRights(program, InstallEntities(program));
  InstallAccounts(program);
}

}  // namespace yub::testsupport
