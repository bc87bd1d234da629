// yub as its users meet it, without a keeper: parsing, help, prompts and failures that
// happen before or at the first keeper call.
#include <gtest/gtest.h>

#include "testing/ports.h"
#include "testing/process.h"

namespace {

using yub::testsupport::Bin;
using yub::testsupport::RunProgram;

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // part of standard output
  std::string err;      // whole standard error ("*" = not checked)
  std::string stdin_data = "";
};

void Check(const Case& c) {
  std::vector<std::string> argv{Bin("yub")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = RunProgram(argv, {.stdin_data = c.stdin_data, .env = {{"TERM", "dumb"}}});
  std::string line;
  for (const auto& a : c.args) line += a + " ";
  EXPECT_EQ(r.exit_code, c.status) << line << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find(c.out_has), std::string::npos) << line << "\n" << r.out;
  if (c.err != "*") {
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST(Yub, HelpVersionAndCommandResolution) {
  for (const Case& c : std::vector<Case>{
           {{}, 0, "NAME:\n\tyub - Halvek", ""},
           {{"--version"}, 0, "yub version ", ""},
           {{"-h"}, 0, "\nCOMMANDS:\n", ""},
           {{"help", "args"}, 0, "NAME:\n\targs - Set / get / del / show current configuration\n", ""},
           {{"s"}, 1, "unknown command \"s\" for \"yub\"\n",
            "Error: unknown command \"s\" for \"yub\"\n\nDid you mean this?\n\tdb\n\tservice\n\tui\n\tecs\n"
            "\tshow\n\tsupport\n\nRun 'yub --help' for usage.\n"},
           {{"bogus"}, 1, "unknown command \"bogus\" for \"yub\"", "*"},
           // unique prefixes resolve level by level; groups print their usage
           {{"serv"}, 0, "NAME:\n\tservice - Start / stop / restart / show YUB middleware\n", ""},
           {{"service", "bogus"}, 0, "NAME:\n\tservice - Start", ""},
           {{"jvm", "sh", "--help"}, 0, "NAME:\n\tjvmargs show - Show all YUB arguments\n", ""},
           {{"--port", "7", "ar", "g", "-h"}, 0, "NAME:\n\targs get - Get YUB service argument by key\n", ""},
       }) {
    Check(c);
  }
}

TEST(Yub, ParserErrorsEndWithStatusOne) {
  const std::string kPortError = "invalid argument \"abc\" for \"--port\" flag: parsing \"abc\": invalid syntax";
  for (const Case& c : std::vector<Case>{
           {{"args", "show", "--port", "abc"}, 1, "NAME:\n\targs show", "Error: " + kPortError + "\n\n"},
           {{"args", "show", "--port", "abc"}, 1, kPortError + "\n", "*"},
           {{"args", "show", "--bogus"}, 1, "unknown flag: --bogus\n", "Error: unknown flag: --bogus\n\n"},
           {{"args", "get", "-x"}, 1, "unknown shorthand flag: 'x' in -x\n", "*"},
           {{"args", "set", "-k"}, 1, "flag needs an argument: 'k' in -k\n", "*"},
           {{"--version", "args"}, 1, "unknown flag: --version\n", "*"},
       }) {
    Check(c);
  }
}

TEST(Yub, ArgumentCountsPromptsAndPortAreCheckedBeforeAnyCall) {
  for (const Case& c : std::vector<Case>{
           {{"args", "get", "a", "b"}, 1, "",
            "Error: Fail to get YUB service argument as\nInput is invalid: accept at most 1 args, got 2 args\n"},
           {{"args", "set", "x"}, 1, "",
            "Error: Fail to set YUB service argument as\nInput is invalid: accept 0 args, got 1 args\n"},
           {{"jvmargs", "show", "x"}, 1, "", "*"},
           {{"args", "show", "x"}, 1, "", "*"},
           // prompts: label and colon; an empty answer is refused with status 2
           {{"args", "get"}, 2, "Key   : ", "Error: Fail to get YUB service argument as\nKey    can't be empty\n", "\n"},
           {{"args", "set", "-k", "a"}, 2, "Value : ", "Error: Fail to set YUB service argument as\nEOF\n", ""},
           {{"args", "show", "--port", "0"}, 4, "", "Error: Fail to show YUB service arguments as\nport 0 is invalid\n"},
           {{"args", "show", "--port=65536"}, 4, "", "*"},
           {{"jvmargs", "del", "--port", "-1"}, 4, "",
            "Error: Fail to del the java options argument as\nport -1 is invalid\n"},
       }) {
    Check(c);
  }
}

TEST(Yub, KeeperDownIsAnAccessFailure) {
  int port = yub::testsupport::FreePort();
  auto r = RunProgram({Bin("yub"), "args", "show", "--port", std::to_string(port)});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.err.starts_with("Error: Fail to show YUB service arguments as\n"
                                "Access keeper: rpc error: code = Unavailable desc = "))
      << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
