/*
 * Builds small package folders on disk and checks the listing and the file judgement against the
 * exact error texts. The listing tests use plain files, since there the names, their order and the
 * extension decide. The refusal test is a table: each case adds at most one unusual entry to the
 * same two archives, runs the folder check and compares the outcome with the expected text, where
 * nothing means accepted. Its last part asks about single files, where a linked folder on the way
 * matters.
 */
#include "image-pusher/pkg/images/tarballs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::pkg::images {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Creates the parent folders first, so a case can name a nested path in one step. The content is
// the same each time because the checks look at names, kinds and places.
void Put(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, "archive");
}

TEST(ListImageTarballsTest, RelativePathsInWalkOrder) {
  TempDir dir;
  for (const char* p : {"z.tar", "a/b/c.tar", "a.tar", "B.tar", "a/x.y.tar"}) Put(dir / p);
  // Folders without files must neither show up in the list nor fail it.
  fs::create_directories(dir / "empty/inner");
  auto list = ListImageTarballs(dir.path());
  ASSERT_TRUE(list) << list.error().text;
  // Entries are compared within one folder, not as whole paths: the folder "a" sorts before
  // "a.tar", so its files come first, although "a.tar" is smaller than "a/b/c.tar" as a full
  // string ("." is below "/"). The capital "B" precedes the small letters in byte order.
  EXPECT_EQ(*list, (std::vector<std::string>{"B.tar", "a/b/c.tar", "a/x.y.tar", "a.tar", "z.tar"}));

  TempDir empty;
  EXPECT_EQ(ListImageTarballs(empty.path()).value(), std::vector<std::string>{});
}

TEST(ListImageTarballsTest, AnyOtherFileFailsTheListing) {
  // Each name misses the extension in another way: none of it, other case, not at the end, no dot,
  // and ".tar" followed by more. The valid a.tar beside it must not rescue the listing.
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

// What reaches boxtel must be one of the package's own regular files; each refusal names the
// entry. "@" stands for the package, "%" for a folder outside it.
TEST(CheckPackageFilesTest, RefusesWhatIsNotARegularFileOfThePackage) {
  TempDir outside;
  Put(outside / "secret.tar");
  struct Case {
    std::string name;
    std::function<bool(const TempDir&)> make;  // false: cannot be made here
    std::string error;  // empty: accepted
  };
  // A link count cannot tell where the other name lies, so two names inside the package are
  // refused as well; b.tar is the one reported because it comes before c.tar in the walk.
  const std::vector<Case> cases = {
      {"plain archives", [](const TempDir&) { return true; }, ""},
      {"a FIFO",
       [](const TempDir& r) { return ::mkfifo((r / "images/a/fifo.tar").c_str(), 0644) == 0; },
       "refusing @/images/a/fifo.tar: it is a FIFO, not a regular file of the package"},
      {"a device",
       [](const TempDir& r) { return ::mknod((r / "images/null.tar").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "refusing @/images/null.tar: it is a character device, not a regular file of the package"},
      {"a hard link to a file outside",
       [&](const TempDir& r) { return ::link((outside / "secret.tar").c_str(), (r / "images/in.tar").c_str()) == 0; },
       "refusing @/images/in.tar: it has 2 hard links, so it may be a file outside the package"},
      {"two names of one archive inside",
       [](const TempDir& r) { return ::link((r / "images/b.tar").c_str(), (r / "images/c.tar").c_str()) == 0; },
       "refusing @/images/b.tar: it has 2 hard links, so it may be a file outside the package"},
      {"a link to a file outside",
       [&](const TempDir& r) { return ::symlink((outside / "secret.tar").c_str(), (r / "images/s.tar").c_str()) == 0; },
       "refusing the link @/images/s.tar: its target %/secret.tar is outside the package"},
      {"a link to a FIFO inside",
       [](const TempDir& r) {
         // The FIFO stands beside images, not in it, so the folder check can meet it through the
         // link alone. The target is relative to the link's own folder.
         return ::mkfifo((r / "other.fifo").c_str(), 0644) == 0 &&
                ::symlink("../other.fifo", (r / "images/f.tar").c_str()) == 0;
       },
       "refusing the link @/images/f.tar: its target @/other.fifo is a FIFO, not a regular file of the package"},
      {"a link to a folder inside",
       [](const TempDir& r) { return ::symlink("a", (r / "images/d.tar").c_str()) == 0; },
       "refusing the link @/images/d.tar: its target @/images/a is a folder, not a regular file of the package"},
      {"a link to an archive inside",
       [](const TempDir& r) { return ::symlink("b.tar", (r / "images/e.tar").c_str()) == 0; }, ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    Put(root / "images/a/x.tar");
    Put(root / "images/b.tar");
    // Some entries need rights the test process may lack, as a device node commonly does; such a
    // case is skipped rather than failed.
    if (!c.make(root)) {
      std::printf("[ skipped ] %s: cannot be made here (%s)\n", c.name.c_str(), std::strerror(errno));
      continue;
    }
    auto r = CheckPackageFiles(root.path(), root / "images");
    // The paths serve as replacement text, so they must hold no "$", which is special there, and
    // the package path no "%", which the second pass would replace.
    std::string want = std::regex_replace(std::regex_replace(c.error, std::regex("@"), root.path()),
                                          std::regex("%"), outside.path());
    // An accepted result is turned into the empty text, so one comparison covers both outcomes and
    // also catches a refusal with the wrong reason.
    EXPECT_EQ(r ? "" : r.error().text, want) << c.name;
  }

  // One file (the tool): the same judgement, and a folder on its way that leads out is seen.
  TempDir root;
  Put(root / "dependencies/boxtel/boxtel");
  EXPECT_TRUE(CheckPackageFile(root.path(), root / "dependencies/boxtel/boxtel"));
  fs::create_directories(root / "other");
  fs::create_directory_symlink(outside.path(), root / "other/tools");
  // The file behind the linked folder is a regular one with a single name, so its place is the one
  // thing left to refuse it for.
  Put(outside / "boxtel");
  auto out = CheckPackageFile(root.path(), root / "other/tools/boxtel");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "refusing " + root / "other/tools/boxtel" + ": it lies outside the package, in " +
                                  outside / "boxtel");
}

}  // namespace
}  // namespace yub::image_pusher::pkg::images
