// The runner on Windows: an action program (windows.exe) with a child of its own is ended with
// that child at the time limit.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addon-tool/action/program.h"
#include "addon-tool/platform/forwarding_env.h"
#include "testing/process.h"
#include "testing/process_win32.h"
#include "testing/temp_dir.h"

namespace yub::addon::action {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Hands the started program to the runner only once it has started its child (the file "ready"
// in its folder names both), so that a short time limit runs out while both run.
class ReadyEnv final : public platform::ForwardingEnv {
 public:
  Result<std::unique_ptr<platform::Process>> StartProcess(const platform::ProcessOptions& o) override {
    auto started = ForwardingEnv::StartProcess(o);
    if (!started) return started;
    std::string file = o.working_dir + "\\ready";
    for (int i = 0; i < 3000 && pids.size() < 2; ++i) {
      std::istringstream in(testsupport::ReadFile(file));
      pids.clear();
      for (DWORD pid; in >> pid;) pids.push_back(pid);
      if (pids.size() < 2) std::this_thread::sleep_for(10ms);
    }
    return started;
  }
  std::vector<DWORD> pids;
};

TEST(ProgramWin32Test, TimeLimitEndsTheProgramAndItsChild) {
  testsupport::TempDir tmp("action");
  std::filesystem::create_directories(tmp / "act");
  std::filesystem::copy_file(testsupport::BuildDir("addon-tool/platform/env_win32_helper.exe"),
                             tmp / "act/windows.exe");
  ReadyEnv env;
  Program p;
  p.dir = tmp / "act";
  p.env = &env;
  p.minute = 50ms;
  auto result = p.Execute(json("spawn"), 1);
  ASSERT_EQ(env.pids.size(), 2u) << "the program did not start its child";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Plain(), "time limit of 1 minutes exceeded: signal: killed");
  for (DWORD pid : env.pids) EXPECT_TRUE(testsupport::Ends(pid)) << "left running: " << pid;
}

}  // namespace
}  // namespace yub::addon::action
