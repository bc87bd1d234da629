/*
 * Runs real sh commands to check captured streams, the timeout and stopping by signal.
 */
#include "testing/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testing/temp_dir.h"

namespace yub::testsupport {

TEST(ProcessTest, CapturesOutputStatusAndStdin) {
  auto r = RunProgram({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = "hello"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ProcessTest, TimeoutKillsTheProcessGroup) {
  auto r = RunProgram({"sh", "-c", "sleep 30"}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
}

TEST(ProcessTest, BackgroundStopsOnSignal) {
  TempDir dir;
  // The exec puts sleep in the shell's place, so SIGTERM (15) sent to the pid ends sleep itself
  // and Stop returns 143. Waiting for "ready" proves the shell had started.
  Background bg({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(bg.WaitForOutput("ready", std::chrono::seconds(5)));
  EXPECT_EQ(bg.Stop(SIGTERM), 128 + SIGTERM);
}

}  // namespace yub::testsupport
