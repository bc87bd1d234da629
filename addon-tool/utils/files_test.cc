/*
 * Checks the file helpers on real temporary folders through the default Env, and the path helpers
 * on tables of input and expected text. Each test that needs files builds its own tree with Touch
 * first, then compares whole result lists, so order counts as well as content. Error texts are
 * compared in full too, which ties these tests to the system's wording.
 */
#include "addon-tool/utils/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::utils {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

void Touch(const std::string& path) {
  // A fatal assertion leaves just this helper, not the calling test, and needs a function that
  // returns void.
  ASSERT_TRUE(platform::Env::Default().CreateDirs(path.substr(0, path.rfind('/')), 0755));
  WriteFile(path, "x");
}

TEST(FilesTest, ExistsAndAbsolutePaths) {
  TempDir tmp;
  Touch(tmp / "f.txt");
  EXPECT_TRUE(FileExists(tmp / "f.txt"));
  EXPECT_FALSE(FileExists(tmp.path()));
  EXPECT_FALSE(FileExists(tmp / "none"));
  EXPECT_TRUE(DirExists(tmp.path()));
  EXPECT_FALSE(DirExists(tmp / "f.txt"));
  EXPECT_FALSE(DirExists(tmp / "none"));
  ASSERT_EQ(::symlink((tmp / "f.txt").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(FileExists(tmp / "link"));

  // An absolute path keeps its "..", while the relative one below is cleaned after joining.
  EXPECT_EQ(GetAbsPath("/a/../b").value(), "/a/../b");
  auto wd = platform::Env::Default().WorkingDir().value();
  EXPECT_EQ(GetAbsPath("x/./y/../z").value(), wd + "/x/z");
}

TEST(FilesTest, PathHelpers) {
  std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"}, {"a/..", "."},
      {"/", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  std::vector<std::pair<std::string, std::string>> ext = {
      {"a/b.zip", ".zip"}, {"a.b/c", ""}, {"a\\b.c\\d", ""}, {"x.tar.gz", ".gz"}, {".hidden", ".hidden"},
  };
  for (const auto& [in, want] : ext) EXPECT_EQ(PathExt(in), want) << in;
}

TEST(FilesTest, FindFilesWithExtension) {
  TempDir tmp;
  Touch(tmp / "root/b/a.ZIP");
  Touch(tmp / "root/a.zip");
  Touch(tmp / "root/c/d/e.zip");
  Touch(tmp / "root/c.zip.txt");
  ASSERT_TRUE(platform::Env::Default().CreateDirs(tmp / "root/dir.zip", 0755));
  // A link to a folder of zips is not followed.
  Touch(tmp / "other/z.zip");
  ASSERT_EQ(::symlink((tmp / "other").c_str(), (tmp / "root/l").c_str()), 0);
  // Nor is a link to a zip that bears the extension.
  ASSERT_EQ(::symlink((tmp / "other/z.zip").c_str(), (tmp / "root/m.zip").c_str()), 0);
  std::string root = tmp / "root";

  // The trailing slash must not show up as "//" in the results.
  auto all = FindFilesWithExtension(root + "/", ".zip");
  ASSERT_TRUE(all) << all.error().Plain();
  // "a.ZIP" shows that case is ignored; "c.zip.txt", the folder "dir.zip" and both links must be
  // missing.
  EXPECT_EQ(*all, (std::vector<std::string>{root + "/a.zip", root + "/b/a.ZIP", root + "/c/d/e.zip"}));

  auto one = FindSingleFileWithExtension(tmp / "root/b", ".zip");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, root + "/b/a.ZIP");

  auto many = FindSingleFileWithExtension(root, ".zip");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Plain(), "more than one file with extension: .zip found at: " + root);
  auto none = FindSingleFileWithExtension(root, ".ova");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Plain(), "no file with extension .ova found at: " + root);
  auto missing = FindSingleFileWithExtension(tmp / "gone", ".zip");
  ASSERT_FALSE(missing);
  // The text starts with "lstat" because the root is examined before any folder is listed.
  EXPECT_EQ(missing.error().Plain(), "lstat " + (tmp / "gone") + ": No such file or directory");
  EXPECT_NE(missing.error().Stack(), nullptr);
}

TEST(FilesTest, FindFilesInDirWithoutExtension) {
  TempDir tmp;
  Touch(tmp / "Icon.png");
  Touch(tmp / "icon.svg");
  Touch(tmp / "icons.png");
  Touch(tmp / "sub/icon.png");
  // A folder with the right name must not be returned, and neither must the match inside "sub".
  ASSERT_TRUE(platform::Env::Default().CreateDirs(tmp / "icon", 0755));
  auto found = FindFilesInDirWithoutExtension(tmp.path(), "icon");
  ASSERT_TRUE(found);
  // Upper case sorts before lower case in byte order, so "Icon.png" comes first.
  EXPECT_EQ(*found, (std::vector<std::string>{tmp / "Icon.png", tmp / "icon.svg"}));
  auto missing = FindFilesInDirWithoutExtension(tmp / "none", "icon");
  ASSERT_FALSE(missing);
  // Here it is "open", since this search lists the folder without a Stat before it.
  EXPECT_EQ(missing.error().Plain(), "open " + (tmp / "none") + ": No such file or directory");
}

}  // namespace
}  // namespace yub::addon::utils
