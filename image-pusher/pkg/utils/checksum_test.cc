/*
 * Checks the package checksum against a byte stream written out by hand and hashed in one call,
 * which fixes both what is fed to the hash and in which order. The other tests change, remove or
 * relink pieces of small temporary packages and look at the new checksum or the exact error text.
 * A deliberate change of the hashing order or of the fed bytes has to be repeated in the expected
 * streams here.
 */
#include "image-pusher/pkg/utils/checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::image_pusher::pkg::utils {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, content);
}

// Hashes with the same seed of 0 as the package checksum. The buffer takes 16 digits and the
// terminating zero, and the padding keeps leading zeros.
std::string Hex(const std::string& stream) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(XXH64(stream.data(), stream.size(), 0)));
  return out;
}

// A package with names that sort differently by bytes than by case or by full path.
void MakePackage(const std::string& root) {
  Put(root + "/bundles/op.tar", "bundle");
  Put(root + "/images/a/b/c.tar", "abc");
  Put(root + "/images/a.tar", "a");
  Put(root + "/images/Z.tar", "Z");
  Put(root + "/dependencies/boxtel/boxtel", "tool");
  Put(root + "/yub-cli", "the program itself");
}

// The literals join into one string of names and contents. "Z.tar" precedes the small letters, and
// the folder "a" precedes "a.tar". The file yub-cli is missing because it belongs to no member.
const std::string kStream =
    "bundles/op.tarbundle"
    "images/Z.tarZ" "images/a/b/c.tarabc" "images/a.tara"
    "dependencies/boxtel/boxteltool";

// The redundant spelling passes through images, which therefore has to exist: the root is looked
// up as given before it is cleaned.
TEST(ChecksumTest, DigestOfNamesAndContentsInWalkOrder) {
  TempDir dir;
  MakePackage(dir.path());
  auto sum = ChecksumPackage(dir.path());
  ASSERT_TRUE(sum) << sum.error().text;
  EXPECT_EQ(*sum, Hex(kStream));
  // Same text from a redundant spelling of the root, from a moved package, and after adding a
  // file beside the program.
  EXPECT_EQ(ChecksumPackage(dir.path() + "/./images/..//").value_or(""), *sum);
  TempDir other;
  fs::copy(dir.path(), other.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  WriteFile(other / "extra.txt", "outside the sum");
  EXPECT_EQ(ChecksumPackage(other.path()).value_or(""), *sum);
}

TEST(ChecksumTest, ChangesAreDetected) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> change;
  };
  // Each change isolates one input: the first keeps name and length, the second keeps the content,
  // and the third adds an empty file, so its name alone must alter the sum.
  const std::vector<Case> cases = {
      {"one byte", [](const std::string& r) { WriteFile(r + "/images/a/b/c.tar", "abd"); }},
      {"renamed", [](const std::string& r) { fs::rename(r + "/bundles/op.tar", r + "/bundles/op2.tar"); }},
      {"added", [](const std::string& r) { WriteFile(r + "/dependencies/new", ""); }},
  };
  TempDir base;
  MakePackage(base.path());
  const std::string before = ChecksumPackage(base.path()).value();
  for (const auto& c : cases) {
    TempDir dir;
    MakePackage(dir.path());
    c.change(dir.path());
    auto sum = ChecksumPackage(dir.path());
    ASSERT_TRUE(sum) << c.what;
    EXPECT_NE(*sum, before) << c.what;
    auto valid = ValidateChecksum(dir.path(), before);
    ASSERT_FALSE(valid) << c.what;
    EXPECT_EQ(valid.error().text,
              "The checksums are not matched!! Expected: " + before + ", calculated: " + *sum);
  }
  // The base package was left alone while the copies were changed, so its checksum still holds.
  EXPECT_TRUE(ValidateChecksum(base.path(), before));
}

TEST(ChecksumTest, MemberThatIsAFileAndEmptyFolders) {
  TempDir dir;
  Put(dir / "bundles/x.tar", "x");
  fs::create_directories(dir / "images/empty");
  // Here a member is a plain file: it is hashed under the bare member name, while the empty folder
  // leaves no trace in the stream.
  WriteFile(dir / "dependencies", "deps");
  EXPECT_EQ(ChecksumPackage(dir.path()).value_or(""), Hex("bundles/x.tarxdependenciesdeps"));
}

TEST(ChecksumTest, MissingPiecesAreNamed) {
  TempDir dir;
  MakePackage(dir.path());
  fs::remove_all(dir / "images");
  auto sum = ChecksumPackage(dir.path());
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().text, "expected path (" + dir.path() + "/images) does not exist");
  // The expected value plays no part: the calculation fails before anything is compared, and its
  // reason is carried in the text.
  auto valid = ValidateChecksum(dir.path(), "0000000000000000");
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().text,
            "Could not calculate checksum for current path: expected path (" + dir.path() + "/images) does not exist");

  auto none = ChecksumPackage(dir / "nope/");
  ASSERT_FALSE(none);
  // The message repeats the root as it was passed, trailing slash included.
  EXPECT_EQ(none.error().text, "The directory (" + dir.path() + "/nope/) does not exist");

  // A link is never followed: it counts as its target text, dangling or not, so a new target is
  // another checksum.
  MakePackage(dir.path());
  fs::create_symlink(dir / "gone", dir / "images/dangling.tar");
  auto dangling = ChecksumPackage(dir.path());
  ASSERT_TRUE(dangling) << dangling.error().text;
  // A link cannot be created over an existing name, so the old one goes first. The name stays the
  // same, which leaves the target text as the sole difference.
  fs::remove(dir / "images/dangling.tar");
  fs::create_symlink(dir / "gone2", dir / "images/dangling.tar");
  auto moved = ChecksumPackage(dir.path());
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_NE(*moved, *dangling);
}

}  // namespace
}  // namespace yub::image_pusher::pkg::utils
