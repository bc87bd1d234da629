#include "image-pusher/pkg/lumbra/boxtel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/boxtel_stub.h"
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
  auto with = [&](std::vector<std::string> tail) {
    auto v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, true, {}),
            with({"--registry-verify-certs=true", "--debug"}));
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, false, {"/ca/one.crt"}),
            with({"--registry-verify-certs=false", "--debug", "--registry-ca-cert-path", "/ca/one.crt"}));
  EXPECT_EQ(BoxtelArgs("/p/images/a/b/c.tar", "P/a/b/c", auth, true, {"a.crt", "b.crt"}),
            with({"--registry-verify-certs=true", "--debug", "--registry-ca-cert-path", "a.crt,b.crt"}));
}

TEST(BoxtelTest, MaskSecretWhereItStands) {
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
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], BoxtelArgs("/x/a.tar", "P/a", auth, true, {}));

  TempDir empty;
  auto missing = BoxtelCopy(empty.path(), "/x/a.tar", "P/a", auth, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Failed to copy /x/a.tar to destination repo P/a: fork/exec " + empty.path() +
                                      "/dependencies/boxtel/boxtel: no such file or directory");
}

}  // namespace
}  // namespace yub::image_pusher::pkg::lumbra
