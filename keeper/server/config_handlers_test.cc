/*
 * Runs the handlers against real configuration and keystore services, each set working in a
 * temporary directory of its own. The bundle tests export from one appliance and import into
 * another or the same one, then compare the settings in memory, the properties file and the
 * keystore file. Refused imports are made by changing one part of a good bundle, or by building
 * one by hand with CCProcesser. The last two tests cover the item codes and the records that Show
 * returns.
 */
#include "keeper/server/config_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "keeper/service/aes.h"
#include "keeper/service/cert.h"
#include "keeper/service/config.h"
#include "keeper/service/config_bundle.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "messages/messages.pb.h"
#include "testing/process.h"
#include "testing/keystores.h"
#include "testing/temp_dir.h"

namespace yub::keeper::server {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One appliance: configuration store and keystore service on "<tmp>/conf".
struct Appliance {
  // The services find each other through the shared map, so all of them are registered before the
  // configuration and certificate services are initialised. The raw pointers are taken before
  // ownership moves into the map and stay valid as long as the entries do.
  Appliance() {
    ::mkdir((dir / "conf").c_str(), 0755);
    ::mkdir((dir / "log").c_str(), 0755);
    auto aes = std::make_unique<service::AESServiceObject>(&services, 0, false);
    (void)aes->Init();
    services["AES"] = std::move(aes);
    services["DB"] = std::make_unique<service::DBServiceObject>(&services);
    services["SYSTEM"] = std::make_unique<service::SystemServiceObject>(&services, dir.path(), 443);
    auto c = std::make_unique<service::ConfigServiceObject>(&services, conf(), dir / "log", "");
    config = c.get();
    services["CONFIG"] = std::move(c);
    auto k = std::make_unique<service::CertificateServiceObject>(&services, conf());
    cert = k.get();
    services["CERT"] = std::move(k);
    EXPECT_TRUE(config->Init());
    EXPECT_TRUE(cert->Init());
  }
  std::string conf() const { return dir / "conf"; }
  std::string keystore() const { return dir / "conf/zomi-keystore.p12"; }
  std::string conf_file() const { return dir / "conf/halvek-zomi.conf"; }

  // Returns an empty string after recording a failure, so the calling test goes on without reading
  // a result that is not there.
  std::string Export(const std::string& password) {
    messages::ExportRequest req;
    req.set_password(password);
    auto rep = server::Export(*config, *cert, req);
    EXPECT_TRUE(rep) << rep.error();
    return rep ? rep->body() : "";
  }
  // Hands the result back unchecked, since some tests expect a refusal and compare its text.
  service::Result<messages::OperateReply> Import(const std::string& body, const std::string& password) {
    messages::UploadRequest req;
    req.set_body(body);
    req.set_password(password);
    return server::Import(*config, *cert, req);
  }

  // Declared first and so destroyed last: the services are gone before their directory is.
  testsupport::TempDir dir;
  service::WYXServicesMap services;
  service::ConfigServiceObject* config = nullptr;
  service::CertificateServiceObject* cert = nullptr;
};

TEST(ConfigBundleHandlers, ExportImportMovesEverythingToAnotherAppliance) {
  Appliance a, b;
  // The brackets and the ampersand are characters that some JSON writers escape, so this value
  // also checks that text comes through the bundle unchanged.
  ASSERT_TRUE(a.config->SetConfigValue("wendle.datasource.password", "db <secret> & more"));
  ASSERT_TRUE(a.config->SetConfigValue("wyx.shared", "from a"));
  // A keystore that opens with the password the configuration holds, as an import requires.
  testsupport::TempDir made;
  testsupport::Keystores ks(made.path());
  // Import opens the keystore with the password from the merged settings. The password therefore
  // has to travel in the bundle together with the keystore it belongs to.
  ASSERT_TRUE(a.config->SetConfigValue("server.ssl.key-store-password", "M0dern!pw"));
  ASSERT_TRUE(a.config->Save());
  WriteFile(a.keystore(), ReadFile(ks.modern));
  ASSERT_TRUE(b.config->SetConfigValue("wyx.shared", "from b"));
  ASSERT_TRUE(b.config->SetConfigValue("wyx.only-b", "kept"));

  const std::string body = a.Export("S3cret");
  auto doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["PasswordDigest"], service::MD5Base64("S3cret"));
  // There is one encrypted entry per setting: the names stay readable in the bundle and only the
  // values are hidden, as the next check shows for one of them.
  EXPECT_EQ(doc["CipherConfig"].size(), a.config->GetAllConfig().size());
  EXPECT_EQ(body.find("db <secret>"), std::string::npos);

  auto rep = b.Import(body, "S3cret");
  ASSERT_TRUE(rep) << rep.error();
  EXPECT_EQ(rep->code(), 200);
  EXPECT_EQ(rep->message(), "Import Successfully");
  auto all_a = a.config->GetAllConfig(), all_b = b.config->GetAllConfig();
  for (const auto& [k, v] : all_a) EXPECT_EQ(all_b[k], v) << k;
  // Import merges instead of replacing, so a setting that only b had is still there.
  EXPECT_EQ(all_b["wyx.only-b"], "kept");
  // The master key moves along with the settings; without it b could not read the saved values
  // after a restart.
  EXPECT_EQ(b.config->GetMasterKey(), a.config->GetMasterKey());
  EXPECT_EQ(ReadFile(b.keystore()), ReadFile(a.keystore()));

  // The saved file holds the same: a restart of b reads a's values with a's master key.
  Appliance restarted;
  // The service made by the Appliance has already loaded its own settings, so the file is
  // overwritten and a second service created over the same directory. Only its Init reads what b
  // saved.
  WriteFile(restarted.conf_file(), ReadFile(b.conf_file()));
  service::WYXServicesMap& s = restarted.services;
  auto c = std::make_unique<service::ConfigServiceObject>(&s, restarted.conf(), restarted.dir / "log", "");
  ASSERT_TRUE(c->Init());
  EXPECT_EQ(c->GetConfigValue("wendle.datasource.password"), "db <secret> & more");
  EXPECT_EQ(c->GetMasterKey(), a.config->GetMasterKey());
}

TEST(ConfigBundleHandlers, EmptyPasswordAndSameApplianceRoundTrip) {
  Appliance a;
  testsupport::TempDir made;
  // This keystore opens with an empty password, and the test sets no
  // server.ssl.key-store-password. The temporary Keystores object lives until the end of the
  // statement, long enough for the file to be read.
  WriteFile(a.keystore(), ReadFile(testsupport::Keystores(made.path()).empty_password));
  auto before = a.config->GetAllConfig();
  // Importing an appliance's own export merges each value over itself, so the settings must come
  // out equal.
  auto rep = a.Import(a.Export(""), "");
  ASSERT_TRUE(rep) << rep.error();
  EXPECT_EQ(a.config->GetAllConfig(), before);
}

TEST(ConfigBundleHandlers, ExportNeedsAKeystore) {
  Appliance a;
  messages::ExportRequest req;
  auto missing = server::Export(*a.config, *a.cert, req);
  ASSERT_FALSE(missing);
  // Only the start of the text is compared, because the rest goes on with the path of the
  // temporary directory.
  EXPECT_TRUE(missing.error().starts_with("load certificate, ERROR: get certificate content, ERROR: read certificate file "))
      << missing.error();
  WriteFile(a.keystore(), "");
  auto empty = server::Export(*a.config, *a.cert, req);
  ASSERT_FALSE(empty);
  // An empty file can be read, so loading succeeds and the digest step refuses it. The phrase
  // appears twice because the handler puts its own prefix before an error that already starts with
  // the same words.
  EXPECT_EQ(empty.error(), "generate certificate digest, ERROR: generate certificate digest, ERROR: certificate is empty");
}

// Every refused import leaves memory, the properties file and the keystore as they were.
TEST(ConfigBundleHandlers, RefusedImportsChangeNothing) {
  Appliance a, b;
  // This text is no real keystore and would not open. That does not matter here, since each case
  // is refused before Import tries to open one.
  WriteFile(a.keystore(), "keystore of a");
  WriteFile(b.keystore(), "keystore of b");
  ASSERT_TRUE(a.config->SetConfigValue("wyx.value", "abcdefgh"));
  const std::string body = a.Export("right");
  auto doc = nlohmann::ordered_json::parse(body);
  // Each call changes a fresh copy of the exported document, so every case differs from the good
  // bundle in one place only.
  auto with = [&](auto change) {
    auto d = doc;
    change(d);
    return d.dump();
  };
  std::string changed_value = with([](auto& d) {
    std::string v = d["CipherConfig"]["wyx.value"];
    // Picks a letter sure to differ from the present one: a leading A becomes B, anything else
    // becomes A. The length stays the same, and the digest check has to notice the change.
    v[0] = v[0] == 'A' ? 'B' : 'A';
    d["CipherConfig"]["wyx.value"] = v;
  });
  // A value the properties file cannot carry fails at the save, after every check passed.
  service::CCProcesser p;
  // Put together by hand in the order Export uses, so password and digests all match and only the
  // line break in the value is left to object to.
  p.PlainConfig = service::ConfigProperties{{"wyx.bad", "two\nlines"}};
  p.GenAESService("right");
  p.GenPasswordDigest("right");
  ASSERT_TRUE(p.EncryptConfig());
  ASSERT_TRUE(p.Bundle.GenConfigDigest());
  // Any text that decodes will do, because the line break is refused before the keystore is
  // opened.
  p.Bundle.Certificate = "a3M=";
  ASSERT_TRUE(p.Bundle.GenCertDigest());

  struct Case {
    // The error is the full expected text with its prefixes, which also pins down the step that
    // refused the import. The truncated body, for example, must fail in unmarshalling, before the
    // password is looked at.
    std::string body, password, error;
  } cases[] = {
      {body, "wrong", "check secret of external configurations file, ERROR: the secret does not match the one the file was exported with"},
      {changed_value, "right", "check digest of certificate of configurations, ERROR: the configuration has been changed"},
      {with([](auto& d) { d["Certificate"] = "a2V5"; }), "right",
       "check digest of certificate of configurations, ERROR: the certificate has been changed"},
      {with([](auto& d) { d.erase("CertDigest"); }), "right",
       "check digest of certificate of configurations, ERROR: configuration digest or certificate digest is empty string"},
      {with([](auto& d) { d["CipherConfig"] = nullptr; }), "right",
       "check digest of certificate of configurations, ERROR: generate configuration digest, ERROR: configuration is nil"},
      {body.substr(0, body.size() - 7), "right", "unmarshal content of external file, ERROR: unexpected end of JSON input"},
      {p.Bundle.Marshal(), "right",
       "store configuration and certificate into file system, ERROR: store configuration into file system, ERROR: "
       "refuse to save value of wyx.bad: a value must not contain a line break"},
  };
  // Taken once, before the first case, and compared after each, so whatever a refused import
  // leaves behind shows up at that case.
  const auto memory = b.config->GetAllConfig();
  const std::string file = ReadFile(b.conf_file()), keystore = ReadFile(b.keystore());
  for (const auto& c : cases) {
    auto rep = b.Import(c.body, c.password);
    ASSERT_FALSE(rep) << c.error;
    EXPECT_EQ(rep.error(), c.error);
    EXPECT_EQ(b.config->GetAllConfig(), memory) << c.error;
    EXPECT_EQ(ReadFile(b.conf_file()), file) << c.error;
    EXPECT_EQ(ReadFile(b.keystore()), keystore) << c.error;
  }
}

TEST(ValidateHandler, CodesByItem) {
  // Both failed items are marked required, yet they get different codes, 207 and 503. The flag is
  // passed on to the response but does not decide the code.
  std::vector<service::Item> items = {{"YUB Endpoint", true, true, ""},
                                      {"ECS S3 Service", true, false, "down"},
                                      {"ECS Admin Service", true, false, "refused"}};
  auto rep = ToValidateResponse(items);
  ASSERT_EQ(rep.items_size(), 3);
  int codes[] = {200, 207, 503};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rep.items(i).code(), codes[i]);
    EXPECT_EQ(rep.items(i).name(), items[i].name);
    EXPECT_TRUE(rep.items(i).required());
    EXPECT_EQ(rep.items(i).detail(), items[i].detail);
  }
}

TEST(ShowHandler, OneRecordPerEndpointType) {
  Appliance a;
  ASSERT_TRUE(a.config->SetConfigValue("zomi.system.endpoint.url", "https://yub"));
  ASSERT_TRUE(a.config->SetConfigValue("zomi.system.endpoint.region", "r1"));
  ASSERT_TRUE(a.config->SetConfigValue("wyx.plr-endpoint.api-token", "tok"));
  ASSERT_TRUE(a.config->SetConfigValue("wyx.client.ecs.admin.password", "pw"));
  auto rep = Show(*a.config);
  ASSERT_EQ(rep.endpoints_size(), 10);
  for (int t = 0; t < 10; ++t) {
    const auto& e = rep.endpoints(t);
    // The records come in the order of their type numbers, so the index can stand for the type.
    // Region is filled for type 0 only and token for type 2 only.
    EXPECT_EQ(e.type(), t);
    EXPECT_EQ(e.region(), t == 0 ? "r1" : "");
    EXPECT_EQ(e.token(), t == 2 ? "tok" : "");
  }
  EXPECT_EQ(rep.endpoints(0).url(), "https://yub");
  // The password set under wyx.client.ecs.admin belongs to type 7 and has to land in that record.
  EXPECT_EQ(rep.endpoints(7).password(), "pw");
  ASSERT_EQ(rep.platforms_size(), 3);  // the three built-in ones, all off
  for (const auto& p : rep.platforms()) EXPECT_EQ(p.code(), 201) << p.name();
  EXPECT_EQ(rep.ruvo_size(), 0);
  EXPECT_EQ(rep.amazon().secretkey(), "");

  ASSERT_TRUE(a.config->SetConfigValue("wyx.client.amazon.secret-key", "sk"));
  ASSERT_TRUE(a.config->SetConfigValue("wyx.ruvo-services", "acme"));
  ASSERT_TRUE(a.config->SetConfigValue("wyx.platform.acme.admin.endpoint", "https://acme"));
  // Show reads the settings anew on each call, so the values just set appear without a Save.
  rep = Show(*a.config);
  EXPECT_EQ(rep.amazon().secretkey(), "sk");
  // One service name gives two records, Admin and S3, although only the admin endpoint was set.
  ASSERT_EQ(rep.ruvo_size(), 2);
  EXPECT_EQ(rep.ruvo(0).kind(), "Admin");
  EXPECT_EQ(rep.ruvo(0).code(), 200);
  EXPECT_EQ(rep.ruvo(1).kind(), "S3");
}

}  // namespace
}  // namespace yub::keeper::server
