/*
 * Runs the file and folder readers against a temporary folder, covering whole contents, sorted
 * names and the step and code reported on failure.
 */
#include "common/sysfile/sysfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "testing/temp_dir.h"

namespace yub::common::sysfile {
namespace {

TEST(SysFile, ReadsWholeFilesAndNamesTheFailedStep) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/data";
  // Larger than ReadAll's 65536-byte buffer, so the content must be joined from several reads. The
  // zero byte shows that it isn't cut like a C string.
  std::string big(200000, 'x');
  big[123456] = '\0';
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read.
  std::ofstream(path, std::ios::binary) << big;
  auto read = ReadWholeFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);

  auto missing = ReadWholeFile(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "open");
  EXPECT_EQ(OpError(missing.error().op, "/x", missing.error().err), "open /x: no such file or directory");

  auto folder = ReadWholeFile(dir.path());  // opens, but reading a folder fails
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().op, "read");
  EXPECT_EQ(folder.error().err, EISDIR);
}

TEST(SysFile, SortedNames) {
  testsupport::TempDir dir;
  for (const char* name : {"b", "a.tar", "B", "c"}) std::ofstream(dir.path() + "/" + name) << "";
  auto names = SortedNames(dir.path());
  ASSERT_TRUE(names);
  // Byte order puts the capital "B" before the lower-case names.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a.tar", "b", "c"}));
  auto missing = SortedNames(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "open");
  EXPECT_EQ(missing.error().err, ENOENT);
}

}  // namespace
}  // namespace yub::common::sysfile
