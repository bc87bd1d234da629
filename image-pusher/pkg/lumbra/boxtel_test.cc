/*
 * Pins down the tool's argument list, the masking of the password and the handling of the tool's
 * process. The first two tests call plain functions with fixed inputs. The other two run real
 * child processes from temporary package roots: a stub that records its calls, then short shell
 * scripts written to the tool's path. Those go through BoxtelCopy as a whole, so they cover
 * starting the tool, collecting its output, its exit status and the error text together.
 */
#include "image-pusher/pkg/lumbra/boxtel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/boxtel_stub.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::pkg::lumbra {
namespace {

using testsupport::BoxtelCalls;
using testsupport::TempDir;
using testsupport::WriteBoxtelStub;

TEST(BoxtelTest, ArgumentListInItsFixedOrder) {
  const BoxtelAuth auth{"admin", "s3cret"};
  const std::vector<std::string> base = {"copy", "--registry-username", "admin", "--registry-password", "s3cret",
                                         "--tar", "/p/images/a/b/c.tar", "--to-repo", "P/a/b/c"};
  // Works on a copy of base, so each expectation appends its own tail to the unchanged common
  // part.
  auto with = [&](std::vector<std::string> tail) {
    auto v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, true, {}),
            with({"--registry-verify-certs=true", "--debug"}));
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, false, {"/ca/one.crt"}),
            with({"--registry-verify-certs=false", "--debug", "--registry-ca-cert-path", "/ca/one.crt"}));
  // Several CA files become one argument joined by commas, not a repeated flag; with an empty
  // list, as in the first case, the flag is left out too.
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, true, {"a.crt", "b.crt"}),
            with({"--registry-verify-certs=true", "--debug", "--registry-ca-cert-path", "a.crt,b.crt"}));
}

TEST(BoxtelTest, MaskSecretWhereItStands) {
  // Both neighbours of a match must be delimiters. In "aa aaa" the match at 0 has the start before
  // it and a blank after it, so it is masked; those at 3 and 4 each touch another "a" and stay. In
  // "abcabc" the first match fails on its right side and the second on its left.
  struct Case {
    std::string text, secret, masked;
  } cases[] = {
      {"pw=abc and abcabc", "abc", "pw=****** and abcabc"},
      {"--registry-password abc --tar x", "abc", "--registry-password ****** --tar x"},
      {"--registry-password=\"abc\", done", "abc", "--registry-password=\"******\", done"},
      {"password abc: refused\nabc", "abc", "password ******: refused\n******"},
      {"nothing here", "abc", "nothing here"},
      {"empty secret", "", "empty secret"},
      // A one-letter secret leaves the words that hold the letter as they are.
      {"Failed to copy /x/o.tar to repo P/o: registry said no to password o", "o",
       "Failed to copy /x/o.tar to repo P/o: registry said no to password ******"},
      {"a a", "a a", "******"},       // a secret with a blank in it
      {"xaaa", "aa", "xaaa"},         // overlapping candidates inside a word
      {"aa aaa", "aa", "****** aaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.text, c.secret), c.masked) << c.text;
}

TEST(BoxtelTest, CopyRunsThePackagesToolAndReportsItsOutputMasked) {
  TempDir root;
  // The stub fails its first call and succeeds afterwards, so one root serves both outcomes below.
  WriteBoxtelStub(root.path(), {.fail_times = 1});
  const BoxtelAuth auth{"admin", "s3cret"};
  auto failed = BoxtelCopy(root.path(), "/x/a.tar", "P/a", auth, true, {});
  ASSERT_FALSE(failed);
  // Both streams are collected; the password the tool echoed is masked.
  EXPECT_EQ(failed.error().text,
            "Failed to copy /x/a.tar to destination repo P/a: copy refused for /x/a.tar\n"
            "registry said no to password ******\n");
  EXPECT_TRUE(BoxtelCopy(root.path(), "/x/a.tar", "P/a", auth, true, {}));
  auto calls = BoxtelCalls(root.path());
  // The failed call is recorded too, so the successful one is the second entry; the assertion also
  // guards the index below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], BoxtelArgs("/x/a.tar", "P/a", auth, true, {}));

  // With no tool in the root the start itself fails, and that reason takes the place of the tool's
  // output in the error text.
  TempDir empty;
  auto missing = BoxtelCopy(empty.path(), "/x/a.tar", "P/a", auth, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to copy /x/a.tar to destination repo P/a: fork/exec " + empty.path() +
                                      "/dependencies/boxtel/boxtel: no such file or directory");
}

// A tool that ends but leaves a child holding its output: the copy ends with the tool, with
// what the tool wrote (also right before it ended) and its status.
TEST(BoxtelTest, CopyEndsWithTheToolNotWithAChildItLeftBehind) {
  struct Case {
    std::string script;
    bool ok;
    std::string output;
  };
  // The background child inherits the pipe, so its end does not come while the child lives. The
  // second script writes without a newline right before it exits, so its text may still be in the
  // pipe when the exit is seen and must be read afterwards.
  for (const Case& c : std::vector<Case>{
           {"echo before; (sleep 60 &); exit 0\n", true, ""},
           {"(sleep 60 &); printf 'last words'; exit 4\n", false, "last words"},
           // The child keeps writing: its output is read only for a short while.
           {"(while :; do echo child; sleep 0.05; done &); echo gone; exit 5\n", false, "gone"},
       }) {
    TempDir root;
    const std::string tool = root / "dependencies/boxtel/boxtel";
    std::filesystem::create_directories(root / "dependencies/boxtel");
    testsupport::WriteFile(tool, "#!/bin/sh\n" + c.script);
    // The tool is executed directly, so the script needs its execute permission.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    auto r = BoxtelCopy(root.path(), "/x/a.tar", "P/a", {"u", "p"}, true, {});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Well above the one second of reading allowed after the exit, yet far below the child's 60
    // seconds, so a slow machine passes and waiting for the child does not.
    EXPECT_LT(took, 15) << c.script;
    EXPECT_EQ(r.has_value(), c.ok) << c.script;
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text.starts_with("Failed to copy /x/a.tar to destination repo P/a: ")) << r.error().text;
      // Searched for rather than compared, because output of the child may follow the tool's own
      // in the third case.
      EXPECT_NE(r.error().text.find(c.output), std::string::npos) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace yub::image_pusher::pkg::lumbra
