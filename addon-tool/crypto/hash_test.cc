/*
 * Checks the running digest against the one-shot HashBytes over the same bytes. One Hash object
 * goes through the whole test, first with files, then with streams, then after a Reset, so each
 * expectation builds on what was added before it.
 */
#include "addon-tool/crypto/hash.h"

#include <gtest/gtest.h>

#include <sstream>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/openssl_util.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::crypto {
namespace {

using yub::testsupport::TempDir;
using yub::testsupport::WriteFile;

TEST(Hash, RunsOverFilesAndReaders) {
  EXPECT_EQ(HexLower(HashBytes(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  WriteFile(dir / "a", "first ");
  // Larger than the 64 KiB read buffer, so the file takes several reads.
  WriteFile(dir / "b", std::string(200000, 'x'));
  auto hash = NewHash();
  EXPECT_EQ(hash->Sum(), HashBytes({}));

  const std::vector<std::string> files = {dir / "a", dir / "b"};
  ASSERT_TRUE(hash->AddFiles(files));
  std::istringstream r1("one"), r2(" two");
  std::vector<std::istream*> readers = {&r1, &r2};
  ASSERT_TRUE(hash->AddReaders(readers));
  const std::string all = "first " + std::string(200000, 'x') + "one two";
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes(all)));
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes(all))) << "Sum leaves the digest running";

  hash->Reset();
  // The readable file comes first: its six bytes must remain in the digest after the second one
  // fails to open.
  const std::vector<std::string> with_missing = {dir / "a", dir / "missing"};
  auto r = hash->AddFiles(with_missing);
  ASSERT_FALSE(r);
  EXPECT_NE(ErrorText(r.error()).find("missing"), std::string::npos);
  EXPECT_TRUE(r.error().Stack() != nullptr);
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes("first "))) << "files before the failure stay added";
}

}  // namespace
}  // namespace yub::addon::crypto
