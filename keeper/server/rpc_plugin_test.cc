/*
 * These tests drive the four plug-in handlers and the PLR service's start-up upgrade against a
 * fake Pellory server, a real configuration store and zip packages written to a temporary folder.
 * The fixture wires certificate, configuration and PLR services together, and each test then seeds
 * the fake with extensions, calls a handler, and checks the reply, the fake's request journal and
 * the stored record. The order of requests matters as much as the result: an old extension may go
 * only once the new one is published. The configuration record links the tests, since install
 * writes it, the info handler returns it and the upgrade compares the package with it.
 */
#include "keeper/server/rpc_plugin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "keeper/service/cert.h"
#include "keeper/service/plr.h"
#include "keeper/service/store_stand.h"
#include "testing/pellory_fake.h"
#include "testing/process.h"
#include "testing/test_certs.h"
#include "testing/zip_files.h"

namespace yub::keeper::server {
namespace {

using json = nlohmann::json;
using testsupport::PelloryFake;
using testsupport::ZipEntry;

constexpr char kPackage[] = "wyx-ui-plr-plugin-2.1.0-1234.zip";
// Name and vendor match the manifest in Package(), so the handlers take this extension for an
// earlier install of the product.
constexpr char kOldProduct[] = R"({"pluginName":"Yubrel Storage","vendor":"Halvek","version":"2.0.0"})";
// Same name but another vendor: such an extension must survive both install and remove, so the
// name alone never identifies the product.
constexpr char kOtherVendor[] = R"({"pluginName":"Yubrel Storage","vendor":"Someone","version":"9"})";

// The order of the entries counts, because the install test reads the uploaded files by index: 1
// is the app configuration, 2 the certificate. The "x" URL and the empty certificate are
// placeholders that install has to replace.
std::vector<ZipEntry> Package(const std::string& version = "2.1.0") {
  return {{"manifest.json", R"({"name":"Yubrel Storage","vendor":"Halvek","version":")" + version +
                                R"(","description":"d","license":"l","link":"k","scope":["service-provider"]})"},
          {"assets/wyx-ui/app-config.json", R"({"apiPrefix":"/wyx","apiUrl":"x","VIPConfig":{"theme":"dark"}})"},
          {"assets/wyx-ui/fidu-ssl.cer", ""},
          {"index.js", "js"}};
}

// The UI calls of the journal as "METHOD path", the token and version checks aside.
std::vector<std::string> UiCalls(PelloryFake& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.https().Journal())
    if (r.path.starts_with("/cloudapi/extensions/ui") || r.path.starts_with("/transfer/") ||
        r.path.starts_with("/provider/"))
      out.push_back(r.method + " " + r.path);
  return out;
}

// Each test gets its own store, Pellory and services. The configured endpoint URL ends in "/" on
// purpose, so that installs show how the slash is handled.
class PluginHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accept headers are kept outside the fixture's objects and would carry over from test to
    // test, so they are reset both before and after.
    service::ResetPLRAcceptHeaders();
    auto& reg = store_.services;
    reg["CERT"] = std::make_unique<service::CertificateServiceObject>(&reg, store_.dir / "conf");
    ASSERT_TRUE(reg["CERT"]->Init());
    cert_ = service::GetServiceAs<service::CertificateService>("CERT", reg);
    // Install puts this certificate into the package, so it has to exist before any test installs.
    ASSERT_TRUE(cert_->CreateSelfSignedCert("yub.test", "Gen3rate!pw"));
    // The client accepts only the fake's own leaf certificate, by fingerprint. The lambdas hold
    // the fingerprint by value because the service calls the factory after SetUp has returned.
    std::string fp = testsupport::FingerprintHex(fake_.https().leaf().cert_pem);
    auto plr = std::make_unique<service::PLRServiceObject>(&reg, store_.dir.path(), [fp] {
      return httpclient::HttpClient(
          {.accept_leaf = [fp](const httpclient::PeerCert& p) { return p.sha256_hex == fp; }});
    });
    // Keeps the test that goes through all the repeated listings short.
    plr->list_retry_pause = std::chrono::milliseconds(10);
    ASSERT_TRUE(plr->Init());
    // The raw pointer is taken before the move: from then on the registry owns the service.
    plr_ = plr.get();
    reg["PLR"] = std::move(plr);
    fake_.AddApiToken("tok");
    Set("wyx.plr-endpoint.url", fake_.BaseUrl());
    Set("wyx.plr-endpoint.api-token", "tok");
    Set("zomi.system.endpoint.url", "https://yub.example:8443/");
  }
  void TearDown() override { service::ResetPLRAcceptHeaders(); }

  void Set(const std::string& key, const std::string& value) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(store_.config->SetConfigValue(key, value));
  }
  std::optional<std::string> Record() { return store_.config->GetConfigValueWithCheck("halvek.fidu.ui-plugin"); }
  // Writes into the same folder the PLR service was built with, which is where install looks for
  // packages.
  void PutPackage(const std::string& name = kPackage, const std::string& version = "2.1.0") {
    testsupport::WriteZip(store_.dir / name, Package(version));
  }

  service::StoreForTest store_;
  PelloryFake fake_;
  // Neither pointer owns anything: both services belong to the registry in store_ and live as long
  // as it does.
  service::CertificateService* cert_ = nullptr;
  service::PLRServiceObject* plr_ = nullptr;
};

// Each half of the test takes away one precondition and leaves the other in place, so the error
// can come from that one alone.
TEST_F(PluginHandlersTest, InstallNeedsTheApplianceEndpointAndThePackageBeforeAnyRequest) {
  ASSERT_TRUE(store_.config->DelConfigValue("zomi.system.endpoint.url"));
  PutPackage();
  auto r = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "YUB endpoint URL is empty.\nPlease run 'yub endpoint set' in first.\n");

  Set("zomi.system.endpoint.url", "https://yub.example:8443");
  std::filesystem::remove(store_.dir / kPackage);
  r = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yub pellory plug-in Zip file is absent");
  // The whole journal is empty, so not even a token or version request went out before the local
  // checks.
  EXPECT_TRUE(fake_.https().Journal().empty());
  EXPECT_FALSE(Record());
}

TEST_F(PluginHandlersTest, InstallRegistersUploadsPublishesThenRemovesTheOldOne) {
  PutPackage();
  std::string old_id = fake_.AddUiExtension(kOldProduct);
  std::string foreign = fake_.AddUiExtension(kOtherVendor);
  auto r = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code(), 200);

  auto exts = fake_.UiExtensions();
  ASSERT_EQ(exts.size(), 2u);
  // The old extension was seeded first and is gone, so the foreign one moves up to index 0 and the
  // new one follows it.
  EXPECT_EQ(exts[0].id, foreign);
  const auto& added = exts[1];
  const std::string seg = "/cloudapi/extensions/ui/" + added.id;
  const std::string old_seg = "/cloudapi/extensions/ui/" + old_id;
  // The old extension is deleted only after publishAll, so a failure before that leaves the users
  // a working plug-in. The last request reads the app configuration back from Pellory: the
  // resource path /tenant/System/uiPlugins/3 is fetched as /provider/uiPlugins/3.
  EXPECT_EQ(UiCalls(fake_),
            (std::vector<std::string>{"GET /cloudapi/extensions/ui", "POST /cloudapi/extensions/ui",
                                      "POST " + seg + "/plugin", "PUT /transfer/3/plr." + std::string(kPackage),
                                      "POST " + seg + "/tenants/publishAll", "DELETE " + old_seg + "/plugin",
                                      "DELETE " + old_seg, "GET /cloudapi/extensions/ui",
                                      "GET /provider/uiPlugins/3/assets/wyx-ui/app-config.json"}));
  EXPECT_TRUE(added.published);
  // The manifest's "name" becomes "pluginName", and its scope list becomes two flags: with only
  // "service-provider" listed, provider_scoped is true and tenant_scoped false. Parsing both sides
  // keeps the order of keys out of the comparison.
  EXPECT_EQ(json::parse(added.body),
            json::parse(R"({"pluginName":"Yubrel Storage","vendor":"Halvek","description":"d","version":"2.1.0",)"
                        R"("license":"l","link":"k","tenant_scoped":false,"provider_scoped":true,"enabled":true})"));
  auto announce = fake_.https().Requests("POST", seg + "/plugin");
  ASSERT_EQ(announce.size(), 1u);
  // The announced size is that of the re-packed zip actually uploaded, not of the package in the
  // folder, whose contents differ.
  EXPECT_EQ(announce[0].body, R"({"fileName":"plr.)" + std::string(kPackage) + R"(","size":)" +
                                  std::to_string(added.uploaded.size()) + "}");
  for (const auto& req : fake_.https().Journal()) {
    // Requests outside these two prefixes, such as the resource fetch, are not held to these
    // headers.
    if (!req.path.starts_with("/cloudapi/") && !req.path.starts_with("/transfer/")) continue;
    EXPECT_EQ(req.Header("Accept"), "application/json;version=37.0") << req.path;
    // The calls carry an access token obtained from Pellory, not the configured API token "tok".
    EXPECT_TRUE(req.Header("Authorization").starts_with("Bearer access-")) << req.path;
  }

  // The uploaded zip points at the appliance (one trailing "/" removed) and holds the keystore's
  // certificate.
  auto files = testsupport::ReadZipData(added.uploaded);
  ASSERT_EQ(files.size(), 4u);
  // The API address is the endpoint without its slash plus "/api/v1", while the host entry ends in
  // the slash. Settings already in the package, here the theme, are kept.
  EXPECT_EQ(files[1].data, R"({"apiPrefix":"/wyx","apiUrl":"https://yub.example:8443/api/v1",)"
                           R"("VIPConfig":{"host":"https://yub.example:8443/","theme":"dark"}})");
  auto der = cert_->GetCertficateData();
  // Without the check for empty data, an untouched placeholder could equal an empty certificate
  // and pass.
  ASSERT_TRUE(der && !der->empty());
  EXPECT_EQ(files[2].data, *der);

  // The record keeps the bare appliance address, without "/api/v1", and its version ends in a
  // dash, "2.1.0-", unlike the manifest's "2.1.0".
  EXPECT_EQ(Record().value_or(""), R"({"filename":"wyx-ui-plr-plugin-2.1.0-1234.zip","version":"2.1.0-",)"
                                   R"("apiPrefix":"/wyx","apiUrl":"https://yub.example:8443"})");
  // Looks into the file itself, since a record held only in memory would be lost at the next
  // start, when the upgrade needs it.
  EXPECT_NE(testsupport::ReadFile(store_.config->ConfigFile()).find("halvek.fidu.ui-plugin"), std::string::npos);
  json reply = json::parse(r->message());
  EXPECT_EQ(reply["id"], added.id);
  EXPECT_EQ(reply["plugin_status"], "ready");
  EXPECT_EQ(reply["apiUrl"], "https://yub.example:8443/api/v1");
  EXPECT_EQ(reply["resourcePath"], "/tenant/System/uiPlugins/3");
  // No re-packed copy is left behind in the working folder.
  for (const auto& e : std::filesystem::directory_iterator(store_.dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("plr.")) << e.path();

  auto info = GetInstalledWYXPluginInfo(*plr_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message(), *Record());
}

// Refuses one step at a time and checks that the old extension stays ready and that no record is
// written, even when only the final clean-up failed.
TEST_F(PluginHandlersTest, ARefusedStepFailsTheInstallAndKeepsTheOldRegistration) {
  PutPackage();
  struct Case {
    std::string step;
    std::string want;
    size_t extensions_after;  // old one plus any half-made new one
  };
  // Up to "register" Pellory holds just the old extension. From "announce" on the new one is
  // already registered and is not rolled back, so two remain.
  const std::vector<Case> cases = {
      {"list", "can't get Pellory plugin list with response code [500]", 1},
      {"register", "installing yub pellory plugin error", 1},
      {"announce", "installing yub pellory plugin error", 2},
      {"upload", "installing yub pellory plugin error", 2},
      {"publish", "can't publish UI extension with response code [500]", 2},
      {"delete-plugin", "can't delete plugin of Pellory with response code [500]", 2},
  };
  for (const auto& c : cases) {
    PelloryFake fake;  // a fresh Pellory per case; the keeper trusts it through the factory below
    fake.AddApiToken("tok");
    std::string fp = testsupport::FingerprintHex(fake.https().leaf().cert_pem);
    // A separate service per case, because the fixture's plr_ trusts only the certificate of
    // fake_.
    service::PLRServiceObject plr(&store_.services, store_.dir.path(), [fp] {
      return httpclient::HttpClient({.accept_leaf = [fp](const httpclient::PeerCert& p) { return p.sha256_hex == fp; }});
    });
    ASSERT_TRUE(plr.Init());
    Set("wyx.plr-endpoint.url", fake.BaseUrl());
    std::string old_id = fake.AddUiExtension(kOldProduct);
    fake.RefuseUiStep(c.step, 500);
    auto r = InstallPLRPlugin(*store_.config, plr);
    ASSERT_FALSE(r) << c.step;
    EXPECT_EQ(r.error(), c.want) << c.step;
    EXPECT_FALSE(Record()) << c.step;
    auto exts = fake.UiExtensions();
    ASSERT_EQ(exts.size(), c.extensions_after) << c.step;
    EXPECT_EQ(exts[0].id, old_id) << c.step;
    EXPECT_EQ(exts[0].plugin_status, "ready") << c.step;
  }
}

// Pellory's answers contain addresses that the keeper follows. One that leads to another origin
// must get no request, since that would carry the token along.
TEST_F(PluginHandlersTest, TheTokenGoesOnlyToTheEndpointsPellory) {
  PutPackage();
  PelloryFake elsewhere;  // same host, another port: not the endpoint
  fake_.SetTransferBase(elsewhere.BaseUrl());
  auto r = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "installing yub pellory plugin error");
  // The upload is given up before any PUT, and the check on the other server's journal further
  // down covers the request it might have received.
  for (const auto& call : UiCalls(fake_)) EXPECT_FALSE(call.starts_with("PUT ")) << call;

  // A served resource path on another host: the listing answers without the appliance URL.
  fake_.SetTransferBase("");
  fake_.SetResourcePathPrefix(elsewhere.BaseUrl());
  auto again = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_TRUE(again) << again.error();
  // An empty apiUrl does not fail the install: the upload has succeeded and only reading the
  // address back was skipped.
  EXPECT_EQ(json::parse(again->message())["apiUrl"], "");
  EXPECT_TRUE(elsewhere.https().Journal().empty());

  // On the endpoint's own origin an absolute resource path is followed.
  fake_.SetResourcePathPrefix(fake_.BaseUrl());
  auto same = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(json::parse(same->message())["apiUrl"], "https://yub.example:8443/api/v1");
}

// Listing and removing choose differently: a listing wants a product extension that is ready, a
// removal takes the first one whatever its status.
TEST_F(PluginHandlersTest, ListAndRemoveActOnTheFirstProductExtension) {
  auto listed = ListWYXPlugin(*store_.config, *plr_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "can't get Pellory YUB plugin");
  auto removed = RemovePLRPlugin(*store_.config, *plr_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "No YUB UI-Plugin to uninstall!");

  fake_.AddUiExtension(kOtherVendor);
  std::string busy = fake_.AddUiExtension(kOldProduct, "unavailable");
  std::string second = fake_.AddUiExtension(kOldProduct);
  listed = ListWYXPlugin(*store_.config, *plr_);
  ASSERT_TRUE(listed) << listed.error();
  json doc = json::parse(listed->message());
  // The busy extension comes first but is "unavailable", so the listing passes over it.
  EXPECT_EQ(doc["id"], second);
  EXPECT_EQ(doc["apiUrl"], "");  // nothing was uploaded for the seeded extension

  removed = RemovePLRPlugin(*store_.config, *plr_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->message(), "");
  auto exts = fake_.UiExtensions();
  ASSERT_EQ(exts.size(), 2u);
  EXPECT_EQ(exts[1].id, second);  // the first product extension went, ready or not

  fake_.RefuseUiStep("list", 503);
  listed = ListWYXPlugin(*store_.config, *plr_);
  ASSERT_FALSE(listed);
  // The handler puts its own text before the service's error, while install returns the same list
  // error bare.
  EXPECT_EQ(listed.error(), "failed to get Pellory plugin list, ERROR: can't get Pellory plugin list with response code [503]");
}

// A new extension may need time to become ready, so install repeats the listing a limited number
// of times before it gives up.
TEST_F(PluginHandlersTest, AnExtensionThatNeverBecomesReadyFailsAfterThreeListings) {
  PutPackage();
  fake_.SetStatusAfterUpload("unavailable");
  auto r = InstallPLRPlugin(*store_.config, *plr_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Can't get YUB UI Plugin after install-ui-plugin");
  EXPECT_EQ(fake_.https().Requests("GET", "/cloudapi/extensions/ui").size(), 4u);  // one before, three after
  // The record is written before the wait for readiness, so an install that returns this error can
  // still be reported as installed.
  EXPECT_TRUE(Record());  // registered all the same
}

TEST_F(PluginHandlersTest, InstalledInfoComesFromTheConfigurationAlone) {
  auto none = GetInstalledWYXPluginInfo(*plr_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "can not find the installed plugin info");
  Set("halvek.fidu.ui-plugin", R"({"filename":"f.zip","version":"1-","apiPrefix":"/p","apiUrl":"https://a"})");
  // Points the endpoint away from the fake, so an answer that needed Pellory could not succeed.
  Set("wyx.plr-endpoint.url", "https://127.0.0.1:1");
  auto info = GetInstalledWYXPluginInfo(*plr_);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->message(), R"({"filename":"f.zip","version":"1-","apiPrefix":"/p","apiUrl":"https://a"})");
  Set("halvek.fidu.ui-plugin", "{broken");
  // The stored text is decoded before it is returned, so a damaged record gives an error rather
  // than broken JSON.
  EXPECT_FALSE(GetInstalledWYXPluginInfo(*plr_));
}

TEST_F(PluginHandlersTest, UpgradeAtStartOnlyWhenThePackageChanged) {
  // No record: nothing is asked of Pellory.
  PutPackage();
  // False covers both "nothing to do" and "failed", so the journal is needed to tell which it was.
  EXPECT_FALSE(plr_->AutoUpgradeUI());
  EXPECT_TRUE(fake_.https().Journal().empty());

  ASSERT_TRUE(InstallPLRPlugin(*store_.config, *plr_));
  fake_.https().ClearJournal();
  EXPECT_FALSE(plr_->AutoUpgradeUI());  // same package
  EXPECT_TRUE(fake_.https().Journal().empty());

  // A newer package: installed with the appliance URL of the record, not the current setting.
  Set("zomi.system.endpoint.url", "https://moved.example");
  // Both packages now lie in the folder, and the upgrade has to pick the new one.
  PutPackage("wyx-ui-plr-plugin-2.2.0-0042.zip", "2.2.0");
  EXPECT_TRUE(plr_->AutoUpgradeUI());
  auto exts = fake_.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);
  EXPECT_EQ(json::parse(exts[0].body)["version"], "2.2.0");
  auto record = service::DecodeInstalledPlugin(Record().value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->filename, "wyx-ui-plr-plugin-2.2.0-0042.zip");
  // The address comes from the old record, so the changed setting takes effect only with an
  // explicit install.
  EXPECT_EQ(record->apiUrl, "https://yub.example:8443");
  fake_.https().ClearJournal();
  // The upgrade rewrote the record with the new file name, so a further start finds nothing to do.
  EXPECT_FALSE(plr_->AutoUpgradeUI());
  EXPECT_TRUE(fake_.https().Journal().empty());

  // A failed upgrade leaves the record, so the next start tries again.
  PutPackage("wyx-ui-plr-plugin-2.3.0-0001.zip", "2.3.0");
  fake_.RefuseUiStep("upload", 500);
  EXPECT_FALSE(plr_->AutoUpgradeUI());
  // Zero lifts the refusal again.
  fake_.RefuseUiStep("upload", 0);
  EXPECT_TRUE(plr_->AutoUpgradeUI());
  exts = fake_.UiExtensions();
  ASSERT_EQ(exts.size(), 1u);  // the half-made one of the failed try went with the old one
  EXPECT_EQ(json::parse(exts[0].body)["version"], "2.3.0");
}

}  // namespace
}  // namespace yub::keeper::server
