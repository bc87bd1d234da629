/*
 * Tests the command line through Parse and PrintError, without running a command. The fixture
 * clears the variables the parser reads and creates two certificate files, so results depend only
 * on what each test sets. The cases cover where a value comes from, which usage accompanies an
 * error, what help shows or hides, and how multi-line errors are laid out.
 */
#include "image-pusher/cmd/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::cmd {
namespace {

// Must list every variable bound in the parser; one left out would let the caller's environment
// leak into the tests.
const std::vector<std::string> kEnvNames = {"REPO_PROJECT",     "REPO_USERNAME", "REPO_PASSWORD",
                                            "IS_EXTERNAL_CLUSTER", "PUSH_CONCURRENCY", "RETRIES",
                                            "SKIP_VERIFY_CERTS", "CERT_CA"};

class CliTest : public ::testing::Test {
 protected:
  // Clearing first matters as much as clearing afterwards, since the shell that starts the tests
  // may have these set. The certificates need to exist because --cert-ca rejects paths that do
  // not; their content is not read by the parser.
  void SetUp() override {
    for (const auto& n : kEnvNames) ::unsetenv(n.c_str());
    ca1_ = dir_ / "one.crt";
    ca2_ = dir_ / "two.crt";
    testsupport::WriteFile(ca1_, "ca");
    testsupport::WriteFile(ca2_, "ca");
  }
  // The environment belongs to the process, so values set by one test would otherwise reach the
  // next.
  void TearDown() override {
    for (const auto& n : kEnvNames) ::unsetenv(n.c_str());
  }
  testsupport::TempDir dir_;
  std::string ca1_, ca2_;
};

// Three parses in a fixed order: flags with a clean environment, the environment alone, then flags
// over that same environment. The last relies on the variables set before the second.
TEST_F(CliTest, PushFlagsComeFromTheCommandLineElseTheEnvironmentElseDefaults) {
  // Mixes "--name value" and "--name=value" to show that both spellings work.
  auto defaults = Parse({"push-images", "--project", "P", "--username=u", "--password", "pw"});
  ASSERT_TRUE(defaults) << defaults.error().Message;
  auto& d = std::get<PushImages>(*defaults);
  EXPECT_EQ(d.Project, "P");
  EXPECT_EQ(d.Username, "u");
  EXPECT_EQ(d.Password, "pw");
  EXPECT_EQ(d.IsExternalCluster, "false");
  EXPECT_EQ(d.Concurrency, 3);
  EXPECT_EQ(d.Retries, 3);
  // The placeholder comes through untouched; it is replaced only when a push opens its log.
  EXPECT_EQ(d.PushImageLog, "{{installer-dir}}/push-image.log");
  EXPECT_FALSE(d.SkipVerifyCerts);
  EXPECT_TRUE(d.CertCA.empty());

  ::setenv("REPO_PROJECT", "envP", 1);
  ::setenv("REPO_USERNAME", "envU", 1);
  ::setenv("REPO_PASSWORD", "envPW", 1);
  ::setenv("IS_EXTERNAL_CLUSTER", "False", 1);
  ::setenv("PUSH_CONCURRENCY", "7", 1);
  ::setenv("RETRIES", "1", 1);
  ::setenv("SKIP_VERIFY_CERTS", "true", 1);
  ::setenv("CERT_CA", (ca1_ + "," + ca2_).c_str(), 1);
  auto env = Parse({"push-images"});
  ASSERT_TRUE(env) << env.error().Message;
  auto& e = std::get<PushImages>(*env);
  EXPECT_EQ(e.Project, "envP");
  EXPECT_EQ(e.Username, "envU");
  EXPECT_EQ(e.Password, "envPW");
  // The text is kept as typed, capital letter included, because the field is a string rather than
  // a boolean.
  EXPECT_EQ(e.IsExternalCluster, "False");
  EXPECT_EQ(e.Concurrency, 7);
  EXPECT_EQ(e.Retries, 1);
  EXPECT_TRUE(e.SkipVerifyCerts);
  EXPECT_EQ(e.CertCA, (std::vector<std::string>{ca1_, ca2_}));

  // Zero is accepted for both numbers here, as parsing checks only the type and the range is left
  // to the push. The explicit false has to beat SKIP_VERIFY_CERTS=true.
  auto flags = Parse({"push-images", "--project=P", "--concurrency=0", "--retries", "0", "--skip-verify-certs=false",
                      "--cert-ca", ca2_, "--cert-ca", ca1_, "--push-image-log", "/tmp/x.log"});
  ASSERT_TRUE(flags) << flags.error().Message;
  auto& f = std::get<PushImages>(*flags);
  EXPECT_EQ(f.Project, "P");
  // No --username was given, so this one still falls back to the variable.
  EXPECT_EQ(f.Username, "envU");
  EXPECT_EQ(f.Concurrency, 0);
  EXPECT_EQ(f.Retries, 0);
  EXPECT_FALSE(f.SkipVerifyCerts);
  // The reversed order shows that repeats are kept as typed and that they replace the list from
  // CERT_CA instead of extending it.
  EXPECT_EQ(f.CertCA, (std::vector<std::string>{ca2_, ca1_}));
  EXPECT_EQ(f.PushImageLog, "/tmp/x.log");
}

// Each case compares only the start of the message and of the usage, which leaves room for CLI11's
// own wording after it.
TEST_F(CliTest, CommandLineErrorsCarryTheUsageOfTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // prefix of the error
    std::string usage;    // prefix of the usage
  };
  // Required flags in declared order, then the folded optional ones.
  const std::string push_usage =
      "Usage: image-pusher push-images --project=STRING --username=STRING --password=STRING [flags]";
  // The first two cases never reach a command and get the program's usage. The others fail inside
  // one and get that command's. The line end after "--package=STRING" proves that checksum, having
  // no optional flags, shows no "[flags]".
  const std::vector<Case> cases = {
      {{}, "expected one of \"push-images\", \"verify-integrity\"", "Usage: image-pusher <command> [flags]"},
      {{"push"}, "The following argument was not expected: push", "Usage: image-pusher <command>"},
      {{"push-images", "--username", "u"}, "missing flags: --project=STRING, --password=STRING", push_usage},
      {{"push-images", "--project=P", "--username=u", "--password=p", "--concurrency=abc"}, "Could not convert: --concurrency", push_usage},
      {{"push-images", "--project=P", "--username=u", "--password=p", "--cert-ca", "/no/such.crt"}, "--cert-ca",
       push_usage},
      {{"push-images", "--project=P", "--username=u", "--password=p", "--bogus"}, "The following argument", push_usage},
      {{"checksum"}, "missing flags: --package=STRING", "Usage: image-pusher checksum --package=STRING\n"},
      {{"checksum", "--package", "/no/such/dir"}, "--package", "Usage: image-pusher checksum"},
      {{"verify-integrity", "extra"}, "The following argument was not expected: extra",
       "Usage: image-pusher verify-integrity\n"},
      // The password never shows, even where the value lands in the wrong flag.
      {{"push-images", "--project=P", "--username=u", "--password", "hunter2", "--retries", "hunter2"},
       "Could not convert: --retries = ******", push_usage},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().Message.starts_with(c.message)) << r.error().Message;
    EXPECT_TRUE(r.error().Usage.starts_with(c.usage)) << r.error().Usage;
  }
}

// The hidden command is missing from the overall list yet answers its own --help.
TEST_F(CliTest, HelpIsCompactAndLeavesOutTheHiddenCommand) {
  auto root = Parse({"--help"});
  ASSERT_TRUE(root);
  const std::string& text = std::get<Help>(*root).Text;
  EXPECT_TRUE(text.starts_with("Usage: image-pusher <command> [flags]\n\nYubrel image pusher CLI\n")) << text;
  // Nine spaces: the column is as wide as "verify-integrity", 16, plus 4, less the 11 of
  // "push-images".
  EXPECT_NE(text.find("push-images         Push Yubrel operator and service package and images to a given "
                      "container registry\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("verify-integrity    Verify the integrity of the packages\n"), std::string::npos);
  EXPECT_EQ(text.find("checksum"), std::string::npos);
  EXPECT_EQ(text.find("--project"), std::string::npos);  // subcommands are not expanded

  auto push = Parse({"push-images", "-h"});
  ASSERT_TRUE(push);
  const std::string& ptext = std::get<Help>(*push).Text;
  // Covers a variable alone, a variable with a default, and a default alone, which are the three
  // shapes of the trailing note.
  for (const char* piece : {"--project=STRING", "($REPO_PROJECT)", "--concurrency=INT", "$PUSH_CONCURRENCY; default: 3",
                            "--cert-ca=ca.crt", " Push images progress log (default: {{installer-dir}}/push-image.log)"})
    EXPECT_NE(ptext.find(piece), std::string::npos) << piece << "\n" << ptext;

  auto hidden = Parse({"checksum", "--help"});
  ASSERT_TRUE(hidden);
  EXPECT_NE(std::get<Help>(*hidden).Text.find("package directory"), std::string::npos);
}

// Trailing line ends vanish, while an empty line in the middle is kept and indented.
TEST(PrintErrorTest, ContinuationLinesAreIndentedUnderTheFirst) {
  struct Case {
    std::string text, printed;
  };
  // The length of "image-pusher: error: ", written as a number so that a change of the prefix
  // shows up here.
  const std::string pad(21, ' ');
  const std::vector<Case> cases = {
      {"one line", "image-pusher: error: one line\n"},
      {"first\nsecond\nthird\n\n", "image-pusher: error: first\n" + pad + "second\n" + pad + "third\n"},
      {"a\n\nb", "image-pusher: error: a\n" + pad + "\n" + pad + "b\n"},
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    PrintError(f, c.text);
    // Switching a stream from writing to reading needs a reposition in between, and the text has
    // to be read from its start.
    std::rewind(f);
    std::string got;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) got.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(got, c.printed);
  }
}

}  // namespace
}  // namespace yub::image_pusher::cmd
