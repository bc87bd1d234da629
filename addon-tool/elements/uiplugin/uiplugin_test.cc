// The ui-plugin kind against the fake: the artifact's zip and manifest, registration, upload and
// publication by the definition and the instance's scope, adoption as external, the repeated step
// after a failure, publish instance, removal by record, and upgrade with its commit and rollback.
#include "addon-tool/elements/uiplugin/uiplugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "addon-tool/elements/element/context_stand.h"
#include "addon-tool/elements/element/kind.h"
#include "addon-tool/plr/uiplugin/uiplugin.h"
#include "addon-tool/progress/progress.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::addon::elements::uiplugin {
namespace {

using element::Context;
using nlohmann::json;
using testsupport::PelloryFake;
using ::testing::HasSubstr;

constexpr char kSolutionsOrg[] = "urn:nebrix:org:5010";

// The scope default is a one-element json array, written "Tenant" with a capital so that the
// element has to match it without regard to case. A test passes another version to stand for an
// upgrade, while urn, name and vendor stay the same.
json PluginManifest(const std::string& version, json scope = {"Tenant"}) {
  return {{"urn", "urn:acme:portal"}, {"name", "portal"},     {"containerVersion", "9.1"},
          {"version", version},       {"manifestVersion", "1"}, {"scope", scope},
          {"description", "d"},       {"vendor", "acme"},      {"license", "MIT"},
          {"link", "https://acme.example"}};
}

// The fake with the organizations tenant1 and tenant2, the zip of portal 1.0.0 below a nested
// folder of the artifact folder, and a context with a running create log.
struct PluginStand {
  // The journal is cleared last, so the counts that Calls gives start with the first request of
  // the test itself and leave out what the setup sent. The default scope names tenant1 only,
  // though both organizations exist.
  PluginStand() {
    progress::SetSilent(true);
    st.s.entities.AddOrg("urn:nebrix:org:1", "tenant1");
    st.s.entities.AddOrg("urn:nebrix:org:2", "tenant2");
    Zip("v1/nested/p.zip", PluginManifest("1.0.0"));
    ctx = Make("/create/element/portal", "v1");
    Scope({"tenant1"});
    st.s.fake.https().ClearJournal();
  }
  // The entry is named "Manifest.JSON" although the element's error message speaks of
  // 'manifest.json', which makes each test that reads the zip also check that the entry is found
  // in any letter case.
  void Zip(const std::string& rel, const json& manifest) {
    std::filesystem::create_directories(std::filesystem::path(dir / rel).parent_path());
    testsupport::WriteZip(dir / rel, {{"Manifest.JSON", manifest.dump()}, {"bundle.js", "x = 1;"}});
  }
  // The element is "portal" in each context; log sets which step log it runs in and folder which
  // version's artifact it sees. Using a context again stands for a repeated try of the same step,
  // while a new log name stands for a step that knows nothing of the earlier one.
  Context Make(const std::string& log, const std::string& folder, std::vector<instance::InstanceEntity> siblings = {}) {
    Context c = st.Make("portal", std::move(siblings), log);
    c.ArtifactDirectory = dir / folder;
    return c;
  }
  // Writes to the instance record and not to a context, so a test can change the scope between two
  // calls that share one context. TenantScoped stays true even when no tenant is named.
  void Scope(std::vector<std::string> tenants, bool all = false) {
    st.record->Object().Scope = instance::Scope{.TenantScoped = true, .Tenants = std::move(tenants), .AllTenants = all};
  }
  static SpecUiPlugin Spec(std::optional<PublishInfo> publish) { return SpecUiPlugin{.Publish = publish}; }
  static SpecUiPlugin Tenants() { return Spec(PublishInfo{.Tenants = true}); }

  // Tests index this list by age: after an upgrade, entry 0 is the old version's registration and
  // entry 1 the new one's.
  std::vector<PelloryFake::UiExtension> Plugins() { return st.s.fake.UiExtensions(); }
  json Body(const PelloryFake::UiExtension& e) { return json::parse(e.body); }
  // The organizations a plug-in is published to, "*" for all.
  std::vector<std::string> PublishedTo(const PelloryFake::UiExtension& e) {
    // The flag is looked at first, because with it set the list of names does not tell who sees
    // the plug-in. Otherwise the names keep the order of the stored list, which lets a test expect
    // tenant2 before tenant1.
    if (e.published_all) return {"*"};
    std::vector<std::string> names;
    for (const auto& o : json::parse(e.tenants)) names.push_back(o.value("name", ""));
    return names;
  }
  json Records() { return st.Stored()["resources"]; }
  // Counts journal entries below the plug-in path only, so lookups of organizations do not disturb
  // a count. The suffix is compared with the end of the path: "/publish" counts neither
  // "/publishAll" nor "/unpublishAll".
  std::size_t Calls(const std::string& method, const std::string& suffix) {
    std::size_t n = 0;
    for (const auto& r : st.s.fake.https().Journal()) {
      n += r.method == method && r.path.starts_with("/cloudapi/extensions/ui") && r.path.ends_with(suffix);
    }
    return n;
  }
  // Puts a registration into the fake as if somebody else had made it, with just the three values
  // by which the element recognizes its own plug-in: name, vendor and version. The default status
  // "ready" means that its file is already there. The answer is the new id.
  std::string AddExisting(const std::string& version, const std::string& status = "ready") {
    return st.s.fake.AddUiExtension(json({{"pluginName", "portal"}, {"vendor", "acme"}, {"version", version}}).dump(),
                                    status);
  }

  // The context is declared last and so destroyed first, before the folder and the stand it was
  // made from.
  element::ContextStand st;
  testsupport::TempDir dir;
  Context ctx;
};

// Gives each TEST_F a fresh stand. The table tests use plain TEST and build a PluginStand for each
// row instead, so that no registration of one row is found by the next.
class UiPluginTest : public ::testing::Test, public PluginStand {};

// Each row runs Create once and compares the registration, the uploaded file, the publication, the
// record and the step log. It shows which input decides what: the publish settings, when present,
// override the manifest's tenant scope, and the instance's scope picks the tenants.
TEST(UiPluginElement, CreateRegistersUploadsAndPublishesAsTheDefinitionAndScopeSay) {
  struct Case {
    std::string name;
    std::optional<PublishInfo> publish;
    std::vector<std::string> tenants;
    bool all = false;
    json manifest_scope = {"Tenant"};
    bool tenant_scoped, provider_scoped;
    std::vector<std::string> published;  // empty with publish_calls 0: untouched
    int publish_calls;                    // PUT + unpublishAll + publish or publishAll
  };
  // In "all tenants" the scope still names tenant1, yet the all flag wins and gives "*". Without
  // publish settings the manifest's scope stands and no publish call is made. With settings whose
  // flags are both off, tenant_scoped turns false despite the manifest's "Tenant", and the three
  // calls still run and end with no organization. The landing zone row leaves tenant1 out, as only
  // the Tenants flag brings in the scope.
  const std::vector<Case> cases = {
      {"tenants of the scope", PublishInfo{.Tenants = true}, {"tenant2", "tenant1"}, false, {"Tenant"}, true, false,
       {"tenant2", "tenant1"}, 3},
      {"all tenants", PublishInfo{.Tenants = true}, {"tenant1"}, true, {"TENANT", "Service-Provider"}, true, true,
       {"*"}, 3},
      {"no publish settings", std::nullopt, {"tenant1"}, false, {"service-provider"}, false, true, {}, 0},
      {"neither flag", PublishInfo{}, {"tenant1"}, false, {"Tenant"}, false, false, {}, 3},
      {"the landing zone", PublishInfo{.SolutionLandingZone = true}, {"tenant1"}, false, {}, true, false,
       {"solutions-org"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginStand p;
    p.Zip("v1/nested/p.zip", PluginManifest("1.0.0", c.manifest_scope));
    p.Scope(c.tenants, c.all);
    // The landing zone is there in each row, so its absence from the first four publications is
    // due to the flag and not to a missing organization.
    p.st.AddLandingZone(p.ctx, {{"id", kSolutionsOrg}, {"name", "solutions-org"}, {"vdcs", json::array()}});
    auto made = PluginStand::Spec(c.publish).Create(p.ctx);
    ASSERT_TRUE(made) << made.error().Plain();

    auto plugins = p.Plugins();
    ASSERT_EQ(plugins.size(), 1u);
    const auto& e = plugins[0];
    const json body = p.Body(e);
    EXPECT_EQ(body["pluginName"], "portal");
    EXPECT_EQ(body["vendor"], "acme");
    EXPECT_EQ(body["version"], "1.0.0");
    EXPECT_EQ(body["license"], "MIT");
    EXPECT_EQ(body["enabled"], true);
    EXPECT_EQ(body["tenant_scoped"], c.tenant_scoped);
    EXPECT_EQ(body["provider_scoped"], c.provider_scoped);
    EXPECT_EQ(e.file_name, "p.zip");
    EXPECT_EQ(e.uploaded, testsupport::ReadFile(p.dir / "v1/nested/p.zip"));
    EXPECT_EQ(e.plugin_status, "ready");
    EXPECT_EQ(p.PublishedTo(e), c.published);
    // A publication is three calls: the PUT of the scope flags, unpublishAll, then either publish
    // or publishAll. The row without settings expects 0 although its file is uploaded, so the
    // upload must not show up in these four counts.
    EXPECT_EQ(p.Calls("PUT", "") + p.Calls("POST", "/unpublishAll") + p.Calls("POST", "/publish") +
                  p.Calls("POST", "/publishAll"),
              static_cast<std::size_t>(c.publish_calls));

    const json records = p.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["ref"], e.id);
    EXPECT_EQ(records[0]["name"], "portal");
    EXPECT_EQ(records[0]["owner"], "portal");
    EXPECT_EQ(records[0]["external"], false);
    // The step log has to hold both values, since a repeated try reads there whether the
    // registration is its own even when no record was saved.
    EXPECT_EQ(p.ctx.TransactionLog->GetValue("external"), json(false));
    // A missing entry is turned into a null json, so the test fails on the comparison instead of
    // reading an empty optional.
    EXPECT_EQ(p.ctx.TransactionLog->GetValue("plugin").value_or(json())["pluginName"], "portal");
  }
}

// The five operations that read the manifest must give the same error for the same bad folder, and
// must give it before they register or record anything. Remove is not among them because it works
// from the records alone.
TEST_F(UiPluginTest, TheArtifactMustHoldOneZipWithAManifest) {
  struct Case {
    std::vector<std::string> zips;
    std::string error;  // {dir} stands for the artifact folder
  };
  // The second row puts one zip at the top and one named "b.ZIP" in a subfolder: the search goes
  // down into folders and ignores the case of the extension, so the two count as more than one.
  const std::vector<Case> cases = {
      {{}, "no file with extension .zip found at: {dir}"},
      {{"a.zip", "sub/b.ZIP"}, "more than one file with extension: .zip found at: {dir}"},
      {{"bare.zip"}, "file 'manifest.json' not found in '{dir}/bare.zip'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "bad" + std::to_string(++n);
    // Needed for the row without zips, whose folder would otherwise not exist, and for bare.zip,
    // which is written without the help of Zip and its creation of folders.
    std::filesystem::create_directories(dir / folder);
    for (const auto& z : c.zips) {
      if (z == "bare.zip") {
        testsupport::WriteZip(dir / (folder + "/" + z), {{"other.json", "{}"}});
      } else {
        Zip(folder + "/" + z, PluginManifest("1.0.0"));
      }
    }
    Context c2 = Make("/create/element/" + folder, folder);
    std::string want = c.error;
    // The 5 is the length of "{dir}"; each expected text holds it exactly once.
    want.replace(want.find("{dir}"), 5, dir / folder);
    using Op = errors::Status (SpecUiPlugin::*)(element::Context&);
    for (Op op : {&SpecUiPlugin::Create, &SpecUiPlugin::PublishToTenants, &SpecUiPlugin::Upgrade,
                  &SpecUiPlugin::CommitUpgrade, &SpecUiPlugin::RollbackUpgrade}) {
      SpecUiPlugin spec = Tenants();
      errors::Status s = (spec.*op)(c2);
      ASSERT_FALSE(s) << folder;
      EXPECT_EQ(s.error().Plain(), want) << folder;
    }
  }
  EXPECT_TRUE(Plugins().empty());
  EXPECT_TRUE(Records().empty());
}

// The external flag has to hold over three steps with separate logs: Create sets it in the record
// and in its own log, and publish and delete can learn it from the record only.
TEST_F(UiPluginTest, AnAdoptedRegistrationIsRecordedExternalNeverPublishedAndKeptByRemove) {
  const std::string id = AddExisting("1.0.0");
  ASSERT_TRUE(Tenants().Create(ctx));
  EXPECT_EQ(Records()[0]["ref"], id);
  EXPECT_EQ(Records()[0]["external"], true);
  EXPECT_EQ(ctx.TransactionLog->GetValue("external"), json(true));
  EXPECT_EQ(Calls("POST", "/plugin"), 0u);  // it had its file
  EXPECT_EQ(Calls("PUT", ""), 0u);

  // Publish instance runs in a step log of its own, which holds no "external": the record decides.
  Context publish = Make("/publish/element/portal", "v1");
  ASSERT_TRUE(Tenants().PublishToTenants(publish));
  EXPECT_EQ(Calls("POST", "/publish") + Calls("POST", "/unpublishAll") + Calls("PUT", ""), 0u);
  EXPECT_TRUE(PublishedTo(Plugins()[0]).empty());

  Context removal = Make("/delete/element/portal", "v1");
  ASSERT_TRUE(Tenants().Remove(removal));
  EXPECT_EQ(Plugins().size(), 1u);
  EXPECT_EQ(Calls("DELETE", ""), 0u);
  // Forgetting an external registration is still part of Remove: the record goes, the registration
  // stays.
  EXPECT_TRUE(Records().empty());
}

// Without the log, the second try would find its own registration by name, vendor and version and
// take it for somebody else's, and then never publish it. The test ends with external false and a
// publication to tenant1, which shows that the log was used.
TEST_F(UiPluginTest, ARepeatedStepGoesOnWithTheRegistrationItsLogNames) {
  // The first try registered the plug-in and failed at the upload's announcement.
  st.s.fake.RefuseUiStep("announce", 503);
  auto failed = Tenants().Create(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Plain(), HasSubstr("refused announce"));
  ASSERT_EQ(Plugins().size(), 1u);
  EXPECT_EQ(Plugins()[0].plugin_status, "unavailable");

  // A process killed before it recorded anything: only the log's intent is left.
  ASSERT_TRUE(st.Stored()["resources"].size() == 1u);
  st.record->Object().Resources.clear();
  st.s.fake.RefuseUiStep("announce", 0);
  // The same ctx is passed again on purpose, because its transaction log is what links the second
  // try to the first. One from Make with another log name would lead to adoption.
  ASSERT_TRUE(Tenants().Create(ctx));
  auto plugins = Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].plugin_status, "ready");
  EXPECT_EQ(PublishedTo(plugins[0]), std::vector<std::string>{"tenant1"});
  EXPECT_EQ(Records()[0]["external"], false);
  EXPECT_EQ(Calls("POST", "/cloudapi/extensions/ui"), 1u);  // registered once
}

// The tenant names are resolved before unpublishAll is sent. With tenant1 known and "gone"
// unknown, the step fails while the present publication is still whole, not after it was taken
// away.
TEST_F(UiPluginTest, AScopeTenantThatIsNoOrganizationLeavesThePublicationAsItWas) {
  Scope({"tenant1", "gone"});
  auto made = Tenants().Create(ctx);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Plain(), "Organization 'gone' not found");
  EXPECT_EQ(Calls("POST", "/unpublishAll") + Calls("POST", "/publish"), 0u);
  // The registration is recorded and uploaded, so that a repeated step goes on with it.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Plugins()[0].plugin_status, "ready");
}

// Publish instance does not register anything: before Create it fails. Later calls reuse the same
// context and still follow the scope as it stands at each call, first tenant2 and then all.
TEST_F(UiPluginTest, PublishToTenantsPublishesTheRecordedRegistrationByTheScopeOfNow) {
  Context publish = Make("/publish/element/portal", "v1");
  auto missing = Tenants().PublishToTenants(publish);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "Ui plugin 'portal' not found ");

  ASSERT_TRUE(Tenants().Create(ctx));
  Scope({"tenant2"});
  ASSERT_TRUE(Tenants().PublishToTenants(publish));
  EXPECT_EQ(PublishedTo(Plugins()[0]), std::vector<std::string>{"tenant2"});
  Scope({}, true);
  ASSERT_TRUE(Tenants().PublishToTenants(publish));
  EXPECT_EQ(PublishedTo(Plugins()[0]), std::vector<std::string>{"*"});
  EXPECT_EQ(Body(Plugins()[0])["tenant_scoped"], true);
}

// Three records meet three outcomes: own is deleted, shared is kept because the sibling instance
// records the same Ref, and gone has no registration left to delete. All three records are dropped
// in the end.
TEST_F(UiPluginTest, RemoveDeletesWhatTheElementMadeAndForgetsEveryRecord) {
  ASSERT_TRUE(Tenants().Create(ctx));
  const std::string own = Plugins()[0].id;

  // A registration a sibling records stays; one that is gone is only forgotten.
  const std::string shared = AddExisting("0.9.0");
  const std::string gone = AddExisting("0.8.0");
  st.record->Object().Resources.push_back({.Name = "portal", .Ref = shared, .Owner = "portal"});
  st.record->Object().Resources.push_back({.Name = "portal", .Ref = gone, .Owner = "portal"});
  ASSERT_TRUE(st.s.fake.RemoveUiExtension(gone));
  instance::Instance sibling = element::ContextStand::NewInstance("other");
  sibling.Resources.push_back({.Name = "portal", .Ref = shared, .Owner = "portal"});
  auto sibling_record = st.type.CreateEntity("acme.db-1.0.0-other", sibling);
  ASSERT_TRUE(sibling_record);

  // A failed read keeps the records.
  Context removal = Make("/delete/element/portal", "v1", {*sibling_record});
  // The registrations are read before anything is deleted or forgotten, so a failing list leaves
  // all 3 records for the next try.
  st.s.fake.RefuseUiStep("list", 500);
  ASSERT_FALSE(Tenants().Remove(removal));
  EXPECT_EQ(st.record->Object().Resources.size(), 3u);
  st.s.fake.RefuseUiStep("list", 0);

  // Remove needs no artifact.
  std::filesystem::remove_all(dir / "v1");
  ASSERT_TRUE(Tenants().Remove(removal));
  auto left = Plugins();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, shared);
  EXPECT_EQ(Calls("DELETE", "/" + own), 1u);
  EXPECT_TRUE(Records().empty());
}

// Runs the whole life of an upgrade, for named tenants and for all: both versions stand side by
// side with the same publication until the commit leaves only the new one.
TEST(UiPluginElement, UpgradeCarriesThePublicationOverAndCommitDeletesTheOldRegistration) {
  struct Case {
    std::string name;
    bool all;
    std::vector<std::string> published;
  };
  for (const Case& c : {Case{"named tenants", false, {"tenant1", "tenant2"}}, Case{"all", true, {"*"}}}) {
    SCOPED_TRACE(c.name);
    PluginStand p;
    p.Scope({"tenant1", "tenant2"}, c.all);
    ASSERT_TRUE(PluginStand::Tenants().Create(p.ctx));
    const std::string old = p.Plugins()[0].id;
    // Made provider-scoped outside the tool: the flag goes over too.
    auto made = plr::uiplugin::FindById(*p.st.s.client, old);
    // The lookup has two layers: made tells that the call worked, *made that a registration was
    // found. Both must hold before the pointer is followed.
    ASSERT_TRUE(made && *made);
    (*made)->ProviderScoped = true;
    ASSERT_TRUE(plr::uiplugin::Update(*p.st.s.client, &**made));

    // The new version asks for no publication at all; the old one's goes over.
    p.Zip("v2/p.zip", PluginManifest("1.1.0", json::array()));
    // With an empty manifest scope and no tenants in the instance's scope, whatever flags and
    // organizations the new registration shows can only come from the old one.
    p.Scope({});
    Context up = p.Make("/upgrade/element/portal", "v2");
    ASSERT_TRUE(PluginStand::Tenants().Upgrade(up));
    auto plugins = p.Plugins();
    ASSERT_EQ(plugins.size(), 2u);
    const auto now = plugins[1];
    EXPECT_EQ(p.Body(now)["version"], "1.1.0");
    EXPECT_EQ(p.Body(now)["tenant_scoped"], true);
    EXPECT_EQ(p.Body(now)["provider_scoped"], true);
    EXPECT_EQ(now.plugin_status, "ready");
    EXPECT_EQ(p.PublishedTo(now), c.published);
    // The old version is still the running one, so its publication must survive the upgrade step
    // unchanged.
    EXPECT_EQ(p.PublishedTo(plugins[0]), c.published);
    ASSERT_EQ(p.Records().size(), 2u);

    // A second upgrade to the same version, recorded before that step, does nothing.
    p.st.s.fake.https().ClearJournal();
    // The other log name makes this a new step without a trace of the first, so it is the record
    // of 1.1.0 that tells it there is nothing to do.
    Context again = p.Make("/upgrade/element/portal#2", "v2");
    ASSERT_TRUE(PluginStand::Tenants().Upgrade(again));
    EXPECT_EQ(p.Calls("POST", "") + p.Calls("PUT", "") + p.Calls("DELETE", ""), 0u);

    // The commit gets the new version's folder because the manifest in it names the registration
    // to keep; the records of other versions are the ones to delete.
    Context commit = p.Make("/upgrade/commit", "v2");
    ASSERT_TRUE(PluginStand::Tenants().CommitUpgrade(commit));
    plugins = p.Plugins();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].id, now.id);
    EXPECT_NE(plugins[0].id, old);
    ASSERT_EQ(p.Records().size(), 1u);
    EXPECT_EQ(p.Records()[0]["ref"], now.id);
  }
}

// The first try gets as far as registering 1.1.0 and then fails at the refused "tenants" step. The
// second must finish the carry-over instead of taking the recorded registration as done.
TEST_F(UiPluginTest, ARepeatedUpgradeStepGoesOnWithTheCarryOver) {
  ASSERT_TRUE(Tenants().Create(ctx));
  Zip("v2/p.zip", PluginManifest("1.1.0"));
  Context up = Make("/upgrade/element/portal", "v2");
  st.s.fake.RefuseUiStep("tenants", 500);
  ASSERT_FALSE(Tenants().Upgrade(up));
  st.s.fake.RefuseUiStep("tenants", 0);
  Scope({});  // the carried publication, not the definition's, is what counts now
  ASSERT_TRUE(Tenants().Upgrade(up));
  auto plugins = Plugins();
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(PublishedTo(plugins[1]), std::vector<std::string>{"tenant1"});
  // The journal runs from the setup on, so the 2 is one registration of 1.0.0 by Create and one of
  // 1.1.0 by both upgrade tries together.
  EXPECT_EQ(Calls("POST", "/cloudapi/extensions/ui"), 2u);  // each version registered once
}

TEST_F(UiPluginTest, AnAdoptedNewVersionIsLeftAsItWasFound) {
  ASSERT_TRUE(Tenants().Create(ctx));
  Zip("v2/p.zip", PluginManifest("1.1.0"));
  const std::string adopted = AddExisting("1.1.0");
  // Drops the calls with which Create published 1.0.0, so that the zero below speaks of the
  // upgrade alone.
  st.s.fake.https().ClearJournal();
  Context up = Make("/upgrade/element/portal", "v2");
  ASSERT_TRUE(Tenants().Upgrade(up));
  EXPECT_EQ(Calls("POST", "/publish") + Calls("POST", "/publishAll") + Calls("PUT", ""), 0u);
  EXPECT_EQ(Records()[1]["ref"], adopted);
  EXPECT_EQ(Records()[1]["external"], true);
}

// Rollback gets the failed version's context and picks the registration by that folder's manifest,
// 1.1.0. The old one keeps its id, record and publication, and a second rollback succeeds without
// touching it.
TEST_F(UiPluginTest, RollbackDeletesTheFailedVersionsRegistrationOnly) {
  ASSERT_TRUE(Tenants().Create(ctx));
  const std::string old = Plugins()[0].id;
  Zip("v2/p.zip", PluginManifest("1.1.0"));
  Context up = Make("/upgrade/element/portal", "v2");
  ASSERT_TRUE(Tenants().Upgrade(up));
  ASSERT_EQ(Plugins().size(), 2u);

  ASSERT_TRUE(Tenants().RollbackUpgrade(up));
  auto plugins = Plugins();
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].id, old);
  EXPECT_EQ(PublishedTo(plugins[0]), std::vector<std::string>{"tenant1"});
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0]["ref"], old);

  // Nothing of that version left: nothing to do.
  ASSERT_TRUE(Tenants().RollbackUpgrade(up));
  EXPECT_EQ(Plugins().size(), 1u);
}

TEST_F(UiPluginTest, TheKindIsRegisteredWithItsScope) {
  element::elemType kind{"ui-plugin", "UI Plugin", true, false, false, true, element::NewSpecOf<SpecUiPlugin>};
  EXPECT_TRUE(kind.HasScope());
  auto spec = kind.NewSpec();
  // The second flag is given as the string "true" and must still decode to a bool.
  ASSERT_TRUE(spec->Decode(R"({"publish": {"tenants": true, "solutionLandingZone": "true"}})"));
  // The cast holds because NewSpecOf<SpecUiPlugin> is the factory that made this spec.
  auto* record = static_cast<SpecUiPlugin*>(spec->Record());
  ASSERT_TRUE(record->Publish);
  EXPECT_TRUE(record->Publish->Tenants);
  EXPECT_TRUE(record->Publish->SolutionLandingZone);
}

}  // namespace
}  // namespace yub::addon::elements::uiplugin
