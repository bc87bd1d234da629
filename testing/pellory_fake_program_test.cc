/*
 * Drives the program object in the test's own process, but over real HTTPS, so routes, JSON
 * parsing and status codes are exercised as an outside caller meets them. A test typically seeds
 * or configures through /_fake/, then logs in and uses the product's API with the token, and
 * finally compares what the state shows. Control calls carry no token. Each test has a folder, a
 * program and a client of its own, so nothing seeded in one is seen in another.
 */
#include "testing/pellory_fake_program.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/httpclient/http_client.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {
namespace {

using httpclient::HttpClient;
using httpclient::HttpResponse;
using json = nlohmann::json;

// The order of the members matters: the program needs the folder's path, and the client needs the
// CA made by the program. They go in reverse, so the program has stopped writing before its folder
// is removed. Families are installed before Start(), so they are in place when the port file
// appears.
class PelloryFakeProgramTest : public ::testing::Test {
 protected:
  PelloryFakeProgramTest() {
    InstallFamilies(program_);
    EXPECT_TRUE(program_.Start());
  }
  // An empty body sends no Content-Type and an empty token no Authorization. A call that gets no
  // answer fails the test here and returns an empty response, so the caller can go on to its own
  // checks without touching a missing value.
  HttpResponse Send(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = "") {
    httpclient::HttpRequest r{.method = method, .url = program_.pellory().BaseUrl() + path, .body = body};
    r.headers.push_back({"Accept", "application/json;version=38.0"});
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    auto got = client_.Do(r);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(HttpResponse{});
  }

  TempDir dir_{"pellory-fake-program"};
  PelloryFakeProgram program_{dir_.path()};
  HttpClient client_{{.roots_pem = program_.pellory().https().ca().cert_pem}};
};

TEST_F(PelloryFakeProgramTest, SeededEntitiesTypesAndInterfacesAreServedAndShownInTheState) {
  const std::string iface = "urn:nebrix:interface:acme:dbIf:1.0.0";
  // In these brace lists, a list made up of pairs that begin with a text becomes an object, and
  // other lists become arrays; {{{"id", x}}} is therefore [{"id": x}]. The program walks the names
  // sorted, so the entity is seeded before its interface and its type, and must be accepted
  // without them.
  json seed = {
      {"entityTypes", {{{"vendor", "acme"}, {"nss", "db"}, {"version", "1.0.0"}, {"interfaces", {iface}}}}},
      {"entityInterfaces", {{{"id", iface}, {"name", "dbIf"}}}},
      {"entities", {{{"entityType", "urn:nebrix:type:acme:db:1.0.0"}, {"name", "one"}, {"entity", {{"size", 3}}}}}}};
  auto seeded = Send("POST", "/_fake/seed", seed.dump());
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  json state = json::parse(seeded.body);
  ASSERT_EQ(state["entities"].size(), 1u);
  std::string id = state["entities"][0]["id"];
  // The id is put together from the seeded vendor, nss and version: acme, db and 1.0.0 give the
  // very URN that the entity names as its type.
  EXPECT_EQ(state["entityTypes"][0]["id"], "urn:nebrix:type:acme:db:1.0.0");
  EXPECT_EQ(state["entityInterfaces"][0]["id"], iface);

  httpclient::HttpRequest r{.method = "POST", .url = program_.pellory().BaseUrl() + "/cloudapi/1.0.0/sessions/provider",
                            .headers = {{"Accept", "application/json;version=38.0"}},
                            .basic_auth = std::pair<std::string, std::string>{"admin@System", "pw"}};
  // A failed call and a missing header both end as an empty token, which the next line catches.
  std::string token = client_.Do(r).value_or(HttpResponse{}).Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
  ASSERT_FALSE(token.empty());
  auto one = Send("GET", "/cloudapi/1.0.0/entities/" + id, "", token);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["entity"]["size"], 3);
  // The entity itself names no interface. It is found through its type, whose interfaces list
  // holds this one.
  auto by_iface = Send("GET", "/cloudapi/1.0.0/entities/interfaces/acme/dbIf/1.0.0", "", token);
  ASSERT_EQ(by_iface.status, 200) << by_iface.body;
  ASSERT_EQ(json::parse(by_iface.body)["values"].size(), 1u);
  EXPECT_EQ(json::parse(by_iface.body)["values"][0]["id"], id);

  for (const char* family : {"entities", "entityTypes", "entityInterfaces"}) {
    // The list holds the number 1 where a record belongs, so the list check passes and the
    // family's own check has to refuse it.
    auto refused = Send("POST", "/_fake/seed", json{{family, {1}}}.dump());
    EXPECT_EQ(refused.status, 400) << family;
    EXPECT_NE(json::parse(refused.body)["error"].get<std::string>().find("must be an object"), std::string::npos);
  }
}

TEST_F(PelloryFakeProgramTest, TheLandingZoneIsMadeOnceAndItsCatalogItemsCanBeSeededAndLost) {
  // The setting is posted twice on purpose: the second call must succeed and make nothing new, as
  // the sizes of 1 below show.
  for (int i = 0; i < 2; ++i) {
    auto set = Send("POST", "/_fake/config", json{{"solutionsOrganization", true}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
  }
  json state = json::parse(Send("GET", "/_fake/state").body);
  ASSERT_EQ(state["solutionsOrganizations"].size(), 1u);
  const json& org = state["solutionsOrganizations"][0]["entity"];
  EXPECT_EQ(org["name"], "solutions-org");
  EXPECT_EQ(org["vdcs"][0]["name"], "vdc1");
  EXPECT_EQ(org["vdcs"][0]["networkManagerId"], "nm-1");
  EXPECT_EQ(org["vdcs"][0]["networks"][0]["name"], "net1");
  EXPECT_EQ(org["vdcs"][0]["storagePolicies"][0]["name"], "sp1");
  ASSERT_EQ(state["catalogs"].size(), 1u);
  // The organization's own entry and the catalogs family must speak of the same catalog, as the
  // items below are seeded by this id.
  EXPECT_EQ(org["catalogs"][0]["id"], state["catalogs"][0]["id"]);
  EXPECT_EQ(Send("POST", "/_fake/config", json{{"solutionsOrganization", "yes"}}.dump()).status, 400);

  const std::string cat = state["catalogs"][0]["id"];
  // The checks that follow use positions, so the state has to list the items in the order in which
  // they were seeded.
  auto seeded = Send("POST", "/_fake/seed",
                     json{{"catalogItems", {{{"name", "iso"}, {"catalogId", cat}, {"type", "media"}},
                                            {{"name", "vm"}, {"catalogId", cat}, {"type", "template"}}}}}
                         .dump());
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  json items = json::parse(seeded.body)["catalogItems"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["type"], "media");
  EXPECT_EQ(items[1]["type"], "template");
  struct Refused {
    std::string path;
    json body;
  };
  // In turn: a catalog that does not exist, an item type of disk, and two ids that no record has.
  // Removing an unknown id is an error and not a silent success, so a mistyped id in a test is
  // noticed.
  for (const Refused& r : std::vector<Refused>{
           {"/_fake/seed", {{"catalogItems", {{{"name", "x"}, {"catalogId", "urn:nebrix:catalog:none"}, {"type", "media"}}}}}},
           {"/_fake/seed", {{"catalogItems", {{{"name", "x"}, {"catalogId", cat}, {"type", "disk"}}}}}},
           {"/_fake/remove", {{"catalogItems", {"urn:nebrix:catalogitem:none"}}}},
           {"/_fake/remove", {{"entities", {"e1"}}}}}) {
    EXPECT_EQ(Send("POST", r.path, r.body.dump()).status, 400) << r.body;
  }
  // The landing zone can be lost too.
  const std::string org_id = state["solutionsOrganizations"][0]["id"];
  // The organization is shown under solutionsOrganizations but removed through the entities
  // family, by its entity id. The catalog items stay, as the removal of one of them afterwards
  // shows.
  ASSERT_EQ(Send("POST", "/_fake/remove", json{{"entities", {org_id}}}.dump()).status, 200);
  EXPECT_TRUE(json::parse(Send("GET", "/_fake/state").body)["solutionsOrganizations"].empty());
  auto removed = Send("POST", "/_fake/remove", json{{"catalogItems", {items[0]["id"]}}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  json left = json::parse(removed.body)["catalogItems"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "vm");
}

TEST_F(PelloryFakeProgramTest, QuelmsPublishWhatTheSettingSaysAndCanBeLost) {
  // A wrong type at each level: the setting itself, a field inside it, and the template.
  for (const json& bad : {json{{"quelm", 1}}, json{{"quelm", {{"extraConfig", 2}}}}, json{{"quelmTemplate", "x"}}}) {
    EXPECT_EQ(Send("POST", "/_fake/config", bad.dump()).status, 400) << bad;
  }
  json setting = {{"quelm", {{"readyAfterPolls", 1}, {"extraConfig", {{"guestinfo.ready", "true"}}}, {"ipAddress", "10.0.0.9"}}},
                  {"quelmTemplate", {{"children", {{"vm", json::array()}}}}}};
  ASSERT_EQ(Send("POST", "/_fake/config", setting.dump()).status, 200);
  httpclient::HttpRequest login{.method = "POST", .url = program_.pellory().BaseUrl() + "/cloudapi/1.0.0/sessions/provider",
                                .headers = {{"Accept", "application/json;version=38.0"}},
                                .basic_auth = std::pair<std::string, std::string>{"admin@System", "pw"}};
  std::string token = client_.Do(login).value_or(HttpResponse{}).Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
  ASSERT_FALSE(token.empty());
  // Calls the older API, which has its own media types and so cannot go through Send. A null body
  // means none and leaves out the Content-Type, while an empty object is sent as {}.
  auto legacy = [&](const std::string& method, const std::string& path, const json& body) {
    httpclient::HttpRequest r{.method = method, .url = program_.pellory().BaseUrl() + path,
                              .body = body.is_null() ? "" : body.dump()};
    r.headers = {{"Accept", "application/*+json;version=38.0"}, {"Authorization", "Bearer " + token}};
    if (!body.is_null()) r.headers.push_back({"Content-Type", "application/*+json"});
    return client_.Do(r).value_or(HttpResponse{});
  };
  // The vApp-level name and the name of the machine inside it are set apart here: the query below
  // looks for the first, and the state must show vm1 for the second.
  json params = {{"name", "acme.db-1.0.0-a1-vm"}, {"sourcedItem", {{{"vmGeneralParams", {{"name", "vm1"}}}}}}};
  auto made = legacy("POST", "/api/vdc/5a1e0000-0000-4000-8000-0000000000d1/action/instantiateQuelmTemplate", params);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string href = json::parse(made.body)["href"];
  std::string path = href.substr(href.find("/api/"));
  ASSERT_EQ(legacy("POST", path + "/action/deploy", json::object()).status, 202);
  // readyAfterPolls is set to 1, and two reads follow the deploy before the state is expected to
  // show status 4 and the configured extraConfig.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(legacy("GET", path, nullptr).status, 200);
  // Only the first equals sign after filter separates key and value; the filter that arrives must
  // be name==acme.db-1.0.0-a1-vm.
  auto found = legacy("GET", "/api/query?type=Quelm&format=references&filter=name==acme.db-1.0.0-a1-vm", nullptr);
  EXPECT_EQ(json::parse(found.body)["reference"].size(), 1u) << found.body;

  json quelms = json::parse(Send("GET", "/_fake/state").body)["quelms"];
  ASSERT_EQ(quelms.size(), 1u);
  EXPECT_EQ(quelms[0]["name"], "acme.db-1.0.0-a1-vm");
  EXPECT_EQ(quelms[0]["status"], 4);
  EXPECT_EQ(quelms[0]["instantiateBody"], params);
  // Compares the whole object, so a field added to the machine's record in the state breaks this
  // line. The name comes from the instantiate body and extraConfig from the setting.
  EXPECT_EQ(quelms[0]["vms"][0], json::parse(R"({"name": "vm1", "status": 4, "extraConfig": {"guestinfo.ready": "true"}})"));
  auto removed = Send("POST", "/_fake/remove", json{{"quelms", {quelms[0]["id"]}}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(json::parse(removed.body)["quelms"].empty());
  // After the removal the path that answered 200 before must be gone from the API too, not just
  // from the state.
  EXPECT_EQ(legacy("GET", path, nullptr).status, 404);
}

TEST_F(PelloryFakeProgramTest, SeededUsersLogInAndFaultsWaitForTheRequestThatArmsThem) {
  json seed = {{"users", {{{"username", "svc"}, {"org", "system"}, {"enabled", true}, {"password", "svc-pw"}}}}};
  auto seeded = Send("POST", "/_fake/seed", seed.dump());
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  json users = json::parse(seeded.body)["users"];
  ASSERT_EQ(users.size(), 1u);
  // The state must not show the password, though the seed carried it; the logins below prove that
  // it was stored.
  EXPECT_FALSE(users[0].contains("password"));
  EXPECT_EQ(users[0]["enabled"], true);
  auto login = [&](const std::string& user, const std::string& pw) {
    httpclient::HttpRequest r{.method = "POST",
                              .url = program_.pellory().BaseUrl() + "/cloudapi/1.0.0/sessions/provider",
                              .headers = {{"Accept", "application/json;version=38.0"}},
                              .basic_auth = std::pair<std::string, std::string>{user, pw}};
    return client_.Do(r).value_or(HttpResponse{}).status;
  };
  EXPECT_EQ(login("svc@system", "svc-pw"), 200);
  EXPECT_EQ(login("svc@system", "wrong"), 401);

  // The path is a regular expression, so the dots of 1.0.0 are escaped; the doubled backslash is
  // C++ spelling for one.
  json fault = {{"method", "GET"}, {"path", "/api/versions"}, {"status", 503}, {"times", 1},
                {"armedBy", {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/sessions/provider"}}}};
  ASSERT_EQ(Send("POST", "/_fake/fault", fault.dump()).status, 200);
  // The fault is set but not armed, so this read gets 200. The login arms it, the next read gets
  // 503 and uses up the single time, and the last one gets 200 again.
  EXPECT_EQ(Send("GET", "/api/versions").status, 200);
  EXPECT_EQ(login("svc@system", "svc-pw"), 200);
  EXPECT_EQ(Send("GET", "/api/versions").status, 503);
  EXPECT_EQ(Send("GET", "/api/versions").status, 200);
  EXPECT_EQ(Send("POST", "/_fake/fault", json({{"path", "x"}, {"armedBy", {{"method", "GET"}}}}).dump()).status, 400);
}

TEST_F(PelloryFakeProgramTest, RightsBundlesAndRolesShowRightNamesPublicationsAndOrganizations) {
  // Makes solutions-org, which must exist before a role can be seeded into it.
  ASSERT_EQ(Send("POST", "/_fake/config", json{{"solutionsOrganization", true}}.dump()).status, 200);
  // The names are walked as orgs, rights, roles. Within rights the order is the list's own, so
  // Right A View is there when Right A names it as implied.
  json seed = {{"rights", {{{"name", "Right A View"}}, {{"name", "Right A"}, {"impliedRights", {"Right A View"}}}}},
               {"orgs", {{{"name", "tenant1"}}}},
               {"roles", {{{"name", "Org Admin"}, {"org", "solutions-org"}}, {{"name", "Ops"}}}}};
  auto seeded = Send("POST", "/_fake/seed", seed.dump());
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  json state = json::parse(seeded.body);
  json view;
  // Searched by name, not by position, as the state may list rights beyond the two seeded. When
  // none matches, view stays null and the assertion after the loop stops the test.
  for (const auto& r : state["rights"]) {
    if (r["name"] == "Right A View") view = r;
  }
  ASSERT_TRUE(view.is_object()) << state["rights"];
  for (const auto& r : state["rights"]) {
    if (r["name"] == "Right A") {
      // The seed gives the implied right as a bare name, and the state shows it resolved to id and
      // name.
      EXPECT_EQ(r["impliedRights"], json::array({{{"id", view["id"]}, {"name", "Right A View"}}}));
    }
  }
  std::map<std::string, std::string> org_of;
  for (const auto& r : state["roles"]) org_of[r["name"]] = r["org"];
  EXPECT_EQ(org_of["Org Admin"], "solutions-org");
  EXPECT_EQ(org_of["Ops"], "");
  EXPECT_EQ(org_of["System Administrator"], "");
  // A role in an unknown organization and a right implying an unknown one are refused, so a
  // reference cannot be left dangling by a seed.
  for (const json& bad : {json{{"roles", {{{"name", "x"}, {"org", "nowhere"}}}}},
                          json{{"rights", {{{"name", "x"}, {"impliedRights", {"unknown"}}}}}}}) {
    EXPECT_EQ(Send("POST", "/_fake/seed", bad.dump()).status, 400) << bad;
  }

  httpclient::HttpRequest login{.method = "POST", .url = program_.pellory().BaseUrl() + "/cloudapi/1.0.0/sessions/provider",
                                .headers = {{"Accept", "application/json;version=38.0"}},
                                .basic_auth = std::pair<std::string, std::string>{"admin@System", "pw"}};
  std::string token = client_.Do(login).value_or(HttpResponse{}).Header("X-HALVEK-NEBRIX-ACCESS-TOKEN").value_or("");
  ASSERT_FALSE(token.empty());
  auto made = Send("POST", "/cloudapi/1.0.0/rightsBundles", json{{"name", "b"}}.dump(), token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string bundle = "/cloudapi/1.0.0/rightsBundles/" + json::parse(made.body)["id"].get<std::string>();
  ASSERT_EQ(Send("PUT", bundle + "/rights", json{{"values", {{{"id", view["id"]}, {"name", "Right A View"}}}}}.dump(),
                 token).status, 200);
  // Reads the state afresh on each call and looks at the first bundle, which is the one made
  // above.
  auto published = [&] { return json::parse(Send("GET", "/_fake/state").body)["rightsBundles"][0]["publishedTo"]; };
  EXPECT_EQ(published(), json::array());
  ASSERT_EQ(Send("POST", bundle + "/tenants/publishAll", "", token).status, 200);
  // Publishing to all shows as a single star. The PUT that follows replaces it with the listed
  // tenants, so the star is gone and tenant1 stands alone, by name and not by id.
  EXPECT_EQ(published(), json::array({"*"}));
  json tenants = {{"values", {{{"id", "urn:nebrix:org:1"}, {"name", "tenant1"}}}}};
  ASSERT_EQ(Send("PUT", bundle + "/tenants", tenants.dump(), token).status, 200);
  EXPECT_EQ(published(), json::array({"tenant1"}));
  EXPECT_EQ(json::parse(Send("GET", "/_fake/state").body)["rightsBundles"][0]["rights"], json::array({"Right A View"}));
}

}  // namespace
}  // namespace yub::testsupport
