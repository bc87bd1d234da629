// yub config validate|export|import and yub show against real yub-keeper processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::KeeperDir;
using yub::testsupport::KeeperProcess;
using yub::testsupport::ReadFile;
using yub::testsupport::RunProgram;
using yub::testsupport::RunResult;
using yub::testsupport::WriteFile;

RunResult Yub(const KeeperProcess& k, std::vector<std::string> args, const std::string& stdin_data = "") {
  return yub::testsupport::RunYub(k, args, stdin_data);
}

std::string Keystore(const KeeperDir& d) { return d.path() + "/conf/zomi-keystore.p12"; }

// The grid line of one item: its cells without the padding.
std::vector<std::string> Row(const std::string& table, const std::string& name) {
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '|') continue;
    std::vector<std::string> cells;
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      std::string cell = line.substr(at, bar - at);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    if (!cells.empty() && cells[0] == name) return cells;
  }
  return {};
}

// The value of one key in a properties file as written.
std::string ConfLine(const std::string& conf, const std::string& key) {
  auto at = conf.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  return conf.substr(at + 1, conf.find('\n', at + 1) - at - 1);
}

TEST(ConfigCommands, ValidateShowsRequiredItemsTurningValid) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  auto fresh = Yub(keeper, {"config", "validate"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_TRUE(fresh.out.starts_with("+-")) << fresh.out;
  EXPECT_NE(fresh.out.find("\n|      Name       | Required | Validation |"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("\n+=================+==========+"), std::string::npos) << fresh.out;
  EXPECT_EQ(Row(fresh.out, "YUB Endpoint"),
            (std::vector<std::string>{"YUB Endpoint", "Y", "Invalid", "YUB endpoint URL is empty"}));
  EXPECT_EQ(Row(fresh.out, "Platform enable"),
            (std::vector<std::string>{"Platform enable", "Y", "Invalid", "No platform is active"}));
  for (const char* name : {"Database", "Certificate", "Pellory"}) {
    auto row = Row(fresh.out, name);
    ASSERT_EQ(row.size(), 4u) << name << "\n" << fresh.out;
    EXPECT_EQ(row[2], "Invalid") << name;
    EXPECT_FALSE(row[3].empty()) << name;
  }

  ASSERT_EQ(Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  auto gen = Yub(keeper, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto later = Yub(keeper, {"config", "validate"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(Row(later.out, "YUB Endpoint"), (std::vector<std::string>{"YUB Endpoint", "Y", "Valid", ""}));
  EXPECT_EQ(Row(later.out, "Certificate"), (std::vector<std::string>{"Certificate", "Y", "Valid", ""}));
  EXPECT_EQ(Row(later.out, "Database")[2], "Invalid");

  auto enable = Yub(keeper, {"platforms", "enable", "ecs"});
  ASSERT_EQ(enable.exit_code, 0) << enable.err;
  auto ecs = Yub(keeper, {"config", "validate"});
  EXPECT_TRUE(Row(ecs.out, "Platform enable").empty()) << ecs.out;
  EXPECT_EQ(Row(ecs.out, "Platform - ECS"), (std::vector<std::string>{"Platform - ECS", "Y", "Valid", ""}));
  EXPECT_EQ(Row(ecs.out, "ECS Admin Service")[2], "Invalid") << ecs.out;
  EXPECT_EQ(Row(ecs.out, "ECS S3 Service")[2], "Warning") << ecs.out;
}

TEST(ConfigCommands, ExportImportIntoAnotherKeeper) {
  KeeperDir a_dir, b_dir;
  KeeperProcess a(a_dir), b(b_dir);
  ASSERT_EQ(Yub(a, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  ASSERT_EQ(Yub(a, {"cert", "gen", "--cn", "yub.e2e.test", "--secret", "Gen3rate!pw"}).exit_code, 0);
  ASSERT_EQ(Yub(b, {"cert", "gen", "--cn", "other.e2e.test", "--secret", "0ther!pw"}).exit_code, 0);

  yub::testsupport::TempDir work;
  const std::string file = work / "bundle.json";
  auto exp = Yub(a, {"config", "export", "--file", file, "--secret", "S"});  // no policy check
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  EXPECT_EQ(exp.out, "Successfully export to config file\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = nlohmann::json::parse(ReadFile(file));
  auto digest = RunProgram({"sh", "-c", "printf S | openssl md5 -binary | base64"});
  EXPECT_EQ(doc["PasswordDigest"].get<std::string>() + "\n", digest.out);
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename(), "bundle.json");

  // Refused imports: the keeper's text, status 4, nothing changed on b.
  const std::string b_conf = ReadFile(b_dir.ConfFile()), b_keystore = ReadFile(Keystore(b_dir));
  std::string body = ReadFile(file);
  std::string changed = body;
  size_t value = changed.find("\":\"", changed.find("\"CipherConfig\":{")) + 3;
  changed[value] = changed[value] == 'A' ? 'B' : 'A';
  struct Case {
    std::string content, secret, error;
  } cases[] = {
      {body, "T", "check secret of external configurations file, ERROR: "},
      {changed, "S", "check digest of certificate of configurations, ERROR: the configuration has been changed"},
      {body.substr(0, body.size() / 2), "S", "unmarshal content of external file, ERROR: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    WriteFile(work / "bad.json", c.content);
    auto r = Yub(b, {"config", "import", "--file", work / "bad.json", "--secret", c.secret});
    EXPECT_EQ(r.exit_code, 4) << c.error << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: Fail to import YUB configuration from a file as\nAccess keeper: " + c.error))
        << r.err;
    EXPECT_EQ(ReadFile(b_dir.ConfFile()), b_conf) << c.error;
    EXPECT_EQ(ReadFile(Keystore(b_dir)), b_keystore) << c.error;
  }

  auto imp = Yub(b, {"config", "import", "--file", file, "--secret", "S"});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  EXPECT_EQ(imp.out, "Import Successfully\n");
  EXPECT_EQ(ReadFile(Keystore(b_dir)), ReadFile(Keystore(a_dir)));
  const std::string a_conf = ReadFile(a_dir.ConfFile()), b_after = ReadFile(b_dir.ConfFile());
  for (const char* key : {"zomi.system.info", "zomi.system.token", "wyx.db.crypto.master-key",
                          "zomi.system.endpoint.url", "zomi.system.endpoint.region"})
    EXPECT_EQ(ConfLine(b_after, key), ConfLine(a_conf, key)) << key;
  auto show_a = Yub(a, {"show", "--with-secret"}), show_b = Yub(b, {"show", "--with-secret"});
  ASSERT_EQ(show_b.exit_code, 0) << show_b.err;
  EXPECT_EQ(show_b.out, show_a.out);
  auto cert = Yub(b, {"cert", "show"});
  EXPECT_NE(cert.out.find("CommonName\t\t: yub.e2e.test"), std::string::npos) << cert.out << cert.err;
}

TEST(ConfigCommands, ExportKeepsAnOlderFileUnlessTheKeeperAnswered) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  yub::testsupport::TempDir work;
  const std::string file = work / "old.json";
  WriteFile(file, "older export");

  auto refused = Yub(keeper, {"config", "export", "--file", file, "--secret", "S"}, "\n");
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("Fail to export YUB configuration to a file as\nfile is existing"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find(file + " exists, do you want to override it?"), std::string::npos) << refused.out;

  // No keystore yet: the keeper fails the export; the older file stays and no temporary is left.
  auto failed = Yub(keeper, {"config", "export", "--file", file, "--secret", "S"}, "y\n");
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_NE(failed.err.find("Access keeper: load certificate, ERROR: "), std::string::npos) << failed.err;
  EXPECT_EQ(ReadFile(file), "older export");
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(e.path().filename(), "old.json");

  auto missing = Yub(keeper, {"config", "export", "--secret", "S"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: required flag(s) \"file\" not set"), std::string::npos) << missing.err;
}

TEST(ConfigCommands, ShowPrintsEndpointsInTypeOrder) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  ASSERT_EQ(Yub(keeper, {"endpoint", "set", "--url", "https://yub.e2e.test", "--region", "r1"}).exit_code, 0);
  auto show = Yub(keeper, {"show"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  size_t last = 0;
  for (const char* title : {"[ YUB Endpoint ]", "[ Database ]", "[ Pellory ]", "[ Cloudian Admin ]", "[ Cloudian S3 ]",
                            "[ Cloudian Console ]", "[ Cloudian IAM ]", "[ ECS Admin ]", "[ ECS S3 ]",
                            "[ ECS Console ]", "[ AMAZON ]", "[ Platforms ]"}) {
    size_t at = show.out.find(title);
    ASSERT_NE(at, std::string::npos) << title << "\n" << show.out;
    EXPECT_GE(at, last) << title;
    last = at;
  }
  EXPECT_NE(show.out.find("https://yub.e2e.test:443"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("[ Platforms ]\n\tamazon "), std::string::npos) << show.out;
}

}  // namespace
