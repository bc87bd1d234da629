#include "keeper/service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "keeper/service/aes.h"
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
    calls.push_back(endpoint.url + "|" + endpoint.username + "|" + endpoint.password + "|" +
                    version);
    for (const auto& [k, v] : rows) map[k] = v;
    return {};
  }
  ConfigProperties rows;
  std::vector<std::string> calls;
};

// A registry with the entries the store binds, on a temporary "<Path>/conf".
struct Store {
  explicit Store(std::string db_default_key = "") {
    ::mkdir((dir / "conf").c_str(), 0755);
    auto aes_obj = std::make_unique<AESServiceObject>(&services, 0, false);
    (void)aes_obj->Init();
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
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all["zomi.system.version"], "8");
  EXPECT_EQ(all["zomi.system.version.from"], "8");
  EXPECT_EQ(all["zomi.system.info"].size(), 16u);
  EXPECT_EQ(all["wyx.db.crypto.master-key"].size(), 32u);
  EXPECT_EQ(all["zomi.system.token"].size(), 36u);
  EXPECT_EQ(s.aes->GetMasterKey(), all["zomi.system.info"]);
  std::string file = ReadFile(s.File());
  EXPECT_NE(file.find("\n[System]\nzomi.system.version = 8\nzomi.system.info = B64:"),
            std::string::npos);
  EXPECT_NE(file.find("zomi.system.token = " + all["zomi.system.token"] + "\n"),
            std::string::npos);
  // The backup holds the five-line file of the first start.
  std::string first = ReadFile(s.Backup());
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5);
  EXPECT_NE(first.find("wyx.db.crypto.master-key = " + all["wyx.db.crypto.master-key"] + "\n"),
            std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(s.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigStore, OperationsOnTheMapAndSaveSurviveARestart) {
  Store s;
  ASSERT_TRUE(s.config->Init());
  EXPECT_EQ(s.config->GetConfigValue("yub.host"), "");
  EXPECT_FALSE(s.config->GetConfigValueWithCheck("yub.host"));
  ASSERT_TRUE(s.config->SetConfigValue("yub.host", ""));
  EXPECT_EQ(s.config->GetConfigValueWithCheck("yub.host"), std::optional<std::string>(""));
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
  ASSERT_TRUE(s.config->SetConfigValue("lost", "not saved"));

  std::string file = ReadFile(s.File());
  EXPECT_EQ(file.find("p@ss"), std::string::npos);
  EXPECT_EQ(file.find("keystore-secret"), std::string::npos);
  EXPECT_NE(file.find("wyx.plr-endpoint.password = ENC:"), std::string::npos);

  ConfigServiceObject again(&s.services, s.dir / "conf", s.dir / "log", "");
  ASSERT_TRUE(again.Init());
  EXPECT_EQ(again.GetConfigValue("wyx.plr-endpoint.password"), "p@ss = word");
  EXPECT_EQ(again.GetCertPassword(), "keystore-secret");
  EXPECT_EQ(again.GetConfigValueWithCheck("yub.host"), std::optional<std::string>(""));
  EXPECT_FALSE(again.GetConfigValueWithCheck("lost"));
  EXPECT_EQ(again.GetVersions(), std::make_pair(std::string("8"), std::string("8")));
  EXPECT_EQ(again.GetConfigPath(), s.dir / "conf");
}

TEST(ConfigStore, MissingServicesFailInit) {
  for (const char* missing : {"AES", "DB", "SYSTEM"}) {
    Store s;
    s.services.erase(missing);
    auto r = s.config->Init();
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "Config Init Error");
  }
}

}  // namespace
}  // namespace yub::keeper::service
