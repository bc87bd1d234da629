/*
 * Exercises the platform layer through the shared Env::Default() against the real system, with no
 * fakes. File cases work inside a fresh temporary folder, each step building on what the previous
 * ones left on disk. Failures are checked down to their exact text, so rewording an error in Env
 * breaks these cases. The process case depends on the host: the binary's name, a loopback
 * interface and the live thread count.
 */
#include "addon-tool/platform/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "testing/temp_dir.h"

namespace yub::addon::platform {
namespace {

TEST(EnvTest, FilesAndFolders) {
  testsupport::TempDir tmp;
  Env& env = Env::Default();
  std::string dir = tmp / "a/b";
  ASSERT_TRUE(env.CreateDirs(dir, 0755));
  ASSERT_TRUE(env.CreateDirs(dir, 0755));  // already there
  auto f = env.OpenAppend(dir + "/z.log", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Append("one "));
  ASSERT_TRUE((*f)->Append("two"));
  ASSERT_TRUE((*f)->Sync());
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(env.ReadFile(dir + "/z.log").value(), "one two");
  ASSERT_TRUE(env.CreateDirs(dir + "/m", 0755));
  // The relative target resolves against the link's own folder. Entries are made in the order
  // z.log, m, k, the reverse of the listing expected below, so creation order cannot pass for
  // sorting.
  ASSERT_EQ(::symlink("z.log", (dir + "/k").c_str()), 0);

  auto list = env.ListDir(dir);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "k");
  EXPECT_EQ((*list)[0].kind, FileKind::kSymlink);
  EXPECT_EQ((*list)[1].name, "m");
  EXPECT_EQ((*list)[1].kind, FileKind::kDirectory);
  EXPECT_EQ((*list)[2].name, "z.log");
  EXPECT_EQ((*list)[2].kind, FileKind::kRegular);

  EXPECT_EQ(env.Stat(dir + "/k", true)->kind, FileKind::kRegular);
  EXPECT_EQ(env.Stat(dir + "/k", false)->kind, FileKind::kSymlink);
  EXPECT_EQ(env.Stat(dir + "/z.log", true)->size, 7u);

  ASSERT_TRUE(env.Rename(dir + "/z.log", dir + "/y.log"));
  ASSERT_TRUE(env.RemoveFile(dir + "/y.log"));
  auto missing = env.Stat(dir + "/y.log", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Plain(), "lstat " + dir + "/y.log: No such file or directory");
  EXPECT_FALSE(env.ReadFile(dir + "/y.log"));
  EXPECT_FALSE(env.ListDir(dir + "/none"));
  // A file in the way of a folder is refused.
  ASSERT_TRUE(env.OpenAppend(tmp / "file", 0600));
  // mkdir on "file" gives EEXIST, which CreateDirs tolerates; the error comes from the next step,
  // "file/sub".
  EXPECT_FALSE(env.CreateDirs(tmp / "file/sub", 0755));
}

TEST(EnvTest, WriteFileCreatesOrTruncates) {
  testsupport::TempDir tmp;
  Env& env = Env::Default();
  std::string path = tmp / "w.txt";
  // The umask would strip bits from the mode asked for: 077 would turn 0640 into 0600. It is
  // process-wide, so it is restored before an assertion can leave the test.
  mode_t old = ::umask(0);
  auto created = env.WriteFile(path, "a longer first content", 0640);
  ::umask(old);
  ASSERT_TRUE(created);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Shorter on purpose: without truncation the file would read "shortger first content".
  ASSERT_TRUE(env.WriteFile(path, "short", 0600));
  EXPECT_EQ(env.ReadFile(path).value(), "short");
  ASSERT_TRUE(::stat(path.c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its bits
  ASSERT_TRUE(env.WriteFile(path, "", 0600));
  EXPECT_EQ(env.ReadFile(path).value(), "");
  auto failed = env.WriteFile(tmp / "none/w.txt", "x", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Plain(), "open " + (tmp / "none/w.txt") + ": No such file or directory");
}

TEST(EnvTest, ProcessFacts) {
  Env& env = Env::Default();
  EXPECT_TRUE(env.ExecutablePath()->ends_with("/yub_addon_platform_test"));
  EXPECT_TRUE(env.IsAbsolute(env.WorkingDir().value()));
  EXPECT_FALSE(env.IsAbsolute("rel/path"));
  auto interfaces = env.NetworkInterfaces();
  ASSERT_TRUE(interfaces);
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const NetworkInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->hardware_address, "");  // the loopback's address is all zero

  // Compared relatively, as the test process may already run other threads.
  int before = env.ThreadCount();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) env.SleepFor(std::chrono::milliseconds(1));
  });
  // EXPECT, not ASSERT: returning here would destroy a joinable thread, which terminates the
  // process.
  EXPECT_EQ(env.ThreadCount(), before + 1);
  stop = true;
  t.join();
}

}  // namespace
}  // namespace yub::addon::platform
