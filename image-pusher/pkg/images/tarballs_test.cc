#include "image-pusher/pkg/images/tarballs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::pkg::images {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

void Put(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, "archive");
}

TEST(ListImageTarballsTest, RelativePathsInWalkOrder) {
  TempDir dir;
  for (const char* p : {"z.tar", "a/b/c.tar", "a.tar", "B.tar", "a/x.y.tar"}) Put(dir / p);
  fs::create_directories(dir / "empty/inner");
  auto list = ListImageTarballs(dir.path());
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(*list, (std::vector<std::string>{"B.tar", "a/b/c.tar", "a/x.y.tar", "a.tar", "z.tar"}));

  TempDir empty;
  EXPECT_EQ(ListImageTarballs(empty.path()).value(), std::vector<std::string>{});
}

TEST(ListImageTarballsTest, AnyOtherFileFailsTheListing) {
  for (const char* bad : {"a/readme.txt", "b.TAR", "c.tar.gz", "tar", "d/.tar.bak"}) {
    TempDir dir;
    Put(dir / "a.tar");
    Put(dir / bad);
    auto list = ListImageTarballs(dir.path());
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error().text, "non image archive encountered in image: " + dir.path() + "/" + bad);
  }
  TempDir dir;
  auto missing = ListImageTarballs(dir / "images");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not list images: lstat " + dir.path() + "/images: no such file or directory");
}

}  // namespace
}  // namespace yub::image_pusher::pkg::images
