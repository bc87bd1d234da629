// Which request record a retry picks, over request records kept by the fake.
#include "addon-tool/cmd/instance/retry/retry.h"
#include "addon-tool/cmd/instance/context_test_peer.h"

#include <gtest/gtest.h>

#include "addon-tool/plr/rde/rde_stand.h"

namespace yub::addon::cmd::instance::retry {
namespace {

namespace request = yub::addon::instance::request;

// "<operation>:<status>" with status "ok", "failed" or "running", oldest first.
struct Case {
  std::vector<std::string> records;
  std::string operation;  // what the command retries; empty: any
  int found;              // index into records; -1: nothing
};

// Each case writes its records through the real request type and then asks only for the search, so
// no operation is run again. The cases cover a success that hides older failures, running records
// that are passed over, and an operation the retry would later refuse but the search still finds.
TEST(FindRetryRequest, TheNewestFailureOfTheOperationUpToTheLastSuccess) {
  const Case cases[] = {
      {{}, "", -1},
      {{"create:failed"}, "", 0},
      {{"create:ok"}, "", -1},
      {{"create:failed", "publish:ok"}, "", -1},
      {{"create:ok", "delete:failed", "publish:running"}, "", 1},
      {{"upgrade:failed", "delete:failed"}, "", 1},
      {{"upgrade:failed", "delete:failed"}, "upgrade", 0},
      {{"upgrade:failed", "create:ok", "delete:failed"}, "upgrade", -1},
      {{"upgrade:failed", "upgrade:running"}, "upgrade", 0},
      {{"rollback:failed"}, "upgrade", -1},
      {{"upgrade:failed", "rollback:failed"}, "rollback", 1},
      {{"backup:failed"}, "", 0},
  };
  for (const Case& c : cases) {
    // A stand for each case keeps the records of one out of the next.
    plr::rde::RdeStand s;
    ASSERT_TRUE(request::EntityTypeSpec().GetLocalType(s.client).Realize());
    Context ctx;
    ContextTestPeer::Inputs(ctx).Client = s.client;
    for (const std::string& record : c.records) {
      const auto colon = record.find(':');
      auto r = request::NewRequest(s.client, {"acme", "db", "a1"}, record.substr(0, colon), {}, "admin", 1, "");
      ASSERT_TRUE(r) << r.error().Plain();
      const std::string status = record.substr(colon + 1);
      // A new request is already running, so "running" needs no branch.
      if (status == "ok") {
        ASSERT_TRUE(r->Complete());
      } else if (status == "failed") {
        ASSERT_TRUE(r->Fail("broke"));
      }
      // Appended oldest first, the order the search relies on when it walks the list from its end.
      ContextTestPeer::Requests(ctx).push_back(std::move(*r));
    }
    RealizeContext rc{.Ctx = ctx, .Operation = c.operation};
    const request::Request* found = rc.findRetryRequest();
    const std::string label = ::testing::PrintToString(c.records) + " " + c.operation;
    if (c.found < 0) {
      EXPECT_EQ(found, nullptr) << label;
    } else {
      // Compares addresses, not contents: the result must be the context's own record and not a
      // copy. The cast is sound because negative indexes took the other branch.
      EXPECT_EQ(found, &ctx.Requests()[static_cast<std::size_t>(c.found)]) << label;
    }
  }
}

}  // namespace
}  // namespace yub::addon::cmd::instance::retry
