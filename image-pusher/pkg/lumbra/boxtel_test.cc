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

TEST(BoxtelTest, MaskSecret) {
  EXPECT_EQ(MaskSecret("pw=abc and abcabc", "abc"), "pw=****** and ************");
  EXPECT_EQ(MaskSecret("nothing here", "abc"), "nothing here");
  EXPECT_EQ(MaskSecret("empty secret", ""), "empty secret");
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
