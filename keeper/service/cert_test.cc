/*
 * Runs the keystore service with a configuration store on a temporary folder and checks the file,
 * the saved keys and the folder listing after each kind of change. Keeper wires the services
 * together and can rebuild them on the same folder to imitate a restart. The tests cover
 * generation, import, failed changes, an absent keystore, bundle bytes with the database CA, and a
 * reader racing with imports. Comparing the whole listing catches build folders that were not
 * removed.
 */
#include "keeper/service/cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "keeper/service/aes.h"
#include "keeper/service/base64.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "testing/keystores.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::service {
namespace {

using testsupport::ReadFile;

// A registry with the configuration store and the keystore service on "<tmp>/conf".
struct Keeper {
  // The conf folder has to exist before Build, since the services are set up on it.
  Keeper() {
    ::mkdir((dir / "conf").c_str(), 0755);
    Build();
  }
  // A fresh store and service on the same folder, as after a restart.
  void Build() {
    // The old services are destroyed before new ones use the folder, so nothing in memory carries
    // over. config and cert point at destroyed objects until they are assigned again below.
    services.clear();
    auto aes = std::make_unique<AESServiceObject>(&services, 0, false);
    (void)aes->Init();
    services["AES"] = std::move(aes);
    services["DB"] = std::make_unique<DBServiceObject>(&services);
    services["SYSTEM"] = std::make_unique<SystemServiceObject>(&services, dir.path(), 443);
    auto c = std::make_unique<ConfigServiceObject>(&services, conf(), dir / "log", "");
    // The raw pointers keep the concrete types at hand; the map owns the objects.
    config = c.get();
    services["CONFIG"] = std::move(c);
    auto k = std::make_unique<CertificateServiceObject>(&services, conf());
    cert = k.get();
    services["CERT"] = std::move(k);
    // CONFIG comes first because CERT looks it up in the registry and binds to it.
    EXPECT_TRUE(config->Init());
    EXPECT_TRUE(cert->Init());
  }
  std::string conf() const { return dir / "conf"; }
  std::string keystore() const { return dir / "conf/zomi-keystore.p12"; }
  // Names in the conf folder: no build folder or temporary file may stay behind.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(conf()))
      names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Key(const char* k) { return config->GetConfigValue(k); }

  // Declared before services and therefore destroyed after them, so the folder outlives the
  // objects that work in it.
  testsupport::TempDir dir;
  WYXServicesMap services;
  ConfigServiceObject* config = nullptr;
  CertificateServiceObject* cert = nullptr;
};

// What a finished or cleanly failed change leaves in the conf folder, in the sorted order of
// Files(). Vector equality makes a single extra name fail the check.
const std::vector<std::string> kSettled = {"halvek-zomi.conf", "halvek-zomi.conf.bak",
                                           "zomi-keystore.p12"};

TEST(CertService, GenerateStoresKeystoreAndKeysTogether) {
  Keeper k;
  auto json = k.cert->CreateSelfSignedCert("yub.example.test", "Gen3rate!pw");
  ASSERT_TRUE(json) << json.error();
  auto doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["alias"], "yub.example.test");
  EXPECT_EQ(doc["password"], "Gen3rate!pw");
  EXPECT_EQ(doc["path"], k.keystore());
  ASSERT_EQ(doc["cert_list"].size(), 1u);
  EXPECT_EQ(doc["cert_list"][0]["common"], "yub.example.test");
  EXPECT_EQ(k.Files(), kSettled);
  struct stat st{};
  ASSERT_EQ(::stat(k.keystore().c_str(), &st), 0);
  // The mask drops the file type bits. 0600 shows that the keystore is readable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The keys survive a restart; the password is enciphered in the file.
  std::string file = ReadFile(k.conf() + "/halvek-zomi.conf");
  EXPECT_NE(file.find("server.ssl.key-store-password = ENC:"), std::string::npos) << file;
  EXPECT_EQ(file.find("Gen3rate!pw"), std::string::npos);
  // Everything below is read by new objects, so it can only come from the files on disk.
  k.Build();
  EXPECT_EQ(k.config->GetCertPassword(), "Gen3rate!pw");
  EXPECT_EQ(k.Key("server.ssl.key-alias"), "yub.example.test");
  EXPECT_EQ(k.Key("server.ssl.enabled"), "true");
  EXPECT_EQ(k.Key("server.ssl.key-store-type"), "PKCS12");
  EXPECT_EQ(k.Key("server.ssl.key-store"), k.keystore());
  auto shown = k.cert->GetBriefCertInfo();
  ASSERT_TRUE(shown) << shown.error();
  // The summary given at creation already named the final path, so the one loaded later from that
  // path is the same text.
  EXPECT_EQ(*shown, *json);
  auto valid = k.cert->ValidateCert();
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->alias, "yub.example.test");
}

TEST(CertService, ImportTakesOverKeystoresAndAliases) {
  Keeper k;
  testsupport::TempDir fx;
  testsupport::Keystores ks(fx.path());
  struct Case {
    std::string file, password, alias;
    std::string want_alias;
    size_t certs;
  };
  // All cases import into one Keeper, so each also replaces the keystore and keys of the case
  // before. They cover an alias taken from the file, one supplied because the file has none, one
  // that overrides the file's, and a chain of three certificates.
  for (const Case& c : std::vector<Case>{
           {ks.modern, "M0dern!pw", "", "leaf", 1},
           {ks.legacy, "Leg4cy!pw", "", "leaf", 1},
           {ks.chain, "Ch4in!pw", "", "leaf", 3},
           {ks.nameless, "N0name!pw", "given", "given", 1},
           {ks.modern, "M0dern!pw", "other", "other", 1},
       }) {
    std::string bytes = ReadFile(c.file);
    auto json = k.cert->ImportCert(bytes, Base64Encode(c.password), c.alias);
    ASSERT_TRUE(json) << c.file << ": " << json.error();
    auto doc = nlohmann::json::parse(*json);
    EXPECT_EQ(doc["alias"], c.want_alias) << c.file;
    EXPECT_EQ(doc["path"], k.keystore());
    EXPECT_EQ(doc["cert_list"].size(), c.certs) << c.file;
    // The upload is moved into place, not encoded anew, so the bytes must match exactly.
    EXPECT_EQ(ReadFile(k.keystore()), bytes) << c.file;
    EXPECT_EQ(k.config->GetCertPassword(), c.password);
    EXPECT_EQ(k.Key("server.ssl.key-alias"), c.want_alias);
    EXPECT_EQ(k.Files(), kSettled) << c.file;
  }
  // The friendly name stays in the summary even when another alias is recorded.
  auto shown = nlohmann::json::parse(*k.cert->GetBriefCertInfo());
  EXPECT_EQ(shown["cert_list"][0]["friendlyname"], "leaf");
  // The last import recorded "other", yet "leaf" appears: GetBriefCertInfo reloads the file and
  // does not consult server.ssl.key-alias.
  EXPECT_EQ(shown["alias"], "leaf");
}

TEST(CertService, FailedChangesLeaveKeystoreAndKeysAsTheyWere) {
  Keeper k;
  testsupport::TempDir fx;
  testsupport::Keystores ks(fx.path());
  ASSERT_TRUE(k.cert->CreateSelfSignedCert("before.test", "B3fore!pw"));
  // Taken after one good change, so every failing case has a working keystore, password and alias
  // to preserve.
  const std::string old_keystore = ReadFile(k.keystore());
  const std::string old_conf = ReadFile(k.conf() + "/halvek-zomi.conf");
  struct Case {
    std::string name;
    std::function<Result<std::string>()> run;
    std::string error_prefix;
  };
  // The first four cases fail before Commit, at loading, decoding or finding an alias. The last
  // two yield a good keystore and fail on the alias inside Commit: "a\nb" is passed in, while "x =
  // y" is the host, which a generated keystore uses as its alias.
  for (const Case& c : std::vector<Case>{
           {"wrong password",
            [&] { return k.cert->ImportCert(ReadFile(ks.modern), Base64Encode("nope"), ""); },
            "load certificate from file, ERROR: decode PEM, ERROR: pkcs12: decryption password "
            "incorrect"},
           {"password not base64",
            [&] { return k.cert->ImportCert(ReadFile(ks.modern), "not base64!", ""); },
            "decode certificate password, ERROR: illegal base64 data at input byte "},
           {"no alias", [&] { return k.cert->ImportCert(ReadFile(ks.nameless), Base64Encode("N0name!pw"), ""); },
            "Can't find the alias from the certificate!"},
           {"not a keystore", [&] { return k.cert->ImportCert("junk", Base64Encode("x"), "a"); },
            "load certificate from file, ERROR: decode PEM, ERROR: pkcs12: "},
           // the properties file refuses a line break in a plain value: the save fails
           {"import save fails",
            [&] { return k.cert->ImportCert(ReadFile(ks.modern), Base64Encode("M0dern!pw"), "a\nb"); },
            "save certificate related configurations into file system, ERROR: refuse to save "
            "value of server.ssl.key-alias"},
           {"generate save fails", [&] { return k.cert->CreateSelfSignedCert("x = y", "pw"); },
            "save certificate related configurations into file system, ERROR: refuse to save "
            "value of server.ssl.key-alias"},
       }) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    // Only the start is compared, since some messages go on with a byte position or a detail of
    // the parser.
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(ReadFile(k.keystore()), old_keystore) << c.name;
    EXPECT_EQ(ReadFile(k.conf() + "/halvek-zomi.conf"), old_conf) << c.name;
    // Asks the live store as well as the file, so a value changed in memory but not saved would
    // show up.
    EXPECT_EQ(k.config->GetCertPassword(), "B3fore!pw") << c.name;
    EXPECT_EQ(k.Key("server.ssl.key-alias"), "before.test") << c.name;
    EXPECT_EQ(k.Files(), kSettled) << c.name;
    // The old password must still open the old file, which the separate checks above do not prove
    // by themselves.
    EXPECT_TRUE(k.cert->ValidateCert()) << c.name;
  }
}

TEST(CertService, NoKeystoreYet) {
  Keeper k;
  // Both loading methods share this cause and put their own prefix before it; GetRawCert reads the
  // file by another route and words its error differently.
  std::string missing = "read file, ERROR: open " + k.keystore() + ": no such file or directory";
  auto shown = k.cert->GetBriefCertInfo();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "load certificate, ERROR: " + missing);
  auto valid = k.cert->ValidateCert();
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(), "load certificate, ERROR: " + missing);
  auto raw = k.cert->GetRawCert();
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "read certificate file " + k.keystore() + ", ERROR: open " +
                             k.keystore() + ": no such file or directory");
}

TEST(CertService, DatabaseCAAndBundleBytes) {
  Keeper k;
  auto path = k.cert->ImportDBCert("any bytes, not checked");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, k.conf() + "/zomi-access-database-cert");
  EXPECT_EQ(ReadFile(*path), "any bytes, not checked");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int commits = 0, rollbacks = 0;
  auto rollback = [&] { ++rollbacks; };
  // The comma expression counts the call and then answers success. The bytes are no real keystore,
  // which works because StoreCertificate does not parse them and GetRawCert does not either.
  ASSERT_TRUE(k.cert->StoreCertificate("bundle keystore", [&] { return ++commits, Status{}; }, rollback));
  EXPECT_EQ(*k.cert->GetRawCert(), "bundle keystore");
  EXPECT_EQ(k.Key("server.ssl.key-alias"), "");  // the bundle brings its own keys
  // A failed commit leaves the keystore in place and nothing behind.
  auto failed = k.cert->StoreCertificate("other", [] { return Status(Fail("no save")); }, rollback);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no save");
  EXPECT_EQ(*k.cert->GetRawCert(), "bundle keystore");
  EXPECT_EQ(commits, 1);
  // rollback belongs to a failed rename after a good commit; a commit that fails itself must not
  // trigger it.
  EXPECT_EQ(rollbacks, 0);
  // This folder also holds the CA file, so kSettled does not fit and only the build folder prefix
  // is ruled out.
  for (const auto& e : std::filesystem::directory_iterator(k.conf()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".keystore-")) << e.path();
}

TEST(CertService, ReadersNeverSeeAKeystoreWithAnotherPassword) {
  Keeper k;
  testsupport::TempDir fx;
  testsupport::Keystores ks(fx.path());
  const std::string modern = ReadFile(ks.modern), legacy = ReadFile(ks.legacy);
  // A keystore must be in place before the reader starts, or its first reads would count as
  // failures.
  ASSERT_TRUE(k.cert->ImportCert(modern, Base64Encode("M0dern!pw"), ""));
  std::atomic<bool> done{false};
  // Shared by both threads, hence atomic. A failure is counted in the reader and judged after the
  // join.
  std::atomic<int> failures{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      if (!k.cert->ValidateCert()) ++failures;
      ++reads;
    }
  });
  // The writes start once the reader runs, however late its thread was scheduled.
  bool reading = testsupport::Eventually([&] { return reads > 0; }, std::chrono::seconds(60));
  EXPECT_TRUE(reading) << "the reader never ran";
  // Even rounds import legacy and odd rounds modern, starting from modern, so each of the 20
  // imports changes file and password together. A reader that paired one with the other's password
  // would fail to load. If the reader never ran, the loop is skipped and the thread is still
  // joined.
  for (int i = 0; reading && i < 20; ++i) {
    bool odd = i % 2 == 1;
    ASSERT_TRUE(k.cert->ImportCert(odd ? modern : legacy,
                                   Base64Encode(odd ? "M0dern!pw" : "Leg4cy!pw"), ""));
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace yub::keeper::service
