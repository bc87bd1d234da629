/*
 * Runs the configuration store on a temporary directory with real AES and SYSTEM services and a
 * fake database. The tests follow a configuration through first start, changes, save and restart,
 * then through upgrades from older file versions, size limits, refused values and failed loads. A
 * restart is imitated by building a second ConfigServiceObject on the same directory and service
 * map, so what it sees comes from the saved file and not from the first object's memory.
 */
#include "keeper/service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/gojson/go_json.h"
#include "keeper/service/aes.h"
#include "keeper/service/config_bundle.h"
#include "keeper/service/base64.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::service {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A fake database: answers the rows it was given, or an error.
class FakeDB : public DBServiceObject {
 public:
  using DBServiceObject::DBServiceObject;
  Status LoadFromDB(const EndpointConfig& endpoint, ConfigProperties& map,
                    const std::string& version) override {
    // Each call is noted as "url|username|password|version", so a test can check both that the
    // database was asked and with which decrypted values.
    calls.push_back(endpoint.url + "|" + endpoint.username + "|" + endpoint.password + "|" +
                    version);
    // Rows overwrite entries of the same name and leave the others in place, like the merge of the
    // real LoadFromDB.
    for (const auto& [k, v] : rows) map[k] = v;
    return {};
  }
  ConfigProperties rows;
  std::vector<std::string> calls;
};

// A registry with the entries the store binds, on a temporary "<Path>/conf".
struct Store {
  // Builds the services but does not call Init on the configuration, so a test can first write a
  // file or remove a service.
  explicit Store(std::string db_default_key = "") {
    ::mkdir((dir / "conf").c_str(), 0755);
    auto aes_obj = std::make_unique<AESServiceObject>(&services, 0, false);
    (void)aes_obj->Init();
    // The raw pointer is taken before ownership moves into the map. It stays valid only while that
    // map entry exists.
    aes = aes_obj.get();
    services["AES"] = std::move(aes_obj);
    auto db_obj = std::make_unique<FakeDB>(&services);
    db = db_obj.get();
    services["DB"] = std::move(db_obj);
    services["SYSTEM"] = std::make_unique<SystemServiceObject>(&services, dir.path(), 443);
    auto c = std::make_unique<ConfigServiceObject>(&services, dir / "conf", dir / "log",
                                                   std::move(db_default_key));
    config = c.get();
    services["CONFIG"] = std::move(c);
  }
  std::string File() const { return dir / "conf/halvek-zomi.conf"; }
  std::string Backup() const { return dir / "conf/halvek-zomi.conf.bak"; }

  // Declared first, so it is ready before the constructor body uses it and is destroyed after the
  // services that work in it.
  testsupport::TempDir dir;
  WYXServicesMap services;
  AESServiceObject* aes;
  FakeDB* db;
  ConfigServiceObject* config;
};

TEST(ConfigStore, FirstStartCreatesTheFileAndRewritesItInSections) {
  Store s;
  ASSERT_TRUE(s.config->Init());
  auto all = s.config->GetAllConfig();
  // Version, origin version, master key, database key and token are the five entries made when no
  // file exists.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all["zomi.system.version"], "8");
  EXPECT_EQ(all["zomi.system.version.from"], "8");
  EXPECT_EQ(all["zomi.system.info"].size(), 16u);
  EXPECT_EQ(all["wyx.db.crypto.master-key"].size(), 32u);
  EXPECT_EQ(all["zomi.system.token"].size(), 36u);
  // The entry "zomi.system.info" holds the master key itself, 16 characters for AES-128, and Init
  // hands it to the AES service.
  EXPECT_EQ(s.aes->GetMasterKey(), all["zomi.system.info"]);
  std::string file = ReadFile(s.File());
  EXPECT_NE(file.find("\n[System]\nzomi.system.version = 8\nzomi.system.info = B64:"),
            std::string::npos);
  EXPECT_NE(file.find("zomi.system.token = " + all["zomi.system.token"] + "\n"),
            std::string::npos);
  // The backup holds the five-line file of the first start.
  std::string first = ReadFile(s.Backup());
  // First start writes twice: a plain file of five lines, then the form with sections. The second
  // write moves the first into the backup.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5);
  EXPECT_NE(first.find("wyx.db.crypto.master-key = " + all["wyx.db.crypto.master-key"] + "\n"),
            std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(s.File().c_str(), &st), 0);
  // The file holds the master key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigStore, OperationsOnTheMapAndSaveSurviveARestart) {
  Store s;
  ASSERT_TRUE(s.config->Init());
  // GetConfigValue gives "" for a missing key as well as for an empty one; only the WithCheck form
  // tells them apart, as the next lines show.
  EXPECT_EQ(s.config->GetConfigValue("yub.host"), "");
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("yub.host"));
  ASSERT_TRUE(s.config->SetConfigValue("yub.host", ""));
  EXPECT_EQ(s.config->GetConfigValueWithCheck("yub.host"), std::optional<std::string>(""));
  // Contains " = " inside the value, so reading it back intact proves that the line is split at
  // the first separator only.
  ASSERT_TRUE(s.config->SetConfigValue("wyx.plr-endpoint.password", "p@ss = word"));
  ASSERT_TRUE(s.config->SetCertPassword("keystore-secret"));
  ASSERT_TRUE(s.config->SetConfigValue("gone", "x"));
  ASSERT_TRUE(s.config->DelConfigValue("gone"));
  auto missing = s.config->DelConfigValue("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Key does not exist!");
  ASSERT_TRUE(s.config->SetConfigValue("unsaved", "1"));
  ASSERT_TRUE(s.config->DelConfigValue("unsaved"));
  ASSERT_TRUE(s.config->Save());
  // Set after Save, so it exists only in memory and must be gone after the restart below.
  ASSERT_TRUE(s.config->SetConfigValue("lost", "not saved"));

  std::string file = ReadFile(s.File());
  EXPECT_EQ(file.find("p@ss"), std::string::npos);
  EXPECT_EQ(file.find("keystore-secret"), std::string::npos);
  EXPECT_NE(file.find("wyx.plr-endpoint.password = ENC:"), std::string::npos);

  // Loads with the same AES service and directory, so the enciphered password and the empty value
  // must survive the file form.
  ConfigServiceObject again(&s.services, s.dir / "conf", s.dir / "log", "");
  ASSERT_TRUE(again.Init());
  EXPECT_EQ(again.GetConfigValue("wyx.plr-endpoint.password"), "p@ss = word");
  EXPECT_EQ(again.GetCertPassword(), "keystore-secret");
  EXPECT_EQ(again.GetConfigValueWithCheck("yub.host"), std::optional<std::string>(""));
  EXPECT_FALSE(again.GetConfigValueWithCheck("lost"));
  EXPECT_EQ(again.GetVersions(), std::make_pair(std::string("8"), std::string("8")));
  EXPECT_EQ(again.GetConfigPath(), s.dir / "conf");
}

// 'yub args show' and 'yub config export' carry the whole configuration in one message: no
// acknowledged change may take it past what they carry.
TEST(ConfigStore, TheConfigurationStaysWithinWhatItsMessagesCarry) {
  // The measure is the larger of the two forms as they are really built.
  for (char c : {'v', '<'}) {  // base64 makes the export larger; "\u003c" makes the listing larger
    // With 'v', 1000 bytes stay 1000 under AES-CFB and become 1336 in base64, so the export is
    // larger. With '<', each byte becomes six characters in the listing, 6000 in all, which
    // outweighs it. The control character in the second key checks that names are measured with
    // their escapes too.
    ConfigProperties map = {{"k1", std::string(1000, c)}, {"k\x01", std::string(10, c)}};
    CCProcesser p;
    p.PlainConfig = map;
    p.GenAESService("pw");
    ASSERT_TRUE(p.EncryptConfig());
    EXPECT_EQ(ConfigMessageBytes(map),
              std::max(gojson::Object(map).size(), gojson::Object(*p.Bundle.CipherConfig).size()));
  }

  Store s;
  ASSERT_TRUE(s.config->Init());
  // Short enough for one line of the file, yet 82668 characters in base64, so about 38 such values
  // fill the limit of 3145728.
  const std::string value(62000, 'v');
  const std::string limit = "more than the limit of 3145728 bytes";
  int accepted = 0;
  for (int i = 0; i < 80; ++i) {
    auto set = s.config->SetConfigValue("big." + std::to_string(i), value);
    if (!set) {
      EXPECT_TRUE(set.error().starts_with("refuse to save the configuration: it would take ")) << set.error();
      EXPECT_TRUE(set.error().ends_with(limit)) << set.error();
      break;
    }
    ++accepted;
  }
  ASSERT_TRUE(s.config->Save());
  EXPECT_GT(accepted, 30);
  EXPECT_LT(accepted, 80);
  EXPECT_LE(ConfigMessageBytes(s.config->GetAllConfig()), kMaxConfigMessageBytes);
  // Keys are numbered from 0, so the count of accepted values is also the number of the refused
  // one.
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("big." + std::to_string(accepted)));
  // Several entries together go in whole or not at all.
  auto both = s.config->SetConfigValues({{"small", "x"}, {"big.more", value}});
  // The small entry would fit by itself, but the call is refused as a unit and must leave no trace
  // of it.
  ASSERT_FALSE(both);
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("small"));
  // Smaller values and deletions are always taken.
  ASSERT_TRUE(s.config->SetConfigValue("big.0", "short"));
  ASSERT_TRUE(s.config->DelConfigValue("big.1"));
  ASSERT_TRUE(s.config->Save());

  // A file written before the limit, past it, still loads and saves, and may only shrink.
  Store old;
  ASSERT_TRUE(old.config->Init());
  ConfigProperties past = old.config->GetAllConfig();
  for (int i = 0; i < 70; ++i) past["big." + std::to_string(i)] = value;
  // Writes through the file store directly and so bypasses the limit of the service. Seventy
  // values take over 5.7 million characters in base64, well past it.
  ASSERT_TRUE(FileSystemStore(old.File()).Save(past, *old.aes, ""));
  ConfigServiceObject again(&old.services, old.dir / "conf", old.dir / "log", "");
  ASSERT_TRUE(again.Init());
  EXPECT_EQ(again.GetConfigValue("big.69"), value);
  ASSERT_TRUE(again.Save());
  EXPECT_FALSE(again.SetConfigValue("big.70", value));
  // The map is still far over the limit after this deletion; it is accepted because it makes the
  // map smaller.
  ASSERT_TRUE(again.DelConfigValue("big.69"));
  ASSERT_TRUE(again.Save());
  ASSERT_TRUE(again.SetConfigValue("big.68", "short"));
  ASSERT_TRUE(again.Save());
}

TEST(ConfigStore, MissingServicesFailInit) {
  for (const char* missing : {"AES", "DB"}) {
    Store s;
    // Removed after construction, which shows that Init looks the services up and not the
    // constructor.
    s.services.erase(missing);
    auto r = s.config->Init();
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "Config Init Error");
  }
}


const std::string kMasterKey = "0123456789abcdef";

std::string FileOfVersion(const std::string& version, const std::string& extra = "") {
  // The master key stands here without the "B64:" mark that saved files carry. The loader takes
  // both forms, as the restart tests read the marked one.
  return "zomi.system.version = " + version + "\nzomi.system.info = " + Base64Encode(kMasterKey) +
         "\nzomi.system.token = tok\n" + extra;
}

TEST(ConfigStore, VersionIsKeptInMemoryAndRecordedAsFrom) {
  Store s;
  WriteFile(s.File(), FileOfVersion("5"));
  ASSERT_TRUE(s.config->Init());
  EXPECT_EQ(s.config->GetVersions(), std::make_pair(std::string("5"), std::string("5")));
  // The upgraded file already says 8 while the running service still reports 5. Only the next
  // start, below, reports 8, with 5 kept as the version it came from.
  EXPECT_NE(ReadFile(s.File()).find("zomi.system.version = 8\n"), std::string::npos);
  EXPECT_TRUE(s.db->calls.empty());

  ConfigServiceObject next(&s.services, s.dir / "conf", s.dir / "log", "");
  ASSERT_TRUE(next.Init());
  EXPECT_EQ(next.GetVersions(), std::make_pair(std::string("5"), std::string("8")));
}

TEST(ConfigStore, OldVersionWithDatabaseMergesTheRows) {
  Store s;
  s.db->rows = {{"wyx.client.ecs.enabled", "true"}, {"wyx.region", "from-db"}};
  WriteFile(s.File(), FileOfVersion("2", "wendle.datasource.url = jdbc:postgresql://h/d\n"
                                         "wendle.datasource.username = u\n"
                                         "wendle.datasource.password = " +
                                         [] {
                                           // Enciphers the password under the same master key as
                                           // the file, so the load can decrypt it. The recorded
                                           // call below then shows the plain "pw".
                                           AESServiceObject a(nullptr, 0, false);
                                           (void)a.Init();
                                           a.SetMasterKey(kMasterKey);
                                           return *a.EncryptAndEncode("pw");
                                         }() + "\n"));
  ASSERT_TRUE(s.config->Init());
  ASSERT_EQ(s.db->calls, std::vector<std::string>{"jdbc:postgresql://h/d|u|pw|2"});
  auto all = s.config->GetAllConfig();
  EXPECT_EQ(all["wyx.client.ecs.enabled"], "true");
  EXPECT_EQ(all["wyx.region"], "from-db");
  // Neither the file nor the rows contain this key, so the upgrade itself must have added it.
  EXPECT_EQ(all["wyx.client.cloudian.enabled"], "true");
  EXPECT_EQ(all["zomi.system.version.from"], "2");
  // The upgrade from version 2 replaces the token given in the file.
  EXPECT_NE(all["zomi.system.token"], "tok");
  // Without a database URL nothing is asked.
  Store plain;
  WriteFile(plain.File(), FileOfVersion("4"));
  ASSERT_TRUE(plain.config->Init());
  EXPECT_TRUE(plain.db->calls.empty());
  EXPECT_EQ(plain.config->GetVersions(), std::make_pair(std::string("4"), std::string("4")));
}

TEST(ConfigStore, FailedLoadLeavesTheFileAndRefusesSaves) {
  const std::string cases[] = {
      "zomi.system.version = 8\nwyx.region = eu\n",                    // no master key
      "zomi.system.version = 8\nzomi.system.info = B64:!!\n",          // bad master key
      FileOfVersion("8", "wyx.plr-endpoint.password = ENC:AAAA\nx = ENC:%%\n"),  // bad value
      FileOfVersion("8", "yub.host = " + std::string(70000, 'h') + "\n"),       // long line
  };
  for (const auto& content : cases) {
    Store s;
    WriteFile(s.File(), content);
    auto r = s.config->Init();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("load configuration from file " + s.File() + ", ERROR: "))
        << r.error();
    // Changes in memory still work after a failed load; it is Save that refuses, so a partly read
    // map cannot overwrite the file.
    ASSERT_TRUE(s.config->SetConfigValue("yub.host", "h"));
    auto saved = s.config->Save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("has not been loaded successfully"), std::string::npos);
    // Byte equality and the absent backup show that neither Init nor Save touched the file.
    EXPECT_EQ(ReadFile(s.File()), content);
    EXPECT_FALSE(std::filesystem::exists(s.Backup()));
  }
  Store fresh;  // before Init, too
  EXPECT_FALSE(fresh.config->Save());
  EXPECT_FALSE(std::filesystem::exists(fresh.File()));
}

TEST(ConfigStore, RefusedEntryLeavesFileAndBackupAsTheyWere) {
  Store s;
  ASSERT_TRUE(s.config->Init());
  const std::string file = ReadFile(s.File()), bak = ReadFile(s.Backup());
  // Refused before it reaches the map: nothing changes and later saves still work.
  auto r = s.config->SetConfigValue("yubJavaOptions", "B64:looks-encoded");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refuse to save value of yubJavaOptions: a plain value must not begin "
                       "with \"ENC:\" or \"B64:\"");
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("yubJavaOptions"));
  r = s.config->SetConfigValue("yubJavaOptions", std::string(70000, 'x'));
  ASSERT_FALSE(r);
  // The line is 14 characters of key, 3 of " = ", 70000 of value and a newline, 70018 in total.
  EXPECT_EQ(r.error(), "refuse to save value of yubJavaOptions: its line in the properties file would "
                       "take 70018 bytes, more than the limit of 65536 bytes");
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("yubJavaOptions"));
  EXPECT_EQ(ReadFile(s.File()), file);
  EXPECT_EQ(ReadFile(s.Backup()), bak);
  // Succeeds because the refused values never entered the map, where they would have blocked each
  // later save.
  EXPECT_TRUE(s.config->Save());
}

TEST(ConfigStore, DatabaseDefaultKeyAndMasterKeyCreation) {
  Store s("deployment-db-key");
  WriteFile(s.File(), FileOfVersion("8"));  // no database key in the file
  ASSERT_TRUE(s.config->Init());
  EXPECT_EQ(s.config->GetConfigValue("wyx.db.crypto.master-key"), "deployment-db-key");
  ASSERT_TRUE(s.config->DelConfigValue("zomi.system.info"));
  // With the entry deleted, the first call creates a key and the second must return that same key,
  // since a new one would make values enciphered in between unreadable.
  std::string made = s.config->GetMasterKey();
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(s.config->GetMasterKey(), made);
}

TEST(ConfigStore, LoadFromExternalDBComparesTokens) {
  // An empty database counts as new and is accepted without a merge. Once there are rows, their
  // token must equal the local "tok", and a missing token is treated like a different one.
  struct Case {
    std::string name;
    ConfigProperties rows;
    bool ok;
    bool merged;
  } cases[] = {
      {"same token", {{"zomi.system.token", "tok"}, {"wyx.region", "db"},
                      {"wendle.datasource.url", "db-url"}}, true, true},
      {"new database", {}, true, false},
      {"rows without token", {{"wyx.region", "db"}}, false, false},
      {"other token", {{"zomi.system.token", "other"}, {"wyx.region", "db"}}, false, false},
  };
  for (const auto& c : cases) {
    Store s;
    WriteFile(s.File(), FileOfVersion("8", "wyx.region = local\nwendle.datasource.url = mine\n"));
    ASSERT_TRUE(s.config->Init());
    s.db->rows = c.rows;
    auto r = s.config->LoadFromExternalDB({.url = "u", .username = "n", .password = "p"});
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), kTokenConflictError);
    }
    EXPECT_EQ(s.db->calls.back(), "u|n|p|8");
    EXPECT_EQ(s.config->GetConfigValue("wyx.region"), c.merged ? "db" : "local") << c.name;
    // Holds even in the merging case, where a row offers "db-url": the local database address is
    // not replaced by the one stored in the database.
    EXPECT_EQ(s.config->GetConfigValue("wendle.datasource.url"), "mine");
  }
}

TEST(ServiceRegistry, LookupIsExactAndNamesTheType) {
  WYXServicesMap services;
  // A database service is filed under the configuration's name, so the typed lookup has to check
  // the object itself and not trust the name.
  services["CONFIG"] = std::make_unique<DBServiceObject>(&services);
  EXPECT_EQ(GetService("config", services), nullptr);
  EXPECT_NE(GetService("CONFIG", services), nullptr);
  EXPECT_EQ(GetServiceAs<ConfigService>("CONFIG", services), nullptr);  // another kind
  EXPECT_EQ(TypeNameOf(GetService("CONFIG", services)), "DBServiceObject");
  EXPECT_EQ(TypeNameOf(nullptr), "<nil>");
}

}  // namespace
}  // namespace yub::keeper::service
