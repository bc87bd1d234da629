/*
 * Tests the message and port helpers directly, and the collection of passwords and values through
 * death tests. Each collection runs in a child process with typed text in place of standard input.
 * The child exits with the status that the step answered and prints accepted values on standard
 * error, so an expectation pins both the status and the text.
 */
#include "admin-tool/cli/cmd/background.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "admin-tool/cli/model/checker.h"

namespace yub::admin::cmd {
namespace {

TEST(HumanRPC, RemovesOnlyTheUnknownPrefix) {
  EXPECT_EQ(HumanRPC("Access keeper: rpc error: code = Unknown desc = Key does not exist!"),
            "Access keeper: Key does not exist!");
  EXPECT_EQ(HumanRPC("rpc error: code = Unknown desc = a rpc error: code = Unknown desc = b"), "a b");
  EXPECT_EQ(HumanRPC("rpc error: code = Unavailable desc = down"), "rpc error: code = Unavailable desc = down");
  // Percent signs must come through unchanged: the message is plain text, not a format string.
  EXPECT_EQ(HumanRPC("100% %s %v"), "100% %s %v");
}

TEST(GetEndpoint, AcceptsOnlyRealPorts) {
  // Both ends of the valid range; the second loop takes the nearest values outside it and a
  // negative one.
  for (long long port : {1LL, 65535LL}) {
    EXPECT_EQ(*GetEndpoint({.host = "keeper.local", .port = port}), "keeper.local:" + std::to_string(port));
  }
  for (long long port : {0LL, 65536LL, -1LL}) {
    EXPECT_EQ(GetEndpoint({.host = "keeper.local", .port = port}).error().Text(),
              "port " + std::to_string(port) + " is invalid");
  }
}

}  // namespace
}  // namespace yub::admin::cmd

namespace yub::admin::cmd {
namespace {

// Runs the password step with the given flag value, force and typed input.
void Password(std::string secret, bool force, const std::string& typed) {
  std::istringstream in(typed);
  // The old buffer is not put back, because the process ends below while `in` still exists.
  std::cin.rdbuf(in.rdbuf());
  // Turns the lambda's result into the child's exit status without running destructors or exit
  // handlers. The text on cerr still arrives, as cerr is not buffered.
  std::_Exit([&] {
    auto bg = Background::New(cli::Invocation{}, "set x");
    if (auto ok = bg->MustGetPassword(&secret, force); !ok) return ok.error().status;
    std::cerr << "accepted " << secret;
    return 0;
  }());
}

TEST(MustGetPassword, PolicyForceAndPrompt) {
  // This style runs the test binary anew for each death test instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string weak = "abc";
  EXPECT_EXIT(Password(weak, false, ""), ::testing::ExitedWithCode(2),
              "^Error: Fail to set x as\nThe given password does not meet criteria of the enforcing password "
              "policy:\nN  \\[At least 8 characters in length\\]\n(.|\n)*\nIf you would like to turn off the "
              "password enforcement, please append argument force to the command.\n\n$");
  EXPECT_EXIT(Password(weak, true, ""), ::testing::ExitedWithCode(0), "accepted abc");
  EXPECT_EXIT(Password("Abcdef1!", false, ""), ::testing::ExitedWithCode(0), "accepted Abcdef1!");
  // From the prompt: empty is refused even with force; a weak one needs a yes.
  EXPECT_EXIT(Password("", true, "\n"), ::testing::ExitedWithCode(2),
              "^Error: Fail to set x as\npassword can't be empty\n$");
  EXPECT_EXIT(Password("", false, "abc\ny\n"), ::testing::ExitedWithCode(0), "accepted abc");
  // The blank second line answers the confirmation and counts as no, so the policy text is the
  // reported cause.
  EXPECT_EXIT(Password("", false, "abc\n\n"), ::testing::ExitedWithCode(2),
              "^Error: Fail to set x as\nThe given password does not meet criteria");
  EXPECT_EXIT(Password("", true, "abc\n"), ::testing::ExitedWithCode(0), "accepted abc");
  // No typed line at all is a failed read, reported as EOF, unlike the blank line above, which is
  // an empty password.
  EXPECT_EXIT(Password("", false, ""), ::testing::ExitedWithCode(2), "^Error: Fail to set x as\nEOF\n$");
}

TEST(Recorders, FlagsThenArgumentsThenPrompts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::string flag, std::vector<std::string> args, const std::string& typed) {
    std::istringstream in(typed);
    std::cin.rdbuf(in.rdbuf());
    std::string second;
    std::_Exit([&] {
      auto bg = Background::New(cli::Invocation{nullptr, args}, "get x", {&model::CheckAtMostOneArgs});
      if (!bg) return bg.error().status;
      bg->SetValues({{&flag, "Key   ", ""}, {&second, "Other ", "some help"}});
      if (auto ok = bg->MustGetValues({RecordFromFlag, RecordFromArgs, RecordFromPrompt}); !ok)
        return ok.error().status;
      std::cerr << "[" << flag << "][" << second << "]";
      return 0;
    }());
  };
  // The argument belongs to the first value, which the flag already holds, so it is dropped and
  // the second value is still prompted for.
  EXPECT_EXIT(run("f", {"a"}, "o\n"), ::testing::ExitedWithCode(0), "\\[f\\]\\[o\\]");
  EXPECT_EXIT(run("", {"a"}, "o\n"), ::testing::ExitedWithCode(0), "\\[a\\]\\[o\\]");
  // The "?" is not taken as a value: it asks for the help text, and the next line, o, becomes the
  // answer.
  EXPECT_EXIT(run("", {}, "k\n?\no\n"), ::testing::ExitedWithCode(0), "\\[k\\]\\[o\\]");
  EXPECT_EXIT(run("", {}, "k\n\n"), ::testing::ExitedWithCode(2), "Other  can't be empty");
  // Two arguments fail in New, before any value is set or prompted for.
  EXPECT_EXIT(run("", {"a", "b"}, ""), ::testing::ExitedWithCode(1),
              "^Error: Fail to get x as\nInput is invalid: accept at most 1 args, got 2 args\n$");
}

}  // namespace
}  // namespace yub::admin::cmd
