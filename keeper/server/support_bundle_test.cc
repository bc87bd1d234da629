// `yub support` against the real keeper: the date checks, the spinner and the bundle.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>

#include "testing/keeper.h"
#include "testing/process.h"
#include "testing/zip_files.h"

namespace yub::keeper::server {
namespace {

using testsupport::Bin;
using testsupport::KeeperDir;
using testsupport::KeeperProcess;
using testsupport::ReadFile;
using testsupport::RunProgram;


// Today's date in local time, such as 2021-03-01. The bundle test expects it twice: as the default
// end date and in the name of the keeper's current log.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The value of "key = value" in the properties file.
std::string ConfValue(const std::string& conf, const std::string& key) {
  std::smatch m;
  // Anchoring at the start of a line keeps a longer key that merely ends in this one from
  // matching. Group 2 runs up to the line feed; a missing key gives "", the same as an empty
  // value.
  std::regex re("(^|\n)" + key + " = ([^\n]*)");
  return std::regex_search(conf, m, re) ? m[2].str() : "";
}

class SupportCommand : public ::testing::Test {
 protected:
  // Must stay above keeper, which is built from it: members are built in this order and destroyed
  // in reverse, so the folder object outlives the process object.
  KeeperDir dir;
  KeeperProcess keeper{dir};

  testsupport::RunResult Yub(std::vector<std::string> args) {
    std::vector<std::string> argv{Bin("yub"), "--port", std::to_string(keeper.rpc_port()), "support"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
};

TEST_F(SupportCommand, BadDatesEndBeforeTheKeeperIsCalled) {
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // The first pair are real dates in the wrong order. 2021 is no leap year, so 02-29 does not
  // exist, and 2021-2-1 fails for its missing zeros.
  for (const Case& c : std::vector<Case>{
           {{"--start", "2021-03-02", "--end", "2021-03-01"}, "start date is greater than end data"},
           {{"--start", "2021-02-29"}, "start date 2021-02-29 is invalid"},
           {{"--end", "2021-2-1"}, "end date 2021-2-1 is invalid"},
       }) {
    auto r = Yub(c.args);
    EXPECT_EQ(r.exit_code, 4) << c.cause;
    EXPECT_EQ(r.out, "") << "no spinner before the call";
    EXPECT_EQ(r.err, "Error: Fail to collect diagnostic information for yub as\n" + c.cause + "\n");
  }
  auto r = Yub({"extra"});
  // A surplus argument ends with exit code 1, a bad date with 4, though both print the same first
  // line.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Fail to collect diagnostic information for yub as\nInput is invalid: accept 0 args, got 1 args\n");
  // The handler logs this text before it does anything else, so its absence shows that none of the
  // four commands above got that far.
  EXPECT_EQ(dir.LogText().find("Support function has been called"), std::string::npos);
}

TEST_F(SupportCommand, PacksTheKeepersOwnFilesBelowItsFolder) {
  // Dated one day before the default start date, 2018-01-01, so the bundle must leave it out.
  testsupport::WriteFile(dir.path() + "/log/yub-keeper_2017-12-31.log", "before the range\n");
  auto r = Yub({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\rPackaging: -")) << r.out;
  std::smatch m;
  // Group 1 is the full path of the zip; group 2 is its name without ".zip", which is also the
  // folder that holds the entries inside it.
  std::regex done("\rSupport information has been packaged in (" + dir.path() +
                  "/support/(yub-support-bundle-[0-9]{14})\\.zip) successfully\\. Please send it to "
                  "Halvek to diagnose\\.\n$");
  ASSERT_TRUE(std::regex_search(r.out, m, done)) << r.out;
  std::string zip = m[1], name = m[2];

  auto entries = testsupport::ZipEntryMap(zip);
  EXPECT_EQ(entries[name + "/command.txt"],
            "start-date: 2018-01-01, end-date: " + Today() + ", out: " + dir.path() + "/support\n");
  // No database was set up in this test, so the entry holds the reason instead of a table, and the
  // command still ends with 0.
  EXPECT_EQ(entries[name + "/db/flyway_schema_history"], "database configuration is invalid\n");
  EXPECT_NE(entries[name + "/logs/yub-keeper_" + Today() + ".log"].find("YUB Keeper started!"),
            std::string::npos);
  EXPECT_EQ(entries.count(name + "/logs/yub-keeper_2017-12-31.log"), 0u);
  const std::string& conf = entries[name + "/config.txt"];
  EXPECT_NE(conf.find("zomi.system.version = 8\n"), std::string::npos) << conf;

  std::string file = ReadFile(dir.ConfFile());
  std::vector<std::string> secrets = {ConfValue(file, "zomi.system.info"), ConfValue(file, "zomi.system.token")};
  // Guards the search below: an empty string is found in any text, so a missing key would show up
  // there as a leak in every entry.
  for (const auto& s : secrets) ASSERT_GT(s.size(), 8u) << file;
  // Looks through each entry, not only config.txt, since a secret could also reach the bundle
  // through a log.
  for (const auto& [n, content] : entries)
    for (const auto& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << n;
  EXPECT_NE(dir.LogText().find("Support function has been called by CLI to collect some informations to help diagnose"),
            std::string::npos);
}

}  // namespace
}  // namespace yub::keeper::server
