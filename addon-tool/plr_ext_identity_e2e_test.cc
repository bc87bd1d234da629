// The real plr-ext's create instance of an add-on with a user and a service-account element,
// against the pellory-fake program: the accounts made, their secrets kept only enciphered in
// the instance, never in the tool's output, its debug log or a transaction-log write.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/crypto/cipher.h"
#include "addon-tool/plr_ext_e2e_fixture.h"
#include "testing/temp_dir.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

constexpr char kInstanceType[] = "urn:nebrix:type:halvek:solutions_add_on_instance:1.0.0";
constexpr char kSagaType[] = "urn:nebrix:type:halvek:solutions_add_on_saga:1.0.0";
constexpr char kKey[] = "K-instance-key";

constexpr const char* kIdentityManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: op
    type: user
    spec:
      username: 'Op{{ instance `name` }}'
      roleName: Ops
      systemScope: true
  - name: sa
    type: service-account
    spec:
      name: 'SA {{ instance `name` }}'
      roleName: My Role
)";

class IdentityElementsTest : public PlrExtFakeTest {
 public:
  IdentityElementsTest() {
    folder_.Put("manifest.yaml", kIdentityManifest);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"roles", {{{"name", "Ops"}}, {{"name", "My Role"}}}}});
  }
  RunResult Create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--name", name, "--encryption-key", kKey};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunConnected({"create", "instance"}, args);
  }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  json Instance() {
    const json state = State();
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == kInstanceType) return e["entity"];
    }
    return json();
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
  EXPECT_EQ(user["roleEntityRefs"][0]["name"], "Ops");
  const std::string password = user.value("password", "");
  EXPECT_GE(password.size(), 8u);
  EXPECT_LE(password.size(), 20u);

  const json instance = Instance();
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

  std::size_t registrations = 0;
  for (const auto& sent : fake_.Journal()) {
    if (sent["path"] == "/oauth/provider/register") {
      ++registrations;
      const json body = json::parse(sent["body"].get<std::string>());
      EXPECT_EQ(body["client_name"], "SA a1");
      EXPECT_EQ(body["scope"], "urn:nebrix:role:My%20Role");
      EXPECT_EQ(body["software_version"], "1.0.0");
    }
    if (sent["path"] == "/oauth/provider/token") {
      EXPECT_FALSE(sent["headers"].contains("Authorization")) << sent.dump();
    }
    // The only request that carries the password is the user's creation; no write of a record
    // (transaction logs included) carries a secret.
    const std::string body = sent["body"];
    if (sent["path"] != "/cloudapi/1.0.0/users") {
      EXPECT_EQ(body.find(password), std::string::npos) << sent["path"];
    }
    if (sent["path"] != "/oauth/provider/token") {
      EXPECT_EQ(body.find(device_code), std::string::npos) << sent["path"];
    }
    EXPECT_EQ(body.find(refresh), std::string::npos) << sent["path"];
  }
  EXPECT_EQ(registrations, 1u);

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

}  // namespace
}  // namespace yub::addon
