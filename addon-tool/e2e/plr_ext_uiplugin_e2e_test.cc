// The real plr-ext with an add-on whose element Portal is a UI plug-in, against the pellory-fake
// program: the plug-in zip made at test time, registered, uploaded and published to the scope's
// tenant; an adopted registration; two zips; publish and delete instance; a run killed after
// the registration; an upgrade that carries the publication over to the new plug-in.
#include <openssl/sha.h>

#include <csignal>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/e2e/plr_ext_stand.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon {
namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// Takes a UI plug-in through create, publish, upgrade and delete with the real plr-ext, and
// compares the plug-ins the fake then holds with the resource records of the instance. A resource
// record points to its plug-in by id and tells by its external flag whether the registration was
// there before. That flag decides whether later commands publish or delete the plug-in. Tests
// change a folder and sign it again, or set a fault in the fake, before they start the command
// that should meet it.
constexpr char kKey[] = "K-instance-key";

// The element's name is also the name of the folder that holds its zip. The publish setting is
// what makes create publish the plug-in to the tenant given as scope.
constexpr const char* kPortalManifest = R"(name: db
version: 1.0.0
vendor: acme
friendlyName: Acme DB
elements:
  - name: Portal
    type: ui-plugin
    spec:
      publish:
        tenants: true
)";

// The bytes of a plug-in zip of that version whose manifest.json names the scope ["Tenant"].
std::string PluginZip(const std::string& version) {
  testsupport::TempDir tmp;
  // The braced pairs become one object, and the single-element list {"Tenant"} becomes an array.
  const json manifest = {{"urn", "urn:acme:portal"}, {"name", "portal"},   {"containerVersion", "9.1"},
                         {"version", version},       {"scope", {"Tenant"}}, {"vendor", "acme"},
                         {"license", "MIT"},         {"link", "https://acme.example"}, {"description", "d"}};
  // The version is written into both files, so zips of different versions differ in content.
  testsupport::WriteZip(tmp / "p.zip", {{"manifest.json", manifest.dump()}, {"bundle.js", "x = " + version + ";"}});
  // The bytes are read into the returned string before the temporary folder goes away.
  return testsupport::ReadFile(tmp / "p.zip");
}

// Gives 64 lower-case hex digits for the 32 bytes. The padding keeps leading zeros, so a byte of 7
// becomes "07".
std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

class UiPluginElementTest : public PlrExtFakeTest {
 protected:
  UiPluginElementTest() {
    folder_.Put("manifest.yaml", kPortalManifest);
    // The zip lies one folder below Portal, so the create must search subfolders to find it.
    folder_.Put("Portal/nested/p.zip", zip_);
    folder_.Sign(pki_.rsa, {pki_.ca.pem});
    // Two tenants, so that a test can move a publication from one to the other.
    fake_.Control("POST", "/_fake/seed",
                  {{"libraryCertificates", {{{"alias", "addon.acme"}, {"certificate", pki_.ca.pem}}}},
                   {"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}}});
  }
  std::vector<std::string> CreateFlags() { return {"--name", "a1", "--encryption-key", kKey, "--scope", "tenant1"}; }
  RunResult Create() { return RunConnected({"create", "instance"}, CreateFlags()); }
  RunResult Delete() { return RunConnected({"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey}); }
  RunResult Publish(const std::string& scope) {
    return RunConnected({"publish", "instance"}, {"--name", "a1", "--encryption-key", kKey, "--scope", scope});
  }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  json Plugins() { return State()["uiPlugins"]; }
  json Resources() {
    // The state is kept in a variable because a loop over State()["entities"] would walk through a
    // temporary that is already destroyed.
    const json state = State();
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == kInstanceType) return e["entity"]["resources"];
    }
    // Without an instance the result is null, whose size is 0, so the size checks of the tests
    // fail cleanly.
    return json();
  }

  // Initialized before the constructor body, which puts these bytes into the folder. They are kept
  // so that the checksum is compared with the very file that was uploaded.
  std::string zip_ = PluginZip("1.0.0");
};

TEST_F(UiPluginElementTest, CreateRegistersUploadsAndPublishesToTheScopesTenant) {
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json plugins = Plugins();
  ASSERT_EQ(plugins.size(), 1u) << plugins;
  const json& p = plugins[0];
  EXPECT_EQ(p["pluginName"], "portal");
  EXPECT_EQ(p["vendor"], "acme");
  EXPECT_EQ(p["version"], "1.0.0");
  // Both scope flags come from the zip's own manifest, which names Tenant and nothing else.
  EXPECT_EQ(p["tenant_scoped"], true);
  EXPECT_EQ(p["provider_scoped"], false);
  EXPECT_EQ(p["plugin_status"], "ready");
  EXPECT_EQ(p["fileName"], "p.zip");
  EXPECT_EQ(p["checksum"], Sha256(zip_));
  EXPECT_EQ(p["publishedTo"], json({"tenant1"}));
  const json resources = Resources();
  ASSERT_EQ(resources.size(), 1u) << resources;
  EXPECT_EQ(resources[0]["ref"], p["id"]);
  EXPECT_EQ(resources[0]["owner"], "Portal");
  // The create made this registration itself, which is why the delete below removes it.
  EXPECT_EQ(resources[0]["external"], false);

  RunResult deleted = Delete();
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Plugins().empty());
}

TEST_F(UiPluginElementTest, ALostAnswerToTheRegistrationMakesNoSecondPlugIn) {
  // Pellory registers the plug-in, and its answer never arrives.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/cloudapi/extensions/ui"}, {"serve", true}, {"dropConnection", true},
                 {"times", 1}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json plugins = Plugins();
  // A retry that registered again without looking would leave two plug-ins here.
  ASSERT_EQ(plugins.size(), 1u) << plugins;
  EXPECT_EQ(plugins[0]["plugin_status"], "ready");
  EXPECT_EQ(plugins[0]["publishedTo"], json({"tenant1"}));
  const json resources = Resources();
  ASSERT_EQ(resources.size(), 1u) << resources;
  EXPECT_EQ(resources[0]["ref"], plugins[0]["id"]);
  // The registration whose answer was lost still counts as the instance's own. Were it taken for
  // an earlier one, it would be neither published nor deleted.
  EXPECT_EQ(resources[0]["external"], false);
  RunResult deleted = Delete();
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Plugins().empty());
}

TEST_F(UiPluginElementTest, TwoZipsFailTheCreate) {
  // This zip lies directly in Portal and has an upper-case extension, while the first is in a
  // subfolder. Both must be counted for the create to fail.
  folder_.Put("Portal/second.ZIP", zip_);
  folder_.Sign(pki_.rsa, {pki_.ca.pem});
  RunResult r = Create();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Said(r.err, "more than one file with extension: .zip found at: " + (folder_ / "Portal"))) << r.err;
  // The create fails before it registers anything, so there is nothing to remove afterwards.
  EXPECT_TRUE(Plugins().empty());
}

TEST_F(UiPluginElementTest, ARegistrationMadeBeforeIsRecordedExternalAndNotPublished) {
  // Name, vendor and version equal those in the zip's manifest, so the create adopts this
  // registration instead of making one.
  fake_.Control("POST", "/_fake/seed",
                {{"uiPlugins", {{{"pluginName", "portal"}, {"vendor", "acme"}, {"version", "1.0.0"}}}}});
  RunResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json plugins = Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  // Stays empty although the create was given tenant1 and the manifest asks for publication.
  EXPECT_EQ(plugins[0]["publishedTo"], json::array());
  EXPECT_EQ(plugins[0]["fileName"], "");  // it had its file
  const json resources = Resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0]["ref"], plugins[0]["id"]);
  EXPECT_EQ(resources[0]["external"], true);

  // Nor does publish instance publish it.
  RunResult published = Publish("tenant2");
  // Passing over an adopted plug-in is not an error: the command succeeds and changes nothing.
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_EQ(Plugins()[0]["publishedTo"], json::array());

  // And delete instance keeps it.
  RunResult deleted = Delete();
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  ASSERT_EQ(Plugins().size(), 1u);
  EXPECT_EQ(Plugins()[0]["id"], plugins[0]["id"]);
}

TEST_F(UiPluginElementTest, PublishInstancePublishesTheOwnRegistrationAndFailsWhenItIsGone) {
  ASSERT_EQ(Create().exit_code, 0);
  RunResult moved = Publish("tenant2");
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  // The new scope replaces tenant1 and is not added to it.
  EXPECT_EQ(Plugins()[0]["publishedTo"], json({"tenant2"}));

  // Removes the plug-in behind the command's back, while the instance's resource record still
  // points to it.
  fake_.Control("POST", "/_fake/remove", {{"uiPlugins", {Plugins()[0]["id"]}}});
  RunResult gone = Publish("tenant1");
  EXPECT_EQ(gone.exit_code, 1);
  // The text looked for ends in a blank, so the message has to go on after these words.
  EXPECT_TRUE(Said(gone.err, "Ui plugin 'portal' not found ")) << gone.err;
  // The failed publish does not register the plug-in anew.
  EXPECT_TRUE(Plugins().empty());
}

TEST_F(UiPluginElementTest, AfterAKillAtTheUploadTheNextCreateGoesOnWithTheSameRegistration) {
  // The fake holds the answer to the upload for 60 seconds. In that time the registration exists
  // and its file is not yet accepted, which is the moment to kill the run.
  fake_.Control("POST", "/_fake/fault",
                {{"method", "POST"}, {"path", "/cloudapi/extensions/ui/[^/]+/plugin"}, {"status", 503},
                 {"delayMs", 60000}, {"times", 1}});
  std::vector<std::string> argv = {testsupport::Bin("plr-ext"), "create", "instance"};
  for (const auto& a : Connection()) argv.push_back(a);
  for (const auto& a : CreateFlags()) argv.push_back(a);
  {
    testsupport::Background run(argv, {.env = {{"PLR_EXT_DISABLE_DORVIK", "true"}}, .cwd = folder_.path()});
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          for (const auto& sent : fake_.Journal()) {
            const std::string path = sent["path"];
            // The registration itself is posted to the path without a plug-in id, so matching both
            // ends of the path waits for the upload.
            if (sent["method"] == "POST" && path.starts_with("/cloudapi/extensions/ui/") && path.ends_with("/plugin")) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(run.Stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_EQ(Plugins().size(), 1u);
  // The killed run got as far as the registration, which has no file yet.
  EXPECT_EQ(Plugins()[0]["plugin_status"], "unavailable");
  // Clears the fault so that it cannot catch the upload of the next create.
  fake_.Control("DELETE", "/_fake/fault");

  // The killed run's request still holds the instance, and a create would be refused until it is
  // released.
  RunResult cancel = RunConnected({"cancel", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  RunResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const json plugins = Plugins();
  ASSERT_EQ(plugins.size(), 1u) << plugins;
  EXPECT_EQ(plugins[0]["plugin_status"], "ready");
  EXPECT_EQ(plugins[0]["fileName"], "p.zip");
  EXPECT_EQ(plugins[0]["publishedTo"], json({"tenant1"}));
  const json resources = Resources();
  ASSERT_EQ(resources.size(), 1u);
  // The instance still knows the registration as its own after the kill, so it is not taken for
  // one made by somebody else.
  EXPECT_EQ(resources[0]["external"], false);
  // The journal covers both creates. A total of 1 shows that the second one uploaded to the
  // registration of the first.
  int registrations = 0;
  for (const auto& sent : fake_.Journal()) {
    registrations += sent["method"] == "POST" && sent["path"] == "/cloudapi/extensions/ui";
  }
  EXPECT_EQ(registrations, 1);
}

// 1.1.0 of the add-on: the Portal element without publish settings, so that where its plug-in is
// published comes from the carried-over publication alone.
constexpr const char* kPortalNext = R"(name: db
version: 1.1.0
vendor: acme
friendlyName: Acme DB
policies:
  upgradesFrom: 1.0.*
elements:
  - name: Portal
    type: ui-plugin
)";

class UiPluginUpgradeTest : public PlrExtTwoVersionsTest {
 protected:
  UiPluginUpgradeTest() {
    // Write signs the folder after putting the files in, so each version is ready to run from its
    // own folder.
    Write(folder_, {{"manifest.yaml", kPortalManifest}, {"Portal/nested/p.zip", PluginZip("1.0.0")}});
    Write(next_, {{"manifest.yaml", kPortalNext}, {"Portal/p.zip", PluginZip("1.1.0")}});
    fake_.Control("POST", "/_fake/seed", {{"orgs", {{{"name", "tenant1"}}, {{"name", "tenant2"}}}}});
  }
  json State() { return fake_.Control("GET", "/_fake/state"); }
  // Creates a1 at 1.0.0 with the scope flags, upgrades it to 1.1.0, and checks that the one
  // plug-in left is the new version's, published as given, and the instance's only record.
  void CreateUpgradeAndExpect(const std::vector<std::string>& scope, const json& published) {
    // The scope flags go to the create alone. The upgrade gets none, so it has to take the tenants
    // from the old plug-in.
    std::vector<std::string> flags = {"--name", "a1", "--encryption-key", kKey};
    flags.insert(flags.end(), scope.begin(), scope.end());
    RunResult made = RunIn(folder_, {"create", "instance"}, flags);
    // An ASSERT ends this helper and not the test that called it, which goes on with its next
    // line.
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    json plugins = State()["uiPlugins"];
    ASSERT_EQ(plugins.size(), 1u);
    ASSERT_EQ(plugins[0]["publishedTo"], published);
    // Copied out as text, because the variable is filled with the state after the upgrade further
    // down.
    const std::string old = plugins[0]["id"];

    RunResult up = RunIn(next_, {"upgrade", "instance"}, {"--name", "a1", "--encryption-key", kKey});
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    const json state = State();
    plugins = state["uiPlugins"];
    ASSERT_EQ(plugins.size(), 1u) << plugins;
    // The upgrade registers a new plug-in under its own id instead of changing the old one.
    EXPECT_NE(plugins[0]["id"], old);
    EXPECT_EQ(plugins[0]["version"], "1.1.0");
    EXPECT_EQ(plugins[0]["plugin_status"], "ready");
    EXPECT_EQ(plugins[0]["tenant_scoped"], true);
    EXPECT_EQ(plugins[0]["publishedTo"], published);
    json resources;
    for (const auto& e : state["entities"]) {
      if (e.value("entityType", "") == kInstanceType) resources = e["entity"]["resources"];
    }
    // One record left means that the old plug-in's record went together with the plug-in.
    ASSERT_EQ(resources.size(), 1u) << resources;
    EXPECT_EQ(resources[0]["ref"], plugins[0]["id"]);
  }
};

TEST_F(UiPluginUpgradeTest, TheNewPlugInIsPublishedToTheOldOnesTenantsAndTheOldOneIsDeleted) {
  CreateUpgradeAndExpect({"--scope", "tenant2"}, json({"tenant2"}));
}

TEST_F(UiPluginUpgradeTest, AnOldPlugInPublishedToAllLeavesTheNewOnePublishedToAll) {
  // Publication to all is kept as the plain string "*" and not as a list that names tenant1 and
  // tenant2.
  CreateUpgradeAndExpect({"--scope-all"}, json("*"));
}

// Portal's zip in portal/, the folder named in lower case as add-on folders are made: create,
// upgrade and delete find it; a Portal/ beside it is passed over.
TEST_F(UiPluginUpgradeTest, TheLowerCaseFolderOfPortalInstallsUpgradesAndIsRemoved) {
  // The constructor has put a Portal folder into both versions. It has to go first, or the first
  // version would hold both spellings.
  for (auto* f : {&folder_, &next_}) std::filesystem::remove_all(f->path() + "/Portal");
  Write(folder_, {{"portal/p.zip", PluginZip("1.0.0")}});
  // The zip in Portal carries version 9.9.9. As the helper expects 1.1.0 after the upgrade, taking
  // the wrong folder would show at once.
  Write(next_, {{"portal/p.zip", PluginZip("1.1.0")}, {"Portal/other.zip", PluginZip("9.9.9")}});
  CreateUpgradeAndExpect({"--scope", "tenant1"}, json({"tenant1"}));
  // Run from the newer folder, since the instance is at 1.1.0 by now.
  RunResult deleted = RunIn(next_, {"delete", "instance"}, {"--name", "a1", "--encryption-key", kKey});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(State()["uiPlugins"].empty());
}

}  // namespace
}  // namespace yub::addon
