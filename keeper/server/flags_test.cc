/*
 * Checks ParseFlags with two tables, one of command lines that parse and one of those that end in
 * an error or a help request. The first compares every field of Flags, so a flag that disturbs
 * another field is noticed. The second compares the exact error text and ends with a look at the
 * usage text.
 */
#include "keeper/server/flags.h"

#include <gtest/gtest.h>

namespace yub::keeper::server {
namespace {

TEST(KeeperFlags, ParsesTheFlagForms) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  Flags d;
  // Starts from the defaults and applies one change, so each row names just the fields it expects
  // to differ.
  auto with = [&](auto change) {
    Flags f = d;
    change(f);
    return f;
  };
  std::vector<Case> cases = {
      {{}, d},
      {{"-Port", "5199"}, with([](Flags& f) { f.Port = 5199; })},
      {{"--Port=5199"}, with([](Flags& f) { f.Port = 5199; })},
      {{"-Port=1", "-Port", "2"}, with([](Flags& f) { f.Port = 2; })},  // last one wins
      {{"-AutoStart"}, with([](Flags& f) { f.AutoStart = true; })},
      {{"-AutoStart=false"}, d},
      {{"-AutoStart", "-Heartbeat", "0"},
       with([](Flags& f) { f.AutoStart = true, f.Heartbeat = 0; })},
      {{"-Path", "/x/", "-IP=127.0.0.1", "-WebPort", "0x10", "-yubPort", "8443"},
       with([](Flags& f) { f.Path = "/x/", f.IP = "127.0.0.1", f.WebPort = 16, f.yubPort = 8443; })},
      {{"-Port", "1", "rest", "-Port", "2"}, with([](Flags& f) { f.Port = 1; })},  // stops at "rest"
      {{"--", "-Port", "2"}, d},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    // The first row has no arguments, so args[0] may be read only after the empty test.
    ASSERT_TRUE(got) << (c.args.empty() ? "" : c.args[0]) << ": " << got.error().message;
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->WebPort, c.want.WebPort);
    EXPECT_EQ(got->yubPort, c.want.yubPort);
    EXPECT_EQ(got->Heartbeat, c.want.Heartbeat);
    EXPECT_EQ(got->AutoStart, c.want.AutoStart);
    EXPECT_EQ(got->Path, c.want.Path);
    EXPECT_EQ(got->IP, c.want.IP);
  }
}

TEST(KeeperFlags, RefusesBadFlagsAndAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string message;
  } cases[] = {
      {{"-port", "1"}, false, "flag provided but not defined: -port"},  // names are exact
      {{"-Port", "12x"}, false, "invalid value \"12x\" for flag -Port: parse error"},
      {{"-Heartbeat"}, false, "flag needs an argument: -Heartbeat"},
      {{"-AutoStart=yes"}, false, "invalid boolean value \"yes\" for -AutoStart: parse error"},
      {{"---Port"}, false, "bad flag syntax: ---Port"},
      {{"-h"}, true, ""},
      {{"--help"}, true, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    ASSERT_FALSE(got) << c.args[0];
    // Help shares the error path with bad flags; the help field tells them apart, and its message
    // is empty.
    EXPECT_EQ(got.error().help, c.help) << c.args[0];
    EXPECT_EQ(got.error().message, c.message);
  }
  // Searches for one entry instead of comparing the whole text, so other flags can change without
  // breaking this check.
  EXPECT_NE(FlagUsage("yub-keeper").find("-Port int\n    \tThe Port for RPC Service (default 5198)"),
            std::string::npos);
}

}  // namespace
}  // namespace yub::keeper::server
