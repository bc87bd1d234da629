/*
 * Checks the support bundle from stored settings and log files through to the finished zip, which
 * is read back and compared entry by entry. Each bundle test builds an Appliance, a temporary
 * working directory with real services except for the database, where FakeDB answers with fixed
 * text or a chosen error. Settings are made first; Appliance::Collect then saves them and runs the
 * collection on the files. The line filter and the log date filter are also tested directly with
 * tables of cases, and the last test breaks single steps to see which error text comes out.
 */
#include "keeper/service/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "keeper/service/aes.h"
#include "keeper/service/config.h"
#include "keeper/service/db.h"
#include "keeper/service/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/zip_files.h"

namespace yub::keeper::service {
namespace {

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WriteFile;

// Replaces the table read alone, so no PostgreSQL server is needed. A test sets `error` to make
// the read fail and looks at `calls` to see whether and with what endpoint it was asked.
class FakeDB : public DBServiceObject {
 public:
  using DBServiceObject::DBServiceObject;
  Result<std::string> ReadTable(const EndpointConfig& endpoint, const std::string& table,
                                const QueryLimit& = {}) override {
    // Recorded before the error is considered, so a failing read counts as a call too. The form is
    // "url|username|table"; the password is not part of it.
    calls.push_back(endpoint.url + "|" + endpoint.username + "|" + table);
    if (!error.empty()) return Fail(error);
    return std::string("installed_rank, version, \n1, 1.0, \n");
  }
  std::vector<std::string> calls;
  std::string error;
};

// A keeper working directory with a saved properties file, its logs and the store over it.
struct Appliance {
  // The services go into the map before the configuration's Init runs. `db` and `config` are taken
  // from the unique_ptrs before these are moved, and stay valid because the map keeps the objects.
  // Init is checked with EXPECT because a fatal ASSERT returns from its function, which a
  // constructor does not allow.
  Appliance() {
    for (auto d : {"conf", "log", "log/keeper"}) ::mkdir((dir / d).c_str(), 0755);
    auto aes = std::make_unique<AESServiceObject>(&services, 0, false);
    (void)aes->Init();
    services["AES"] = std::move(aes);
    auto db_obj = std::make_unique<FakeDB>(&services);
    db = db_obj.get();
    services["DB"] = std::move(db_obj);
    services["SYSTEM"] = std::make_unique<SystemServiceObject>(&services, dir.path(), 443);
    auto c = std::make_unique<ConfigServiceObject>(&services, dir / "conf", dir / "log", "dbkey-Zq81");
    config = c.get();
    services["CONFIG"] = std::move(c);
    EXPECT_TRUE(config->Init());
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(config->SetConfigValue(key, value));
  }
  // Collects into "<dir>/support"; the zip's path on success.
  Result<std::string> Collect(const std::string& start, const std::string& end) {
    // The bundle takes its configuration from the file on disk, so values set in memory have to be
    // saved before the collection starts.
    EXPECT_TRUE(config->Save());
    Support job{start, end, SupportOutDir(dir.path()), ""};
    if (auto r = job.Collect(*config, db, SupportSourcesOf(dir.path())); !r) return Fail(r.error());
    // The collection has filled in bundle_dir by now. That folder itself is gone after a success,
    // and the zip stands beside it under the same name with ".zip" added.
    return job.bundle_dir + ".zip";
  }

  // Declared first and therefore destroyed last: the services that work below this directory are
  // gone before it is removed.
  testsupport::TempDir dir;
  WYXServicesMap services;
  FakeDB* db;
  ConfigServiceObject* config;
};


// The false cases mark the limits of the filter: user names and addresses stay readable, a section
// heading is no setting, and "password" at the front of a key, as in "password.hint", does not
// protect it.
TEST(SupportTest, ProtectedLines) {
  struct Case {
    const char* line;
    bool is_protected;
  };
  for (const Case& c : std::vector<Case>{
           {"zomi.system.token = 0a1b", true},
           {"zomi.system.info = B64:abc", true},
           {"wyx.db.crypto.master-key = B64:abc", true},
           {"wyx.plr-endpoint.api-token = t", true},
           {"wyx.plr-endpoint.password = ENC:x", true},
           {"wyx.client.cloudian.console.secretKey = s", true},
           {"wyx.client.amazon.secret-key = s", true},
           {"wyx.plr-endpoint.ssl-signature = sig", true},
           {"wyx.client.ecs.admin.ssl-fingerprint = AB:CD", true},
           {"wyx.extension.foo.secret = s", true},  // a protected key of the properties file
           {"wyx.plr-endpoint.username = admin", false},
           {"wyx.plr-endpoint.url = https://plr", false},
           {"[PLR]", false},
           {"zomi.system.token=0a1b", false},  // not a setting without the separator
           {"password.hint = x", false},
       }) {
    EXPECT_EQ(IsProtected(c.line), c.is_protected) << c.line;
  }
}

// Both ends of the range are included: a file of 2019-03-05 is selected for a range that starts
// and ends that day. In the last two cases "2019-3-05" is passed over as no full date, while
// "a2019-03-05b2020-01-02" is judged by 2019-03-05 and falls before the range.
TEST(SupportTest, LogSelectionByDateInName) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    bool selected;
  };
  for (const Case& c : std::vector<Case>{
           {"yub-keeper_2019-03-05.log", "2019-03-05", "2019-03-05", true},
           {"yub-keeper_2019-03-05.log", "2019-03-06", "2019-03-10", false},
           {"yub-keeper_2019-03-05.log", "2018-01-01", "2019-03-04", false},
           {"yub-keeper_2019-03-05.zip", "2018-01-01", "2030-01-01", true},
           {"zomi.log", "2030-01-01", "2030-01-01", true},
           {"x2019-3-05_2020-01-02.log", "2020-01-02", "2020-01-02", true},  // first full date
           {"a2019-03-05b2020-01-02", "2020-01-01", "2020-12-31", false},
       }) {
    EXPECT_EQ(LogSelected(c.name, c.start, c.end), c.selected) << c.name << " " << c.start;
  }
}

TEST(SupportTest, BundleHoldsStoredEntriesWithoutSecrets) {
  Appliance a;
  // The last value is the database key that Appliance gives to its configuration service; the
  // other five are stored as settings below. Distinct texts let a failure show which of them
  // leaked.
  const std::vector<std::string> secrets = {"PlrPass-83kq", "Tok-9zzQ", "AmazonSecret-xx1",
                                            "AA:BB:CC:DD:EE:11", "DbPass-77a1", "dbkey-Zq81"};
  a.Set("wyx.plr-endpoint.url", "https://plr.example");
  a.Set("wyx.plr-endpoint.username", "admin");
  a.Set("wyx.plr-endpoint.password", secrets[0]);
  a.Set("wyx.plr-endpoint.api-token", secrets[1]);
  a.Set("wyx.client.amazon.secret-key", secrets[2]);
  a.Set("wyx.plr-endpoint.ssl-fingerprint", secrets[3]);
  a.Set("wendle.datasource.url", "jdbc:postgresql://127.0.0.1:5432/yub");
  a.Set("wendle.datasource.username", "yub");
  a.Set("wendle.datasource.password", secrets[4]);
  // One log is dated before the range, two lie inside it, one of them in a subfolder, and the last
  // has no date.
  WriteFile(a.dir / "log/yub-keeper_2019-03-05.log", "old day\n");
  WriteFile(a.dir / "log/yub-keeper_2020-06-01.log", "in range\n");
  WriteFile(a.dir / "log/keeper/yub-keeper_2020-05-31.zip", "zipped day");
  WriteFile(a.dir / "log/zomi.out", "middleware\n");

  auto zip = a.Collect("2020-01-01", "2020-12-31");
  ASSERT_TRUE(zip) << zip.error();
  std::string name = std::filesystem::path(*zip).stem().string();
  EXPECT_TRUE(name.starts_with("yub-support-bundle-")) << name;
  EXPECT_EQ(name.size(), std::string("yub-support-bundle-").size() + 14);
  EXPECT_FALSE(std::filesystem::exists(a.dir / ("support/" + name))) << "the folder is removed";

  auto entries = testsupport::ZipEntryMap(*zip);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  // The list must match exactly, so an unexpected entry fails as well. The log of 2019-03-05 is
  // absent, and log/keeper/yub-keeper_2020-05-31.zip has lost its subfolder: logs are placed flat
  // under "logs/".
  EXPECT_EQ(names, (std::vector<std::string>{
                       name + "/command.txt", name + "/config.txt",
                       name + "/db/flyway_schema_history", name + "/logs/yub-keeper_2020-05-31.zip",
                       name + "/logs/yub-keeper_2020-06-01.log", name + "/logs/zomi.out"}));
  EXPECT_EQ(entries[name + "/command.txt"],
            "start-date: 2020-01-01, end-date: 2020-12-31, out: " + (a.dir / "support") + "\n");
  // FakeDB's text ends in one newline and the entry in two: the collection adds one of its own
  // after whatever the read gave.
  EXPECT_EQ(entries[name + "/db/flyway_schema_history"], "installed_rank, version, \n1, 1.0, \n\n");
  EXPECT_EQ(a.db->calls, (std::vector<std::string>{
                             "jdbc:postgresql://127.0.0.1:5432/yub|yub|flyway_schema_history"}));
  const std::string& conf = entries[name + "/config.txt"];
  EXPECT_NE(conf.find("wyx.plr-endpoint.username = admin\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("[PLR]\n"), std::string::npos) << conf;
  // Looks for the key and not the value, which shows that a protected line is left out whole and
  // not merely masked.
  EXPECT_EQ(conf.find("password"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("zomi.system.info"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("master-key"), std::string::npos) << conf;

  // Fetched from the store because no setting above fixes it. An empty key would be found in every
  // entry and fail the test, so the search can't pass for lack of a key.
  std::string master = a.config->GetMasterKey();
  for (const auto& [n, content] : entries) {
    for (const auto& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << s << " in " << n;
    EXPECT_EQ(content.find(master), std::string::npos) << "master key in " << n;
  }

  // Every entry is stored, not compressed, with the bundle's file mode.
  auto info = RunProgram({"zipinfo", *zip});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  int lines = 0;
  // Finds each entry by its folder prefix. The archive's own heading line is not matched, since
  // the name is followed there by ".zip" and not by "/".
  for (size_t pos = 0; (pos = info.out.find(name + "/", pos)) != std::string::npos; ++pos) {
    // On the first line rfind finds no newline and returns npos; adding 1 wraps it to 0, the start
    // of the text.
    size_t bol = info.out.rfind('\n', pos) + 1;
    std::string line = info.out.substr(bol, pos - bol);
    EXPECT_NE(line.find(" stor "), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("-rw-r-----")) << line;
    ++lines;
  }
  // Six lines for six files: the zip has no entries for folders, and the checks in the loop did
  // run.
  EXPECT_EQ(lines, 6);
  struct stat st{};
  ASSERT_EQ(::stat(zip->c_str(), &st), 0);
  // The mask drops the file type bits. Others get no access to the zip or to its folder, while the
  // group may read both.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((a.dir / "support").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(SupportTest, DumpSaysWhyTheHistoryIsMissing) {
  {
    Appliance a;  // no database endpoint stored
    auto zip = a.Collect("2018-01-01", "2030-01-01");
    ASSERT_TRUE(zip) << zip.error();
    std::string name = std::filesystem::path(*zip).stem().string();
    EXPECT_EQ(testsupport::ZipEntryMap(*zip)[name + "/db/flyway_schema_history"],
              "database configuration is invalid\n");
    // The missing endpoint is noticed before any read is tried. The collection still succeeds,
    // with the reason as the content of the dump.
    EXPECT_TRUE(a.db->calls.empty());
  }
  {
    Appliance a;
    a.Set("wendle.datasource.url", "jdbc:postgresql://127.0.0.1:1/yub");
    a.Set("wendle.datasource.username", "");
    a.Set("wendle.datasource.password", "");
    // With an endpoint stored the read is tried, and its error text becomes the dump, again
    // without failing the collection.
    a.db->error = "query database, ERROR: no such table";
    auto zip = a.Collect("2018-01-01", "2030-01-01");
    ASSERT_TRUE(zip) << zip.error();
    std::string name = std::filesystem::path(*zip).stem().string();
    EXPECT_EQ(testsupport::ZipEntryMap(*zip)[name + "/db/flyway_schema_history"],
              "query database, ERROR: no such table\n");
  }
}

// Collections begun in the same second (concurrent calls, or one after the other) each keep a
// bundle of their own.
TEST(SupportTest, BundlesOfTheSameSecondKeepTheirOwnNames) {
  Appliance a;
  std::set<std::string> zips;
  for (int i = 0; i < 3; ++i) {
    auto zip = a.Collect("2018-01-01", "2030-01-01");
    ASSERT_TRUE(zip) << zip.error();
    zips.insert(*zip);
  }
  // A reused name would leave fewer than three paths in the set. The existence check after it
  // shows that a later collection did not remove an earlier bundle.
  EXPECT_EQ(zips.size(), 3u);
  for (const auto& z : zips) EXPECT_TRUE(std::filesystem::exists(z)) << z;
}

TEST(SupportTest, FailedStepsNameTheStep) {
  {
    Appliance a;
    // A plain file takes the place of the output folder, so the collection ends in its first step.
    WriteFile(a.dir / "support", "not a folder");
    auto r = a.Collect("2018-01-01", "2030-01-01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "prepare for support directory, ERROR: " + (a.dir / "support") +
                             " is a file, please input a directory");
  }
  {
    Appliance a;
    std::filesystem::remove_all(a.dir / "log");
    auto r = a.Collect("2018-01-01", "2030-01-01");
    ASSERT_FALSE(r);
    // Only the beginning is compared, as the system's own error text follows the path.
    EXPECT_TRUE(r.error().starts_with("add logs file into support directory, ERROR: lstat " +
                                      (a.dir / "log") + ": "))
        << r.error();
  }
  {
    Appliance a;
    // Built by hand, not through Appliance::Collect, because the test passes a configuration path
    // that doesn't exist and needs bundle_dir after the failure. command.txt is written before the
    // configuration step, so it is there when that step fails.
    Support job{"2018-01-01", "2030-01-01", SupportOutDir(a.dir.path()), ""};
    auto r = job.Collect(*a.config, a.db, {a.dir / "conf/missing.conf", a.dir / "log"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("add config info into support directory, ERROR: open "))
        << r.error();
    EXPECT_TRUE(std::filesystem::exists(job.bundle_dir + "/command.txt")) << "partial bundle stays";
  }
}

}  // namespace
}  // namespace yub::keeper::service
