// The API families of the pellory-fake program, one installer each; a new family adds its
// installer and its line in InstallFamilies.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "testing/pellory_accounts.h"
#include "testing/pellory_agent.h"
#include "testing/pellory_catalogs.h"
#include "testing/pellory_certificate_library.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_entity_types.h"
#include "testing/pellory_fake_program.h"
#include "testing/pellory_networks.h"
#include "testing/pellory_query.h"
#include "testing/pellory_quelms.h"
#include "testing/pellory_rights.h"
#include "testing/pellory_transfer.h"
#include "testing/pellory_ui_plugins.h"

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

// The tenant-context value of an organization id, as the client sends it: its last 36 characters.
std::string OrgKey(const std::string& id) { return id.size() > 36 ? id.substr(id.size() - 36) : id; }

// Drops the records of these ids (of any organization), as a deletion outside the tool would.
std::string RemoveRecords(PelloryRights& rights, PelloryRights::Kind kind, const json& ids) {
  for (const auto& id : ids) {
    if (!id.is_string()) return "a record id is a text";
    if (!rights.Remove(kind, id.get<std::string>())) return "no record " + id.get<std::string>();
  }
  return "";
}

// "rights": the rights list's records; a seeded right's "impliedRights" may name rights seeded
// before it (or in the same list before it), which become their {id, name}. "rightsBundles",
// "globalRoles" and "roles": role-like records {id, name, description, ..., rights (their names,
// in the state)}; bundles and global roles also show "publishedTo" (the organization names of
// the last tenant list, or ["*"] after a publication to all), roles their "org" (the
// organization's name, "" for the provider's). A seeded role belongs to the organization its
// "org" names (the provider's when absent); removing an id of the three drops the record. The
// role of admin's sessions, "System Administrator", is there from the start. The rights list
// also names, for every entity type, a right of its namespace and one of the namespace's
// ":admin"; a right whose name the setting missingRights lists is left out.
void InstallRights(PelloryFakeProgram& program, const PelloryEntityTypes& types, const PelloryEntities& entities) {
  auto rights = std::make_shared<PelloryRights>(program.pellory());
  program.Keep(rights);
  rights->Add(PelloryRights::Kind::kRole,
              {{"id", program.pellory().SessionRoleId("System Administrator")},
               {"name", "System Administrator"}, {"description", ""}});
  rights->SetRightsView([&program, &types](std::vector<json> listed) {
    for (auto& r : NamespaceRights(types)) listed.push_back(std::move(r));
    json missing = program.Settings().value("missingRights", json::array());
    std::erase_if(listed, [&](const json& r) {
      return std::find(missing.begin(), missing.end(), r.value("name", json())) != missing.end();
    });
    return listed;
  });
  program.AddFamily({.name = "rights",
                     .state = [rights] { return json(rights->AllRights()); },
                     .seed = [rights](const json& records) -> std::string {
                       std::map<std::string, json> known;  // by name
                       for (const auto& r : rights->AllRights()) {
                         known[r.value("name", "")] = {{"id", r.value("id", "")}, {"name", r.value("name", "")}};
                       }
                       std::vector<json> added;
                       const std::size_t before = rights->AllRights().size();
                       for (json r : records) {
                         if (!r.is_object()) return "a record must be an object";
                         json implied = json::array();
                         for (const auto& i : r.value("impliedRights", json::array())) {
                           if (!i.is_string()) {
                             implied.push_back(i);
                             continue;
                           }
                           auto it = known.find(i.get<std::string>());
                           if (it == known.end()) return "no right " + i.get<std::string>() + " to imply";
                           implied.push_back(it->second);
                         }
                         if (r.contains("impliedRights")) r["impliedRights"] = implied;
                         if (!r.contains("id")) {
                           r["id"] = "urn:nebrix:right:seeded-" + std::to_string(before + added.size() + 1);
                         }
                         known[r.value("name", "")] = {{"id", r["id"]}, {"name", r.value("name", "")}};
                         added.push_back(std::move(r));
                       }
                       for (auto& r : added) rights->AddRight(std::move(r));
                       return "";
                     }});
  auto names = [](const std::vector<json>& refs) {
    json out = json::array();
    for (const auto& r : refs) out.push_back(r.value("name", ""));
    return out;
  };
  using Kind = PelloryRights::Kind;
  for (auto [name, kind] : {std::pair{"rightsBundles", Kind::kBundle}, {"globalRoles", Kind::kGlobalRole}}) {
    program.AddFamily({.name = name,
                       .state =
                           [rights, kind, names] {
                             json list = json::array();
                             for (json r : rights->Records(kind)) {
                               const std::string id = r.value("id", "");
                               r["rights"] = names(rights->RightsOf(kind, id));
                               r["publishedTo"] =
                                   rights->PublishedToAll(kind, id) ? json::array({"*"}) : names(rights->TenantsOf(kind, id));
                               list.push_back(std::move(r));
                             }
                             return list;
                           },
                       .seed = [rights, kind](const json& records) {
                         return SeedObjects(records, "record", [&](const json& r) { rights->Add(kind, r); });
                       },
                       .remove = [rights, kind](const json& ids) { return RemoveRecords(*rights, kind, ids); }});
  }
  program.AddFamily(
      {.name = "roles",
       .state =
           [rights, names, &entities] {
             std::map<std::string, std::string> org_names;  // by key
             for (const auto& [id, name] : entities.Orgs()) org_names[OrgKey(id)] = name;
             json list = json::array();
             for (auto& [org, record] : rights->AllRecords(Kind::kRole)) {
               json r = record;
               r["rights"] = names(rights->RightsOf(Kind::kRole, r.value("id", ""), org));
               r["org"] = org.empty() ? "" : (org_names.count(org) ? org_names[org] : org);
               list.push_back(std::move(r));
             }
             return list;
           },
       .seed = [rights, &entities](const json& records) -> std::string {
         std::map<std::string, std::string> org_keys;  // by name
         for (const auto& [id, name] : entities.Orgs()) org_keys[name] = OrgKey(id);
         for (const auto& r : records) {
           if (!r.is_object()) return "a record must be an object";
           const std::string org = r.value("org", "");
           if (!org.empty() && !org_keys.count(org)) return "no organization " + org + " for role " + r.value("name", "");
         }
         for (json r : records) {
           const std::string org = r.value("org", "");
           r.erase("org");
           rights->Add(Kind::kRole, r, org.empty() ? "" : org_keys[org]);
         }
         return "";
       },
       .remove = [rights](const json& ids) { return RemoveRecords(*rights, Kind::kRole, ids); }});
}

// "users" and "serviceAccounts": their records (seeded service accounts also answer the device
// flow); a user's state also shows the password its POST or PUT carried, as received, and an
// account's the refresh token last issued to it ("refreshToken"). A user
// seeded with a "password" can log in as username@org (org "system" when absent); the seeded
// password is not kept in the record.
void InstallAccounts(PelloryFakeProgram& program) {
  auto accounts = std::make_shared<PelloryAccounts>(program.pellory());
  program.Keep(accounts);
  program.AddFamily({.name = "users",
                     .state =
                         [accounts] {
                           json list = json::array();
                           for (json u : accounts->Users()) {
                             std::string password = accounts->ReceivedPassword(u.value("id", ""));
                             if (!password.empty()) u["password"] = password;
                             list.push_back(std::move(u));
                           }
                           return list;
                         },
                     .seed = [accounts, &program](const json& records) {
                       return SeedObjects(records, "user", [&](json r) {
                         if (r.contains("password") && r["password"].is_string()) {
                           program.pellory().AddUser(
                               r.value("username", "") + "@" + r.value("org", std::string("system")),
                               r["password"].get<std::string>());
                           r.erase("password");
                         }
                         accounts->AddUser(r);
                       });
                     }});
  program.AddFamily({.name = "serviceAccounts",
                     .state =
                         [accounts] {
                           json list = json::array();
                           for (json a : accounts->ServiceAccounts()) {
                             std::string token = accounts->IssuedRefreshToken(a.value("id", ""));
                             if (!token.empty()) a["refreshToken"] = token;
                             list.push_back(std::move(a));
                           }
                           return list;
                         },
                     .seed = [accounts](const json& records) {
                       return SeedObjects(records, "service account",
                                          [&](const json& r) { accounts->AddServiceAccount(r); });
                     }});
}

// The content families over the older interface: catalogs, their media and template items, the
// transfers that fill them, the query that lists them, and the networks.
struct Content {
  explicit Content(PelloryFake& fake) : transfer(fake), query(fake), catalogs(fake, transfer, query), networks(fake) {}
  PelloryTransfer transfer;
  PelloryQuery query;
  PelloryCatalogs catalogs;
  PelloryNetworks networks;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> catalog_list;  // uuid, name in order made

  std::string AddCatalog(const std::string& name) {
    std::string uuid = catalogs.AddCatalog(name);
    std::lock_guard lock(mu);
    catalog_list.emplace_back(uuid, name);
    return uuid;
  }
  std::vector<std::pair<std::string, std::string>> Catalogs() {
    std::lock_guard lock(mu);
    return catalog_list;
  }
};

constexpr char kCatalogPrefix[] = "urn:nebrix:catalog:";
constexpr char kItemPrefix[] = "urn:nebrix:catalogitem:";

// The text after prefix, or the whole text when it does not begin with it.
std::string After(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// "catalogs": {id, name}, seeded as {name}. "catalogItems": {id, name, catalogId, type ("media" or
// "template")}, seeded as {name, catalogId, type} (a template's import ended well); removing an
// item's id drops it with what it holds, as a deletion in Pellory does.
Content& InstallCatalogs(PelloryFakeProgram& program) {
  auto content = std::make_shared<Content>(program.pellory());
  program.Keep(content);
  program.AddFamily({.name = "catalogs",
                     .state =
                         [content] {
                           json list = json::array();
                           for (const auto& [uuid, name] : content->Catalogs()) {
                             list.push_back({{"id", kCatalogPrefix + uuid}, {"name", name}});
                           }
                           return list;
                         },
                     .seed = [content](const json& records) -> std::string {
                       for (const auto& r : records) {
                         if (!r.is_object() || !r.value("name", json()).is_string()) return "a catalog needs a name";
                       }
                       for (const auto& r : records) content->AddCatalog(r["name"].get<std::string>());
                       return "";
                     }});
  program.AddFamily(
      {.name = "catalogItems",
       .state =
           [content] {
             json list = json::array();
             for (const auto& [uuid, name] : content->Catalogs()) {
               for (const auto& i : content->catalogs.Items(uuid)) {
                 list.push_back({{"id", kItemPrefix + i.uuid}, {"name", i.name},
                                 {"catalogId", kCatalogPrefix + uuid}, {"type", i.kind}});
               }
             }
             return list;
           },
       .seed = [content](const json& records) -> std::string {
         for (const auto& r : records) {
           if (!r.is_object() || !r.value("name", json()).is_string() || !r.value("catalogId", json()).is_string()) {
             return "a catalog item needs a name and a catalogId";
           }
           const std::string type = r.value("type", "");
           if (type != "media" && type != "template") return "a catalog item's type is media or template";
           const std::string catalog = After(r["catalogId"].get<std::string>(), kCatalogPrefix);
           auto known = content->Catalogs();
           if (std::none_of(known.begin(), known.end(), [&](const auto& c) { return c.first == catalog; })) {
             return "no catalog " + r["catalogId"].get<std::string>();
           }
         }
         for (const auto& r : records) {
           const std::string catalog = After(r["catalogId"].get<std::string>(), kCatalogPrefix);
           if (r["type"] == "media") content->catalogs.AddMediaItem(catalog, r["name"]);
           else content->catalogs.AddTemplateItem(catalog, r["name"], 8);
         }
         return "";
       },
       .remove = [content](const json& ids) -> std::string {
         for (const auto& id : ids) {
           if (!id.is_string()) return "a catalog item id is a text";
           if (!content->catalogs.RemoveItem(After(id.get<std::string>(), kItemPrefix))) {
             return "no catalog item " + id.get<std::string>();
           }
         }
         return "";
       }});
  return *content;
}

// The landing zone's organization "solutions-org": its default data centre "vdc1" (network
// manager "nm-1", network "net1" on 10.0.0.0/24 with an IP range, storage policy "sp1") and
// catalog "cat1"; answers the Solutions Organization payload that names them.
json AddLandingZone(PelloryEntities& entities, Content& content) {
  const std::string org = "urn:nebrix:org:5a1e0000-0000-4000-8000-000000000001";
  entities.AddOrg(org, "solutions-org");
  const std::string catalog = content.AddCatalog("cat1");
  const std::string net_uuid = "5a1e0000-0000-4000-8000-0000000000a1";
  json range = {{"startAddress", "10.0.0.10"}, {"endAddress", "10.0.0.200"}};
  json scope = {{"isInherited", false},     {"gateway", "10.0.0.1"}, {"netmask", "255.255.255.0"},
                {"subnetPrefixLength", 24}, {"isEnabled", true},     {"ipRanges", {{"ipRange", json::array({range})}}}};
  content.networks.AddNetwork(net_uuid, {{"id", "urn:nebrix:network:" + net_uuid},
                                         {"name", "net1"},
                                         {"status", 1},
                                         {"configuration",
                                          {{"fenceMode", "bridged"}, {"ipScopes", {{"ipScope", json::array({scope})}}}}}});
  json subnet = {{"gateway", "10.0.0.1"}, {"prefixLength", 24}, {"dnsServer1", "10.0.0.2"}, {"dnsServer2", ""},
                 {"ipRanges", {{"values", json::array({range})}}}};
  json subnets = {{"values", json::array({subnet})}};
  content.networks.AddOrgVdcNetwork("urn:nebrix:network:" + net_uuid,
                                    {{"id", "urn:nebrix:network:" + net_uuid}, {"name", "net1"}, {"subnets", subnets}});
  return {{"id", org},
          {"name", "solutions-org"},
          {"vdcs",
           {{{"id", "urn:nebrix:vdc:5a1e0000-0000-4000-8000-0000000000d1"},
             {"name", "vdc1"},
             {"capabilities", json::array()},
             {"isDefault", true},
             {"networkManagerId", "nm-1"},
             {"networks",
              {{{"id", "urn:nebrix:network:" + net_uuid}, {"name", "net1"}, {"capabilities", json::array()},
                {"isDefault", true}}}},
             {"storagePolicies",
              {{{"id", "urn:nebrix:vdcstorageProfile:5a1e0000-0000-4000-8000-0000000000f1"}, {"name", "sp1"},
                {"capabilities", json::array()}, {"isDefault", true}}}},
             {"computePolicies", json::array()}}}},
          {"catalogs",
           {{{"id", kCatalogPrefix + catalog}, {"name", "cat1"}, {"capabilities", json::array()}, {"isDefault", true}}}}};
}

// The defined-entity store with its types; families over it:
// "entities": defined-entity records (their id made when missing; removing an id loses the
// entity, a Solutions Organization's included); "entityTypes": types, whose
// "interfaces" list their entities under those interfaces too; "entityInterfaces": interfaces.
// "invocations": {entityId, behavior, arguments} of every behavior invocation (state only).
// "orgs": {id, name}; a seeded record without id gets "urn:nebrix:org:<n>".
// "solutionsOrganizations": {id, name, entityType, entity} of the records seeded as {version
// (default "1.0.0"), entity (the payload)}; removing one's id loses its record (the landing zone's
// organization stays). The setting solutionsOrganization: true makes the
// one of the landing zone, once (see AddLandingZone). The setting behaviorScripts: {behavior id:
// {runningReads, finalStatus, error}} says how invocations of those behaviors go, hooks run by a
// deletion included (an error end of a "PreDelete" hook keeps the entity).
struct EntityStores {
  const PelloryEntityTypes& types;
  const PelloryEntities& entities;
};
EntityStores InstallEntities(PelloryFakeProgram& program, Content& content) {
  struct Store {
    explicit Store(PelloryFake& fake) : entities(fake), types(fake, entities) {}
    PelloryEntities entities;
    PelloryEntityTypes types;
    std::mutex mu;
    std::vector<std::string> organizations;  // ids of the seeded Solutions Organizations
    bool landing_zone = false;
  };
  auto store = std::make_shared<Store>(program.pellory());
  program.Keep(store);
  program.AddFamily({.name = "entities",
                     .state = [store] { return json(store->entities.Entities()); },
                     .seed = [store](const json& records) {
                       return SeedObjects(records, "defined entity",
                                          [&](const json& r) { store->entities.AddEntity(r); });
                     },
                     .remove = [store](const json& ids) -> std::string {
                       for (const auto& id : ids) {
                         if (!id.is_string()) return "a defined entity id is a text";
                         if (!store->entities.Entity(id.get<std::string>())) return "no defined entity " + id.get<std::string>();
                       }
                       for (const auto& id : ids) store->entities.RemoveEntity(id.get<std::string>());
                       return "";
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
  program.AddFamily({.name = "invocations", .state = [store] { return json(store->entities.Invocations()); }});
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
       },
       .remove = [store](const json& ids) -> std::string {
         for (const auto& id : ids) {
           if (!id.is_string()) return "a Solutions Organization id is a text";
           if (!store->entities.RemoveEntity(id.get<std::string>())) return "no Solutions Organization " + id.dump();
           std::lock_guard lock(store->mu);
           std::erase(store->organizations, id.get<std::string>());
         }
         return "";
       }});
  program.AddSetting("behaviorScripts", [store](const json& value) -> std::string {
    if (!value.is_object()) return "behaviorScripts must be an object";
    for (const auto& [behavior, script] : value.items()) {
      if (!script.is_object()) return "a behavior script must be an object";
      PelloryEntities::Script s;
      s.running_reads = script.value("runningReads", 0);
      s.final_status = script.value("finalStatus", s.final_status);
      if (script.contains("error")) s.error = script["error"];
      store->entities.ScriptBehavior(behavior, std::move(s));
    }
    return "";
  });
  program.AddSetting("solutionsOrganization", [store, &content](const json& value) -> std::string {
    if (!value.is_boolean()) return "solutionsOrganization must be true or false";
    if (!value.get<bool>()) return "";
    {
      std::lock_guard lock(store->mu);
      if (store->landing_zone) return "";
      store->landing_zone = true;
    }
    json payload = AddLandingZone(store->entities, content);
    std::string id = AddSolutionsOrganization(store->types, store->entities, "1.0.0", payload);
    std::lock_guard lock(store->mu);
    store->organizations.push_back(id);
    return "";
  });
  return {store->types, store->entities};
}

}  // namespace

// "quelms": {id, name, status, vms: [{name, status, extraConfig}], instantiateBody, snapshots,
// actions: [{action, body}]}; removing an
// id loses the group. The setting quelm: {readyAfterPolls, extraConfig, ipAddress} says what the
// machines publish, quelmTemplate: an object of keys ("section",
// "children") that new templates carry once their OVA is imported.
void InstallQuelms(PelloryFakeProgram& program, Content& content) {
  auto quelms = std::make_shared<PelloryQuelms>(program.pellory());
  program.Keep(quelms);
  quelms->AttachQuery(content.query);
  program.AddFamily({.name = "quelms",
                     .state = [quelms] { return quelms->Summary(); },
                     .seed = nullptr,
                     .remove = [quelms](const json& ids) -> std::string {
                       for (const auto& id : ids) {
                         if (!id.is_string()) return "a Quelm id must be a text";
                         quelms->DropGroup(id.get<std::string>());
                       }
                       return "";
                     }});
  // holdTasks: a regex; the tasks whose owner's id matches stay "running" until cancelled or
  // the setting changes ("" holds none).
  program.AddSetting("holdTasks", [&program](const json& value) -> std::string {
    if (!value.is_string()) return "holdTasks must be a text";
    if (!program.pellory().tasks().Hold(value.get<std::string>())) return "holdTasks must be a regex";
    return "";
  });
  program.AddSetting("quelm", [quelms](const json& value) -> std::string {
    if (!value.is_object()) return "quelm must be an object";
    PelloryQuelms::Machine m;
    m.ready_after_polls = value.value("readyAfterPolls", 0);
    m.extra_config = value.value("extraConfig", json::object());
    m.ip_address = value.value("ipAddress", m.ip_address);
    if (!m.extra_config.is_object()) return "quelm.extraConfig must be an object";
    quelms->SetMachine(std::move(m));
    return "";
  });
  // The agent machine: family "agent" lists the runs it was given, setting agent: {exitcode,
  // exitmsg, log, runningPolls, powerOff} says how they end.
  auto agent = std::make_shared<PelloryAgent>();
  program.Keep(agent);
  quelms->AttachAgent(*agent);
  program.AddFamily({.name = "agent", .state = [agent] { return agent->Runs(); }});
  program.AddSetting("agent", [agent](const json& value) { return agent->Configure(value); });
  program.AddSetting("quelmTemplate", [&content](const json& value) -> std::string {
    if (!value.is_object()) return "quelmTemplate must be an object";
    content.catalogs.SetNewTemplates({.content = value});
    return "";
  });
}

void InstallFamilies(PelloryFakeProgram& program) {
  InstallLibraryCertificates(program);
  Content& content = InstallCatalogs(program);
  InstallQuelms(program, content);
  EntityStores stores = InstallEntities(program, content);
  InstallRights(program, stores.types, stores.entities);
  InstallAccounts(program);
  InstallUiPlugins(program);
}

}  // namespace yub::testsupport
