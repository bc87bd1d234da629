/*
 * Runs the conversion over a table of codes, with each record wrapped once to show that it is
 * found inside a chain, and then over errors that must come back as they were.
 */
#include "operator/internal/crclient/meta/errors.h"

#include <gtest/gtest.h>

#include "operator/kube/errors.h"
#include "operator/plrclient/types.h"

namespace yub::op::internal::crclient::meta {
namespace {

TEST(FromPLRErrorTest, ConvertsAWrappedPelloryError) {
  struct Case {
    int code;
    std::string reason;
  };
  // 403 and 404 share a reason, the first by a special rule and the second by losing the blank of
  // its phrase; 599 has no phrase.
  const Case cases[] = {{403, "NotFound"}, {404, "NotFound"}, {412, "PreconditionFailed"},
                        {500, "InternalServerError"}, {599, ""}};
  for (const auto& c : cases) {
    base::Error plr = plrclient::MakeError({.Message = "m", .MajorErrorCode = c.code, .MinorErrorCode = "x"});
    base::Error err = FromPLRError("yubrel.halvek.io", "YUBApp", "urn:id", "app-1",
                                   base::Wrap(plr, "get entity"));
    const auto* status = err.As<kube::StatusError>();
    ASSERT_NE(status, nullptr) << c.code;
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->reason, c.reason);
    EXPECT_EQ(status->status, "Failure");
    EXPECT_EQ(status->message, fmt::format("[{} x] m, entity: [urn:id app-1]", c.code));
    // The wrapping text "get entity" appears in neither string.
    EXPECT_EQ(err.Text(), status->message);
    EXPECT_EQ(status->group, "yubrel.halvek.io");
    EXPECT_EQ(status->kind, "YUBApp");
    EXPECT_EQ(status->name, "app-1");
    EXPECT_EQ(status->uid, "urn:id");
  }
  // The code stays 403, so the check must succeed through the reason.
  EXPECT_TRUE(kube::IsNotFound(FromPLRError("g", "k", "i", "n", plrclient::MakeError({.MajorErrorCode = 403}))));
}

TEST(FromPLRErrorTest, OtherErrorsPassUnchanged) {
  EXPECT_FALSE(FromPLRError("g", "k", "i", "n", base::Error()));
  base::Error plain = base::Error::New("boom");
  EXPECT_EQ(FromPLRError("g", "k", "i", "n", plain), plain);
  // A failed task has a major code as well but is another type, so the lookup misses it.
  base::Error task = plrclient::MakeTaskFailure({.Message = "task failed", .MajorErrorCode = 500});
  base::Error out = FromPLRError("g", "k", "i", "n", task);
  EXPECT_EQ(out, task);
  EXPECT_EQ(out.As<kube::StatusError>(), nullptr);
}

}  // namespace
}  // namespace yub::op::internal::crclient::meta
