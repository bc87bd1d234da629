// The real plr-ext's create instance of an add-on with a user and a service-account element,
// against the pellory-fake program: the accounts made, their secrets kept only enciphered in
// the instance, never in the tool's output, its debug log or a transaction-log write.
#include <algorithm>
#include <cctype>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/plr_ext_e2e_fixture.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kKey[] = "K-instance-key";

constexpr char kManifestHead[] = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: true
elements:
)";
constexpr char kUser[] = R"(  - name: op
    type: user
    spec:
      username: 'Op{{ instance `name` }}'
      roleName: Org Admin
)";
constexpr char kServiceAccount[] = R"(  - name: sa
    type: service-account
    spec:
      name: 'SA {{ instance `name` }}'
      roleName: My Role
)";

class IdentityElementsTest : public PlrExtFakeTest {
 public:
  // The landing zone with the role "Org Admin" in it, and the provider's role "My Role".
  IdentityElementsTest() {
    UseManifest(std::string(kManifestHead) + kUser + kServiceAccount);
    Control("/_fake/config", {{"solutionsOrganization", true}});
    Control("/_fake/seed", {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                            {"roles",
                             {{{"id", "urn:nebrix:role:org-admin"}, {"name", "Org Admin"}, {"org", "solutions-org"}},
                              {{"name", "My Role"}}}}});
  }
  RunResult Create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--name", name, "--encryption-key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunConnected({"create", "instance"}, args);
  }
  RunResult Delete(const std::string& name) {
    return RunConnected({"delete", "instance"}, {"--name", name, "--encryption-key", kKey});
  }
  RunResult Cancel(const std::string& name) {
    return RunConnected({"cancel", "instance"}, {"--name", name, "--encryption-key", kKey});
  }
  // A definition the create cannot meet: the message, and no account made or registered.
  void RefusedDefinition(const std::string& element, const std::string& message) {
    UseManifest(std::string(kManifestHead) + element);
    RunResult r = Create("c1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Said(r.err, message)) << r.out << r.err;
    const json state = State();
    EXPECT_TRUE(state["users"].empty());
    EXPECT_TRUE(state["serviceAccounts"].empty());
    for (const auto& sent : fake_.Journal()) EXPECT_NE(sent["path"], "/oauth/provider/register");
  }
  // The plain value of a secure property: "secure@" and the cipher text of its JSON.
  json Deciphered(const json& stored) {
    const std::string text = stored.get<std::string>();
    EXPECT_TRUE(text.starts_with("secure@")) << text;
    auto plain = crypto::NewCipher(kKey)->DecryptString(text.substr(7));
    EXPECT_TRUE(plain) << plain.error().Plain();
    return plain ? json::parse(*plain) : json();
  }
};

// Lower, upper, digit and punctuation: the four kinds of a generated password.
bool HasEveryKind(const std::string& password) {
  auto any = [&](int (*is)(int)) {
    return std::any_of(password.begin(), password.end(), [&](char c) { return is(static_cast<unsigned char>(c)) != 0; });
  };
  return any(std::islower) && any(std::isupper) && any(std::isdigit) && any(std::ispunct);
}

TEST_F(IdentityElementsTest, CreateMakesTheAccountsAndKeepsTheirSecretsEnciphered) {
  testsupport::TempDir logs;
  RunResult r = Create("a1", {"--trace", "--debug-log-file", logs / "debug.log"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const json state = State();
  ASSERT_EQ(state["users"].size(), 1u);
  const json user = state["users"][0];
  EXPECT_EQ(user["username"], "opa1");
  EXPECT_EQ(user["fullName"], "Opa1");
  EXPECT_EQ(user["providerType"], "LOCAL");
  EXPECT_EQ(user["roleEntityRefs"], json::parse(R"([{"id": "urn:nebrix:role:org-admin", "name": "Org Admin"}])"));
  EXPECT_EQ(user["orgEntityRef"]["name"], "solutions-org");
  const std::string password = user.value("password", "");
  EXPECT_GE(password.size(), 8u);
  EXPECT_LE(password.size(), 20u);
  EXPECT_TRUE(HasEveryKind(password)) << "a generated password of every kind of character";

  const json instance = FirstInstance();
  ASSERT_TRUE(instance.is_object()) << state.dump();
  const json& properties = instance["properties"];
  EXPECT_EQ(properties["op.username"], "opa1");
  EXPECT_EQ(Deciphered(properties["op.password"]), json(password));

  ASSERT_EQ(state["serviceAccounts"].size(), 1u);
  const json account = state["serviceAccounts"][0];
  const std::string id = account["id"];
  EXPECT_EQ(account["name"], "sa a1");
  EXPECT_EQ(account["status"], "ACTIVE");
  EXPECT_EQ(properties["sa.clientId"], id.substr(id.size() - 36));
  const std::string device_code = Deciphered(properties["sa.deviceCode"]);
  const std::string refresh = Deciphered(properties["sa.refreshToken"]);
  EXPECT_TRUE(refresh.starts_with("sa-refresh-")) << refresh;
  EXPECT_EQ(account["refreshToken"], refresh);

  // The device flow in its order: register, device authorization, grant, token.
  std::vector<std::string> flow;
  for (const auto& sent : fake_.Journal()) {
    const std::string path = sent["path"];
    const std::string body = sent["body"];
    if (path == "/oauth/provider/register" || path == "/oauth/provider/device_authorization" ||
        path == "/cloudapi/1.0.0/deviceLookup/grant" || path == "/oauth/provider/token") {
      flow.push_back(path);
    }
    if (path == "/oauth/provider/register") {
      const json sent_body = json::parse(body);
      EXPECT_EQ(sent_body["client_name"], "SA a1");
      EXPECT_EQ(sent_body["scope"], "urn:nebrix:role:My%20Role");
      EXPECT_EQ(sent_body["software_version"], "1.0.0");
      EXPECT_TRUE(std::regex_match(sent_body.value("software_id", ""),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
          << sent_body;
    }
    if (path == "/cloudapi/1.0.0/deviceLookup/grant") {
      const json sent_body = json::parse(body);
      EXPECT_EQ(sent_body.size(), 1u) << body;
      EXPECT_TRUE(sent_body.value("userCode", json()).is_string()) << body;
    }
    if (path == "/oauth/provider/token") {
      EXPECT_FALSE(sent["headers"].contains("authorization")) << sent.dump();
    }
    if (path == "/cloudapi/1.0.0/users" && sent["method"] == "POST") {
      EXPECT_EQ(sent["headers"].value("x-halvek-nebrix-tenant-context", ""), "5a1e0000-0000-4000-8000-000000000001");
    }
    // The only request that carries the password is the user's creation; no write of a record
    // (transaction logs included) carries a secret.
    if (path != "/cloudapi/1.0.0/users") {
      EXPECT_EQ(body.find(password), std::string::npos) << path;
    }
    if (path != "/oauth/provider/token") {
      EXPECT_EQ(body.find(device_code), std::string::npos) << path;
    }
    EXPECT_EQ(body.find(refresh), std::string::npos) << path;
  }
  EXPECT_EQ(flow, (std::vector<std::string>{"/oauth/provider/register", "/oauth/provider/device_authorization",
                                            "/cloudapi/1.0.0/deviceLookup/grant", "/oauth/provider/token"}));

  const std::string said = r.out + r.err + testsupport::ReadFile(logs / "debug.log");
  for (const std::string& secret : {password, device_code, refresh}) {
    EXPECT_EQ(said.find(secret), std::string::npos) << "a secret in the output or log";
  }
  for (const auto& e : state["entities"]) {
    if (e.value("entityType", "") != kSagaType) continue;
    for (const std::string& secret : {password, device_code, refresh}) {
      EXPECT_EQ(e.dump().find(secret), std::string::npos) << "a secret in a transaction log";
    }
  }
}

// The family seeded with an account of the name that instance b1 wants: the create fails with
// the message (its first letter in upper case, as the tool writes errors) and leaves that
// account alone.
void RefusedForExisting(IdentityElementsTest& t, FakeProgram& fake, const std::string& family, const json& account,
                        const std::string& message) {
  fake.Control("POST", "/_fake/seed", {{family, {account}}});
  RunResult r = t.Create("b1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  const json state = fake.Control("GET", "/_fake/state");
  ASSERT_EQ(state[family].size(), 1u);
  EXPECT_EQ(state[family][0]["id"], account["id"]);
}

TEST_F(IdentityElementsTest, CreateFailsOnAUserThatWasThereBefore) {
  RefusedForExisting(*this, fake_, "users", {{"id", "urn:nebrix:user:old"}, {"username", "opb1"}, {"enabled", true}},
                     "User opb1 already exist");
}

TEST_F(IdentityElementsTest, CreateFailsOnAServiceAccountThatWasThereBefore) {
  RefusedForExisting(*this, fake_, "serviceAccounts",
                     {{"id", "urn:nebrix:serviceAccount:old"}, {"name", "sa b1"}, {"status", "ACTIVE"}},
                     "Service account sa b1 already exist");
}

TEST_F(IdentityElementsTest, CreateFailsOnAUserRoleTheOrganizationLacks) {
  RefusedDefinition(R"(  - name: op
    type: user
    spec:
      username: op
      roleName: Nope
)", "role 'Nope' does not exist in organization 'solutions-org'");
}

TEST_F(IdentityElementsTest, CreateFailsOnAnEmptyUsername) {
  RefusedDefinition(R"(  - name: op
    type: user
    spec:
      username: ''
      roleName: Org Admin
)", "username was not provided");
}

TEST_F(IdentityElementsTest, CreateFailsOnAServiceAccountRoleTheProviderLacks) {
  RefusedDefinition(R"(  - name: sa
    type: service-account
    spec:
      name: sa
      roleName: Nope
)", "role 'Nope' does not exist");
}

// The instance's save after the user's creation held and the tool killed: once cancel has
// released the instance, the next create records that user once, and the password the instance
// kept is the one the user was made with.
TEST_F(IdentityElementsTest, ACreateKilledAfterTheUserWasMadeResumesWithThatUserAndItsPassword) {
  CreateKilledAtTheSaveAfter({"--name", "a1", "--encryption-key", kKey}, "/cloudapi/1\\.0\\.0/users");
  ASSERT_EQ(State()["users"].size(), 1u);
  EXPECT_TRUE(ResourcesOf("op").empty());

  RunResult cancel = Cancel("a1");
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  RunResult again = Create("a1");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const json users = State()["users"];
  ASSERT_EQ(users.size(), 1u);
  auto records = ResourcesOf("op");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ref"], users[0]["id"]);
  EXPECT_EQ(records[0]["external"], false);
  EXPECT_EQ(Deciphered(FirstInstance()["properties"]["op.password"]), users[0]["password"]);
  EXPECT_EQ(FirstInstance()["status"], "READY");

  RunResult deleted = Delete("a1");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(State()["users"].empty());
}

// The user disabled, then deleted with its task awaited, the account deleted; nothing left.
TEST_F(IdentityElementsTest, DeleteDisablesAndDeletesTheUserAndDeletesTheAccount) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  const json state = State();
  const std::string user = state["users"][0]["id"];
  const std::string account = state["serviceAccounts"][0]["id"];
  const std::size_t before = fake_.Journal().size();
  RunResult deleted = Delete("a1");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  std::vector<std::string> calls;
  auto journal = fake_.Journal();
  for (std::size_t i = before; i < journal.size(); ++i) {
    const json& sent = journal[i];
    const std::string path = sent["path"];
    const std::string what = sent["method"].get<std::string>() + " " + path;
    if (what == "PUT /cloudapi/1.0.0/users/" + user) {
      EXPECT_EQ(json::parse(sent["body"].get<std::string>())["enabled"], false);
      calls.push_back("disable");
    } else if (what == "DELETE /cloudapi/1.0.0/users/" + user) {
      calls.push_back("delete user");
    } else if (what == "DELETE /cloudapi/1.0.0/serviceAccounts/" + account) {
      calls.push_back("delete account");
    } else if (sent["method"] == "GET" && path.starts_with("/api/task/") && !calls.empty() &&
               calls.back() == "delete user") {
      calls.push_back("user task");
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"delete account", "disable", "delete user", "user task"}));
  const json after = State();
  EXPECT_TRUE(after["users"].empty());
  EXPECT_TRUE(after["serviceAccounts"].empty());
  EXPECT_TRUE(Of(kInstanceType).empty());
}

// Without the landing zone the user cannot be reached: the delete fails and keeps its record.
TEST_F(IdentityElementsTest, DeleteWithoutTheLandingZoneFailsAndKeepsTheUser) {
  ASSERT_EQ(Create("a1").exit_code, 0);
  Control("/_fake/remove", {{"solutionsOrganizations", {State()["solutionsOrganizations"][0]["id"]}}});
  RunResult deleted = Delete("a1");
  EXPECT_EQ(deleted.exit_code, 1);
  EXPECT_TRUE(Said(deleted.err, "solutions landing zone is required")) << deleted.out << deleted.err;
  EXPECT_EQ(State()["users"].size(), 1u);
  EXPECT_EQ(ResourcesOf("op").size(), 1u);
}

}  // namespace
}  // namespace yub::addon
