/*
 * Writes small manifests to a temporary directory, loads them and compares the entries and the
 * certificate text. A table covers the line grammar; the other tests cover the value encodings,
 * loading twice into one record, a file that is absent and lines around the size limit. Values are
 * compared as lower-case hexadecimal through HexEntries, so the case used in the file does not
 * matter.
 */
#include "addon-tool/crypto/manifest_mf.h"

#include <gtest/gtest.h>

#include "addon-tool/crypto/openssl_util.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::crypto {
namespace {

using yub::testsupport::TempDir;
using yub::testsupport::WriteFile;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Load looks for the BEGIN line and copies the text without decoding it, so the body need not be a
// complete certificate.
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUF\n"
    "-----END CERTIFICATE-----\n";

std::map<std::string, std::string> HexEntries(const ManifestMf& mf) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : mf.entries()) out[name] = HexLower(value);
  return out;
}

TEST(ManifestMf, ParsesFixtures) {
  struct Case {
    std::string name;
    std::string content;
    std::map<std::string, std::string> entries;  // name -> value in lower-case hex
    std::string certificate;
  };
  // Some cases turn on a single character. In "SHA256()= 01" the closing mark stands right where
  // the name would start, which is no entry; "SHA256(a)=01" lacks the space after the equals sign.
  // Either line stops the reading of entries, so the good line after it is lost too. Hexadecimal
  // is read in pairs up to the first bad one: "abc" gives the byte ab, "xy12" gives none.
  const std::vector<Case> cases = {
      {"blank line before the PEM block ends everything",
       "SHA256(a.txt)= " + kDigest + "\nSHA256(dir/b.bin)= 00ff\n\n" + kPem,
       {{"a.txt", kDigest}, {"dir/b.bin", "00ff"}}, ""},
      {"PEM directly after the entries, with the lines after END",
       "SHA256(manifest.mf)= abcd\n" + kPem + "trailing words\n",
       {{"manifest.mf", "abcd"}}, kPem + "trailing words\n"},
      {"file that starts with the PEM block", kPem + "\nafter a blank\n", {}, kPem + "\nafter a blank\n"},
      {"CRLF line ends read as LF",
       "SHA256(a.txt)= " + kDigest + "\r\nSHA256(b)= 0A0B\r\n-----BEGIN CERTIFICATE-----\r\nAA\r\n",
       {{"a.txt", kDigest}, {"b", "0a0b"}}, "-----BEGIN CERTIFICATE-----\nAA\n"},
      {"lenient hex", 
       "SHA256(junk)= " + kDigest + " *trailing\nSHA256(upper)= ABCDEF\nSHA256(none)= xy12\n"
       "SHA256(odd)= abc\nSHA256(empty)= \n",
       {{"junk", kDigest}, {"upper", "abcdef"}, {"none", ""}, {"odd", "ab"}, {"empty", ""}}, ""},
      {"name runs to the last ')= ', text before SHA256( is ignored",
       "SHA256(odd)= name)= 01\nprefix SHA256(x)= 02\n", {{"odd)= name", "01"}, {"x", "02"}}, ""},
      {"a name read again replaces its value", "SHA256(a)= 01\nSHA256(a)= 02\n", {{"a", "02"}}, ""},
      {"last line without line feed", "SHA256(a)= 01", {{"a", "01"}}, ""},
      {"empty name ends the entries", "SHA256()= 01\nSHA256(a)= 02\n", {}, ""},
      {"line without the entry form ends the entries", "SHA256(a)=01\nSHA256(b)= 02\n", {}, ""},
      {"empty file", "", {}, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "f.mf", c.content);
    // A fresh record for each case, because Load keeps the entries of earlier calls.
    ManifestMf mf;
    auto r = mf.Load(dir / "f.mf");
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(HexEntries(mf), c.entries);
    EXPECT_EQ(mf.certificate(), c.certificate);
  }
}

TEST(ManifestMf, EncodingsAndRepeatedLoads) {
  TempDir dir;
  WriteFile(dir / "one.mf", "SHA256(a)= 0102\n");
  WriteFile(dir / "two.mf", "SHA256(b)= 03\nSHA256(a)= 04\n");
  ManifestMf mf;
  ASSERT_TRUE(mf.Load(dir / "one.mf"));
  ASSERT_TRUE(mf.Load(dir / "two.mf"));
  // The second file adds b and replaces the 0102 of a with 04.
  EXPECT_EQ(HexEntries(mf), (std::map<std::string, std::string>{{"a", "04"}, {"b", "03"}}));

  ManifestMf plain("none");
  ASSERT_TRUE(plain.Load(dir / "one.mf"));
  // With "none" the value is the four characters of the text, not the two bytes they would spell
  // in hexadecimal.
  EXPECT_EQ(AsText(plain.entries().at("a")), "0102");

  ManifestMf other("base64");
  auto r = other.Load(dir / "one.mf");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "not supported encoding: base64");
  WriteFile(dir / "no-entries.mf", kPem);
  EXPECT_TRUE(other.Load(dir / "no-entries.mf")) << "the encoding is checked at the first entry line";
}

TEST(ManifestMf, ReadFailuresAndLongLines) {
  TempDir dir;
  ManifestMf mf;
  auto missing = mf.Load(dir / "absent.mf");
  ASSERT_FALSE(missing);
  EXPECT_NE(ErrorText(missing.error()).find("absent.mf"), std::string::npos);

  // 65,536 bytes with the line feed still fit; one more does not.
  std::string fits = "SHA256(a)= " + std::string(kMaxManifestLine - 12, '0') + "\n";
  // The text before the zeros is 11 bytes and the line feed is one: 11 + 65,524 + 1 = 65,536,
  // exactly the limit.
  ASSERT_EQ(fits.size(), kMaxManifestLine);
  WriteFile(dir / "fits.mf", fits);
  EXPECT_TRUE(mf.Load(dir / "fits.mf"));

  WriteFile(dir / "long.mf", "SHA256(a)= " + std::string(kMaxManifestLine, '0') + "\n");
  // An entry line over the limit fails the whole load, unlike a long line in the certificate text
  // below.
  auto long_entry = mf.Load(dir / "long.mf");
  ASSERT_FALSE(long_entry);
  EXPECT_NE(ErrorText(long_entry.error()).find("line too long"), std::string::npos);

  // In the certificate text a long line ends the text there.
  WriteFile(dir / "long-cert.mf", kPem + std::string(kMaxManifestLine + 1, 'x') + "\nmore\n");
  ManifestMf cert;
  ASSERT_TRUE(cert.Load(dir / "long-cert.mf"));
  // Neither the long line nor the "more" after it is kept, and the load still succeeds.
  EXPECT_EQ(cert.certificate(), kPem);
}

}  // namespace
}  // namespace yub::addon::crypto
