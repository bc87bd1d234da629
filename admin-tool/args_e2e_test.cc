// yub args|jvmargs|endpoint against the real yub-keeper with input the properties file cannot
// carry: every refusal leaves the file as it was, and what is accepted loads after a restart.
#include <gtest/gtest.h>

#include "testing/keeper.h"
#include "testing/process.h"

namespace {

using namespace yub::testsupport;

RunResult Yub(const KeeperProcess& k, const std::vector<std::string>& args) { return RunYub(k, args); }

// The file's reader takes lines of up to 65,536 bytes with the line feed.
constexpr size_t kLimit = 65536;

TEST(ArgsCommands, OverlongLinesAreRefusedAndTheLongestThatFitsSurvivesARestart) {
  KeeperDir dir;
  auto keeper = std::make_unique<KeeperProcess>(dir);
  const std::string before = ReadFile(dir.ConfFile());
  struct Refused {
    std::vector<std::string> args;
    std::string key;
  };
  const std::vector<Refused> refused = {
      {{"jvmargs", "set", "-v", "-Xmx1g -Dpad=" + std::string(66000, 'p')}, "yubJavaOptions"},
      {{"args", "set", "-k", "tuning.pad", "-v", std::string(66000, 'p')}, "tuning.pad"},
      {{"endpoint", "set", "--url", "https://s3.example.com/" + std::string(66000, 'p'), "--region", "r"},
       "zomi.system.endpoint.url"},
  };
  for (const auto& r : refused) {
    auto run = Yub(*keeper, r.args);
    EXPECT_EQ(run.exit_code, 4) << r.key << ": " << run.err;
    EXPECT_NE(run.err.find("refuse to save value of " + r.key + ": its line in the properties file would take "),
              std::string::npos)
        << run.err.substr(0, 400);
    EXPECT_EQ(run.err.find(std::string(100, 'p')), std::string::npos) << "the value must not be echoed";
    EXPECT_EQ(ReadFile(dir.ConfFile()), before) << r.key;
  }
  // A good value beside a refused one is not taken either.
  auto pair = Yub(*keeper, {"endpoint", "set", "--url", "https://kept.out.example.com", "--region",
                            std::string(66000, 'r')});
  EXPECT_EQ(pair.exit_code, 4);
  EXPECT_NE(pair.err.find("refuse to save value of zomi.system.endpoint.region: "), std::string::npos)
      << pair.err.substr(0, 300);
  // Nothing of the refused values stayed in memory: the next change saves normally.
  ASSERT_EQ(Yub(*keeper, {"args", "set", "-k", "tuning.small", "-v", "1"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir.ConfFile()).find("kept.out"), std::string::npos);

  // "yubJavaOptions = " and the value with its line feed: exactly the limit.
  const std::string longest = std::string(kLimit - std::string("yubJavaOptions = \n").size(), 'j');
  auto set = Yub(*keeper, {"jvmargs", "set", "-v", longest});
  ASSERT_EQ(set.exit_code, 0) << set.err.substr(0, 400);
  EXPECT_NE(ReadFile(dir.ConfFile()).find("\nyubJavaOptions = " + longest + "\n"), std::string::npos);
  ASSERT_EQ(keeper->Stop(), 0);
  keeper = std::make_unique<KeeperProcess>(dir);
  auto show = Yub(*keeper, {"jvmargs", "show"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, "[Java Options]\n\t" + longest + "\n");
  auto small = Yub(*keeper, {"args", "get", "-k", "tuning.small"});
  EXPECT_EQ(small.out, "Get Successfully: \ntuning.small = 1\n");
}

TEST(ArgsCommands, NearMissKeysAndTextThatIsNotUtf8AreRefused) {
  KeeperDir dir;
  KeeperProcess keeper(dir);
  const std::string before = ReadFile(dir.ConfFile());
  const std::string refused = "Input is invalid: the key must not begin or end with white space or contain control "
                              "characters\n";
  for (const std::string& key : std::vector<std::string>{"zomi.system.info ", " zomi.system.info", "a\tb", "a\vb",
                                                         "key\xC2\xA0"}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"args", "set", "-k", key, "-v", "v"}, {"args", "get", "-k", key}, {"args", "del", "-k", key}}) {
      auto run = Yub(keeper, args);
      EXPECT_EQ(run.exit_code, 2) << args[1] << " [" << key << "]";
      EXPECT_TRUE(run.err.ends_with(" as\n" + refused)) << run.err;
    }
  }
  // Text that is not UTF-8 cannot travel to the keeper: named before the call.
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  for (const auto& c : std::vector<Case>{
           {{"args", "set", "-k", "\xFF\xFE", "-v", "v"}, "Input is invalid: key is not UTF-8 text"},
           {{"args", "set", "-k", "k", "-v", "caf\xE9"}, "Input is invalid: value is not UTF-8 text"},
           {{"jvmargs", "set", "-v", "-Dx=\xC0\xAF"}, "Input is invalid: message is not UTF-8 text"},
       }) {
    auto run = Yub(keeper, c.args);
    EXPECT_EQ(run.exit_code, 2) << c.cause;
    EXPECT_TRUE(run.err.ends_with(" as\n" + c.cause + "\n")) << run.err;
    EXPECT_EQ(run.err.find("rpc error"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(dir.ConfFile()), before);
  EXPECT_EQ(dir.LogText().find("DebugSetting function has been called"), std::string::npos)
      << "no call reached the keeper";
}

}  // namespace
