/*
 * Runs the yub-manager-lab program as a child process and signals it, since the second signal ends
 * the whole process and would take the test down with it.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "testing/process.h"

namespace yub::op::runtime::manager {
namespace {

using namespace std::chrono_literals;

TEST(SignalHandler, FirstSignalStopsInOrderASecondEndsAtOnceWithStatusOne) {
  {
    testsupport::Background lab({testsupport::Bin("yub-manager-lab")});
    ASSERT_TRUE(lab.WaitForOutput("runnable started", 30s)) << lab.Err();
    auto status = lab.Stop(SIGTERM, 30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << lab.Err();
    EXPECT_NE(lab.Out().find("manager stopped"), std::string::npos);
  }
  {
    // The runnable never returns from its stop: the manager would wait out its grace period.
    testsupport::Background lab({testsupport::Bin("yub-manager-lab"), "--block-stop"});
    ASSERT_TRUE(lab.WaitForOutput("runnable started", 30s)) << lab.Err();
    ASSERT_EQ(kill(lab.pid(), SIGTERM), 0);
    // This output shows that the first SIGTERM was handled. Sent back to back, two SIGTERMs could
    // merge into one while pending, and the second would be lost.
    ASSERT_TRUE(lab.WaitForOutput("runnable stopping", 30s));
    auto status = lab.Stop(SIGTERM, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(lab.Out().find("manager stopped"), std::string::npos);
  }
}

}  // namespace
}  // namespace yub::op::runtime::manager
