// The real plr-ext's create instance of an add-on with a user and a service-account element,
// against the pellory-fake program: the accounts made, their secrets kept only enciphered in
// the instance, never in the tool's output, its debug log or a transaction-log write; their
// upgrade in place and its rollback.
#include <algorithm>
#include <cctype>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/e2e/upgrade_stand.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Ends at the "elements:" key so that element fragments, each an indented list item, can be
// appended directly. The version set here is the one a service account registers with: the create
// test expects "1.0.0" as software_version.
constexpr char kManifestHead[] = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
policies:
  supportsMultipleInstances: true
elements:
)";
// The template is filled with the instance's name, so instance a1 asks for "Opa1". The tests then
// find username "opa1", in lower case, while the full name, which this fragment leaves out, comes
// out as "Opa1" with its case kept.
constexpr char kUser[] = R"(  - name: op
    type: user
    spec:
      username: 'Op{{ instance `name` }}'
      roleName: Org Admin
)";
// For instance a1 this renders "SA a1". The registration request carries it with that case, and
// the stored account is named "sa a1".
constexpr char kServiceAccount[] = R"(  - name: sa
    type: service-account
    spec:
      name: 'SA {{ instance `name` }}'
      roleName: My Role
)";

// The plain value of a secure property: "secure@" and the cipher text of its JSON.
json Deciphered(const json& stored) {
  // A property that is missing or not a string makes get throw, which fails the calling test
  // rather than passing as an empty secret.
  const std::string text = stored.get<std::string>();
  EXPECT_TRUE(text.starts_with("secure@")) << text;
  // The 7 skips the prefix "secure@". The key is the one the fixtures pass as --encryption-key; an
  // instance made with another key could not be read here.
  auto plain = crypto::NewCipher(kKey)->DecryptString(text.substr(7));
  EXPECT_TRUE(plain) << plain.error().Plain();
  // The deciphered text is itself JSON, so a string secret is still quoted at this point and parse
  // takes the quotes off. A failed decryption gives a JSON null, which equals no expected secret
  // and throws when a caller assigns it to a std::string.
  return plain ? json::parse(*plain) : json();
}

// The landing zone with the role "Org Admin" in it, and the provider's role "My Role".
json AccountsSeed(const std::string& ca) {
  // The doubled braces matter: nlohmann reads a list of key-and-value pairs as an object, and the
  // extra pair of braces around it makes an array of objects. The first role is tied to
  // solutions-org and the second has no "org", which is how the two lookups, in the organization
  // and at the provider, are told apart.
  return {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", ca}}}},
          {"roles",
           {{{"id", "urn:nebrix:role:org-admin"}, {"name", "Org Admin"}, {"org", "solutions-org"}},
            {{"name", "My Role"}}}}};
}

// Readies the fake for a manifest with both elements and wraps the create, delete and cancel
// commands. The members are public because RefusedForExisting, a free function, calls Create on
// the fixture.
class IdentityElementsTest : public PlrExtFakeTest {
 public:
  IdentityElementsTest() {
    // Runs after the base fixture is built, so its fake and its certificates are already
    // available. A test that needs other elements calls UseManifest again, as RefusedDefinition
    // does.
    UseManifest(std::string(kManifestHead) + kUser + kServiceAccount);
    Control("/_fake/config", {{"solutionsOrganization", true}});
    Control("/_fake/seed", AccountsSeed(pki_.ca.pem));
  }
  RunResult Create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--name", name, "--encryption-key", kKey};
    // Extra flags go after the fixed ones, so a test can add options without repeating the name
    // and the key.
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
    // Replaces the manifest from the constructor, leaving the given element as the sole one. An
    // error can then come from no other element.
    UseManifest(std::string(kManifestHead) + element);
    RunResult r = Create("c1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Said(r.err, message)) << r.out << r.err;
    const json state = State();
    EXPECT_TRUE(state["users"].empty());
    EXPECT_TRUE(state["serviceAccounts"].empty());
    // Empty lists in the final state would also result from an account made and then cleaned up.
    // The journal rules that out for service accounts: the registration, first step of the device
    // flow, was not even sent.
    for (const auto& sent : fake_.Journal()) EXPECT_NE(sent["path"], "/oauth/provider/register");
  }
};

// Lower, upper, digit and punctuation: the four kinds of a generated password.
bool HasEveryKind(const std::string& password) {
  auto any = [&](int (*is)(int)) {
    // The cast is needed because the ctype functions have undefined behaviour for a negative int,
    // which a plain char above 127 can become.
    return std::any_of(password.begin(), password.end(), [&](char c) { return is(static_cast<unsigned char>(c)) != 0; });
  };
  return any(std::islower) && any(std::isupper) && any(std::isdigit) && any(std::ispunct);
}

TEST_F(IdentityElementsTest, CreateMakesTheAccountsAndKeepsTheirSecretsEnciphered) {
  testsupport::TempDir logs;
  // Tracing and the debug log are switched on to make the tool say as much as it can; the search
  // for leaked secrets below covers that text too.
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
  // The fake keeps the password it was sent, which makes it the reference for the checks below.
  // The length check also guards those searches: an empty password would be "found" at position 0
  // of any text.
  const std::string password = user.value("password", "");
  EXPECT_GE(password.size(), 8u);
  EXPECT_LE(password.size(), 20u);
  EXPECT_TRUE(HasEveryKind(password)) << "a generated password of every kind of character";

  const json instance = FirstInstance();
  ASSERT_TRUE(instance.is_object()) << state.dump();
  const json& properties = instance["properties"];
  EXPECT_EQ(properties["op.username"], "opa1");
  // Compared as JSON, since Deciphered returns the parsed value and not the raw text.
  EXPECT_EQ(Deciphered(properties["op.password"]), json(password));

  ASSERT_EQ(state["serviceAccounts"].size(), 1u);
  const json account = state["serviceAccounts"][0];
  const std::string id = account["id"];
  EXPECT_EQ(account["name"], "sa a1");
  EXPECT_EQ(account["status"], "ACTIVE");
  // The account's id ends in a UUID, 32 hex digits and 4 hyphens, hence 36 characters. The client
  // id kept in the instance is that tail without the prefix before it.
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
      // Paths are collected as they occur, repeats included, so the comparison after the loop
      // fails on a retried or doubled step as well as on a wrong order.
      flow.push_back(path);
    }
    if (path == "/oauth/provider/register") {
      const json sent_body = json::parse(body);
      EXPECT_EQ(sent_body["client_name"], "SA a1");
      // The role's name is percent-encoded: "My Role" becomes "My%20Role". A bare space would
      // split the value in two, because OAuth separates scopes by spaces.
      EXPECT_EQ(sent_body["scope"], "urn:nebrix:role:My%20Role");
      EXPECT_EQ(sent_body["software_version"], "1.0.0");
      // regex_match must cover the whole string, so a missing software_id, read as "", fails, and
      // so does a UUID with upper-case digits or text around it.
      EXPECT_TRUE(std::regex_match(sent_body.value("software_id", ""),
                                   std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
          << sent_body;
    }
    if (path == "/cloudapi/1.0.0/deviceLookup/grant") {
      const json sent_body = json::parse(body);
      // The grant may hold nothing beside the user code; a further field, such as the device code,
      // would raise the size above 1.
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
    // The token request is exempt because the device code is what it exchanges for tokens. The
    // refresh token below has no exemption: it comes back in a response, so no request of a create
    // has a reason to hold it.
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
  // Looks at the transaction logs still stored when the create has ended. Those written and
  // removed in between are covered by the search of the request bodies above.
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
  // Seeded on top of what the constructor put there, so the roles are present and the clash of
  // names is what stops the create.
  fake.Control("POST", "/_fake/seed", {{family, {account}}});
  RunResult r = t.Create("b1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
  const json state = fake.Control("GET", "/_fake/state");
  // Counts the seeded family alone, since the manifest also has an element of the other one. With
  // the id check it shows that the old account was neither joined by a second one nor replaced or
  // deleted when the create failed.
  ASSERT_EQ(state[family].size(), 1u);
  EXPECT_EQ(state[family][0]["id"], account["id"]);
}

TEST_F(IdentityElementsTest, CreateFailsOnAUserThatWasThereBefore) {
  // Instance b1 asks for "Opb1" and the seeded name is "opb1", so the clash has to be found on the
  // lower-case form, which the message shows too.
  RefusedForExisting(*this, fake_, "users", {{"id", "urn:nebrix:user:old"}, {"username", "opb1"}, {"enabled", true}},
                     "User opb1 already exist");
}

TEST_F(IdentityElementsTest, CreateFailsOnAServiceAccountThatWasThereBefore) {
  RefusedForExisting(*this, fake_, "serviceAccounts",
                     {{"id", "urn:nebrix:serviceAccount:old"}, {"name", "sa b1"}, {"status", "ACTIVE"}},
                     "Service account sa b1 already exist");
}

TEST_F(IdentityElementsTest, CreateFailsOnAUserRoleTheOrganizationLacks) {
  // The seed gives the organization "Org Admin" but no "Nope". The message names the organization
  // because a user's role is looked up there; a service account's role is looked up at the
  // provider and its message has no such part.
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
  // The second argument is a pattern, hence the escaped dots. The two checks that follow prove the
  // kill hit the intended gap: the fake already has the user, while the instance has no resource
  // recorded for "op".
  CreateKilledAtTheSaveAfter({"--name", "a1", "--encryption-key", kKey}, "/cloudapi/1\\.0\\.0/users");
  ASSERT_EQ(State()["users"].size(), 1u);
  EXPECT_TRUE(ResourcesOf("op").empty());

  RunResult cancel = Cancel("a1");
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  RunResult again = Create("a1");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const json users = State()["users"];
  // A second user, or the "already exist" failure a foreign user causes, would mean the create had
  // not recognized its own earlier work.
  ASSERT_EQ(users.size(), 1u);
  auto records = ResourcesOf("op");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ref"], users[0]["id"]);
  // Not external means the instance owns the user, so deleting the instance must remove the user
  // as well; the end of this test checks that.
  EXPECT_EQ(records[0]["external"], false);
  // A password generated afresh by the second create would differ from the one the user was made
  // with, and the instance would then hold a password that does not log in.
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
  // The ids are read now because the delete removes both accounts from the state, and the expected
  // paths are built from them.
  const std::string user = state["users"][0]["id"];
  const std::string account = state["serviceAccounts"][0]["id"];
  // Marks where the create's requests end, so the loop below sees those of the delete.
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
  // The service account goes first although the manifest lists the user first: elements are
  // removed in reverse order. The user must be disabled before it is deleted.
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
  // The user and its record must survive together. If the record were dropped, the instance would
  // no longer know of a user that still exists.
  EXPECT_EQ(State()["users"].size(), 1u);
  EXPECT_EQ(ResourcesOf("op").size(), 1u);
}

// 1.1.0 gives the user a full name and a description and the service account a uri.
constexpr char kUpgradedElements[] = R"(elements:
  - name: op
    type: user
    spec:
      username: 'Op{{ instance `name` }}'
      fullName: Operator
      description: the operator
      roleName: Org Admin
  - name: sa
    type: service-account
    spec:
      name: 'SA {{ instance `name` }}'
      uri: https://db.example/a1
      roleName: My Role
)";

// Sets up two versions of the add-on, one folder each, with the same element names. The upgrade
// therefore changes existing accounts instead of making new ones.
class IdentityUpgradeTest : public UpgradeTest {
 protected:
  IdentityUpgradeTest() {
    // The old version reuses the fragments of the create tests, which need the "elements:" key
    // added here; kUpgradedElements brings its own.
    Write(folder_, {{"manifest.yaml", std::string(kSource) + "elements:\n" + kUser + kServiceAccount}});
    Write(next_, {{"manifest.yaml", std::string(kTarget) + kUpgradedElements}});
    fake_.Control("POST", "/_fake/config", {{"solutionsOrganization", true}});
    fake_.Control("POST", "/_fake/seed", AccountsSeed(pki_.ca.pem));
  }
  // "<method> <path>" of the requests sent since the journal had that many entries, the
  // accounts' and the device flow's only.
  std::vector<std::string> AccountCalls(std::size_t from) {
    std::vector<std::string> out;
    const auto journal = fake_.Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      const std::string path = journal[i]["path"];
      const std::string method = journal[i]["method"];
      // Lookups are left out, so the expected lists hold changes alone and stay valid however
      // often the tool reads.
      if (method == "GET") continue;
      if (path.starts_with("/oauth/") || path.starts_with("/cloudapi/1.0.0/users") ||
          path.starts_with("/cloudapi/1.0.0/serviceAccounts") || path.starts_with("/cloudapi/1.0.0/deviceLookup")) {
        out.push_back(method + " " + path);
      }
    }
    return out;
  }
  json LastBody(const std::string& method, const std::string& path, std::size_t from) {
    json out;
    const auto journal = fake_.Journal();
    for (std::size_t i = from; i < journal.size(); ++i) {
      // Later matches overwrite earlier ones. With no match the result stays a JSON null.
      if (journal[i]["method"] == method && journal[i]["path"] == path) out = json::parse(journal[i]["body"].get<std::string>());
    }
    return out;
  }
};

// The upgrade of the ACTIVE account sends one PUT with the new uri and no device flow; its
// PostUpgrade program fails, and rollback instance puts back the uri and the user's names,
// the secrets untouched.
TEST_F(IdentityUpgradeTest, TheActiveAccountIsUpdatedInPlaceAndTheRollbackRestoresIt) {
  ASSERT_EQ(Create().exit_code, 0);
  json state = State();
  ASSERT_EQ(state["users"].size(), 1u);
  ASSERT_EQ(state["serviceAccounts"].size(), 1u);
  const std::string user = state["users"][0]["id"];
  const std::string account = state["serviceAccounts"][0]["id"];
  EXPECT_EQ(state["serviceAccounts"][0]["status"], "ACTIVE");
  EXPECT_EQ(state["serviceAccounts"][0]["uri"], "");
  const json before = Instance()["properties"];
  // Secrets are compared in plain form, so enciphering the same value again, which may change the
  // stored text, would not count as a change.
  const json password = Deciphered(before["op.password"]);
  const json device_code = Deciphered(before["sa.deviceCode"]);
  const json refresh = Deciphered(before["sa.refreshToken"]);

  // Makes the PostUpgrade program fail, which happens after the elements were updated. The upgrade
  // ends in an error with its changes in place, the state the rollback needs to start from.
  Flag("fail");
  std::size_t from = fake_.Journal().size();
  RunResult upgraded = Upgrade();
  ASSERT_EQ(upgraded.exit_code, 1) << upgraded.out << upgraded.err;
  Unflag("fail");
  const std::vector<std::string> one_put_each = {"PUT /cloudapi/1.0.0/users/" + user,
                                                 "PUT /cloudapi/1.0.0/serviceAccounts/" + account};
  // The whole list must match, in manifest order: a registration, a token request or a new user
  // would show up as an extra entry.
  EXPECT_EQ(AccountCalls(from), one_put_each);
  const json sent = LastBody("PUT", "/cloudapi/1.0.0/serviceAccounts/" + account, from);
  EXPECT_EQ(sent["uri"], "https://db.example/a1");
  EXPECT_EQ(sent["softwareVersion"], "1.1.0");
  EXPECT_EQ(sent["role"]["name"], "My Role");
  state = State();
  // The failed upgrade undoes nothing by itself: the new values stay and the instance is FAILED
  // until the rollback is run.
  EXPECT_EQ(state["serviceAccounts"][0]["uri"], "https://db.example/a1");
  EXPECT_EQ(state["serviceAccounts"][0]["status"], "ACTIVE");
  EXPECT_EQ(state["users"][0]["username"], "opa1");
  EXPECT_EQ(state["users"][0]["fullName"], "Operator");
  EXPECT_EQ(state["users"][0]["description"], "the operator");
  EXPECT_EQ(Instance()["status"], "FAILED");

  from = fake_.Journal().size();
  // Run from the new version's folder, the same one the upgrade was for. The failure flag was
  // cleared before this.
  RunResult r = RunIn(next_, {"rollback", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Undone newest first.
  EXPECT_EQ(AccountCalls(from), (std::vector<std::string>{one_put_each[1], one_put_each[0]}));
  state = State();
  ASSERT_EQ(state["serviceAccounts"].size(), 1u);
  // The same id shows the account was changed back in place. A deleted and newly registered one
  // would have another id and would make the stored client id and tokens useless.
  EXPECT_EQ(state["serviceAccounts"][0]["id"], account);
  EXPECT_EQ(state["serviceAccounts"][0]["uri"], "");
  EXPECT_EQ(state["serviceAccounts"][0]["softwareVersion"], "1.0.0");
  ASSERT_EQ(state["users"].size(), 1u);
  EXPECT_EQ(state["users"][0]["id"], user);
  EXPECT_EQ(state["users"][0]["username"], "opa1");
  // The 1.0.0 manifest gives no full name, so the value to restore is the one set at creation,
  // "Opa1", and not an empty one.
  EXPECT_EQ(state["users"][0]["fullName"], "Opa1");
  // Read with a default because both a missing description and an empty one count as restored.
  EXPECT_EQ(state["users"][0].value("description", ""), "");
  EXPECT_EQ(state["users"][0]["enabled"], true);

  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_EQ(Instance()["addonInstanceSolutionVersion"], "1.0.0");
  const json after = Instance()["properties"];
  EXPECT_EQ(after["op.username"], "opa1");
  EXPECT_EQ(after["sa.clientId"], account.substr(account.size() - 36));
  EXPECT_EQ(Deciphered(after["op.password"]), password);
  EXPECT_EQ(Deciphered(after["sa.deviceCode"]), device_code);
  EXPECT_EQ(Deciphered(after["sa.refreshToken"]), refresh);
  std::vector<std::string> owners;
  const json instance = Instance();
  for (const auto& res : instance["resources"]) owners.push_back(res["owner"]);
  // Sorted because the order of the resources is not under test. The comparison still fails if the
  // rollback lost a record or added a second one for an element.
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"op", "sa"}));
  // A finished rollback leaves no transaction log behind.
  EXPECT_TRUE(Of(kSagaType).empty());
}

}  // namespace
}  // namespace yub::addon
