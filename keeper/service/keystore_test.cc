/*
 * Exercises the keystore code against real files. A keystore made by Generate is read back through
 * LoadCert and GetCertificateFromP12, taken apart with OpenSSL's own calls, and listed by the
 * openssl program. Fixture keystores then cover other packings, chains, wrong passwords and
 * iteration limits, and the last tests check validity dates, the JSON summary and the child
 * process runner. Tests that write files do so in a TempDir of their own, so they do not depend on
 * one another's output. Many error texts are compared whole, so rewording a message in the
 * keystore code shows up here.
 */
#include "keeper/service/keystore.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/keystores.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::keeper::service {
namespace {

using testsupport::Keystores;
using testsupport::ReadFile;

// timegm reads the fields as UTC, so the result does not move with the machine's time zone as it
// would with mktime. A text that does not fit the pattern is reported, but a number still comes
// back and the calling test goes on.
long long Epoch(const std::string& rfc3339) {
  std::tm tm{};
  EXPECT_NE(strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << rfc3339;
  return static_cast<long long>(timegm(&tm));
}

TEST(Keystore, Crc64AndTheSubjectKeyIdentifier) {
  // "123456789" is the customary check input for CRCs; this one value pins the polynomial, the bit
  // order and the final inversion together.
  EXPECT_EQ(Crc64ISO("123456789"), 0xB90956C775A41001ULL);
  // The record of the subject, as text, with the host escaped the way it is written.
  std::string record =
      "{\"Country\":[\"US\"],\"Organization\":[\"Halvek, Inc.\"],\"OrganizationalUnit\":"
      "[\"TestUnit\"],\"Locality\":[\"Palo Alto\"],\"Province\":[\"California\"],"
      "\"StreetAddress\":null,\"PostalCode\":null,\"SerialNumber\":\"\","
      "\"CommonName\":\"a\\u003cb\\u0026\\\"c\\\"\",\"Names\":null,\"ExtraNames\":null}";
  uint64_t crc = Crc64ISO(record);
  // The name holds a less-than sign, an ampersand and quotes on purpose: the checksum runs over
  // the escaped text, so leaving one of them unescaped gives a different identifier.
  std::string id = SubjectKeyIdFor("a<b&\"c\"");
  ASSERT_EQ(id.size(), 8u);
  // The identifier is the checksum with its low byte first: 0xB90956C775A41001 would be stored as
  // 01 10 A4 75 C7 56 09 B9.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<unsigned char>(id[i]), (crc >> (8 * i)) & 0xff) << i;
}

TEST(Keystore, GenerateMakesAServerCertificateThatOpensslPacked) {
  testsupport::TempDir dir;
  // The clock is read on both sides of the call because the second in which the certificate is
  // made is not known; not_before has to fall between the two.
  long long before = std::time(nullptr);
  ASSERT_TRUE(Generate(dir.path(), "", "yub.example.test", "S3cret!pw"));
  long long after = std::time(nullptr);
  // Only the keystore is left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  // Generate opens a cert.pem in this directory on its way, as the failure test below shows, so a
  // second name here would mean an intermediate file stayed behind.
  EXPECT_EQ(names, std::vector<std::string>{"zomi-keystore.p12"});

  std::string path = dir / "zomi-keystore.p12";
  auto info = LoadCert(path, "S3cret!pw");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->alias, "yub.example.test");
  EXPECT_EQ(info->password, "S3cret!pw");
  EXPECT_EQ(info->path, path);
  // Fatal on a mismatch, since the next line indexes the list.
  ASSERT_EQ(info->cert_list.size(), 1u);
  const CertDetial& d = info->cert_list[0];
  EXPECT_EQ(d.conutry, "US");
  EXPECT_EQ(d.org_name, "Halvek, Inc.");
  EXPECT_EQ(d.org_unit, "TestUnit");
  EXPECT_EQ(d.locality, kSubjectLocality);
  EXPECT_EQ(d.province, kSubjectProvince);
  EXPECT_EQ(d.common, "yub.example.test");
  EXPECT_EQ(d.friendlyname, "yub.example.test");
  long long nb = Epoch(d.not_before);
  EXPECT_GE(nb, before);
  EXPECT_LE(nb, after);
  // Measured from not_before and not from the test's clock, so the equality is exact whatever
  // second was used.
  EXPECT_EQ(Epoch(d.not_after) - nb, kValidFor);

  // One certificate and its key: that certificate is the middleware's.
  auto der = GetCertificateFromP12(path, "S3cret!pw");
  ASSERT_TRUE(der) << der.error();
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence a separate variable. The
  // X509 it returns belongs to this test and is released with X509_free.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // Subject and issuer are the same name, as in a self-signed certificate.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  // The serial number is the start of validity in Unix seconds.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), nb);
  // The two are the extended key usage and the subject key identifier, both checked next. An
  // extension added to the generator must be counted here too.
  EXPECT_EQ(X509_get_ext_count(x), 2);
  // The call returns a set of bits, so equality means server authentication is the sole usage, not
  // one of several.
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                        ASN1_STRING_length(ski)),
            SubjectKeyIdFor("yub.example.test"));
  // The -1 passed in starts the search at the first extension; the -1 that comes back means there
  // is none of that kind.
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_key_usage, -1), -1);
  X509_free(x);

  // The packing that was asked for: 3DES bags and a SHA-1 MAC.
  auto r = testsupport::RunProgram(
      {"openssl", "pkcs12", "-in", path, "-info", "-noout", "-passin", "pass:S3cret!pw"});
  // openssl prints the -info listing on standard error, which is why the searches below use r.err.
  // A zero status also shows that another reader accepts the password and the MAC.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("MAC: sha1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos);
  EXPECT_NE(r.err.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC"),
            std::string::npos);
}

TEST(Keystore, GenerateWithAnEmptyPasswordAndFailures) {
  testsupport::TempDir dir;
  // An empty password still gives a readable keystore, and an IP address serves as the host just
  // as a name does.
  ASSERT_TRUE(Generate(dir.path(), "", "10.0.0.7", ""));
  auto info = LoadCert(dir / "zomi-keystore.p12", "");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->password, "");
  EXPECT_EQ(info->alias, "10.0.0.7");

  // The directory must exist beforehand: Generate does not make it, and the failed open comes back
  // as the error.
  auto missing = Generate(dir / "nowhere", "", "h", "pw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "create file for certificate, ERROR: open " + (dir / "nowhere") +
                                 "/cert.pem: no such file or directory");
}

TEST(Keystore, ReadingKeystoresOfEveryKind) {
  testsupport::TempDir dir;
  Keystores ks(dir.path());
  struct Case {
    std::string file;
    std::string password;
    // commons and names run in step, one entry per certificate in the order of cert_list.
    std::vector<std::string> commons;
    std::vector<std::string> names;
    std::string alias;
  };
  for (const Case& c : std::vector<Case>{
           {ks.modern, "M0dern!pw", {"leaf.test"}, {"leaf"}, "leaf"},
           {ks.legacy, "Leg4cy!pw", {"leaf.test"}, {"leaf"}, "leaf"},
           // the friendly name of the leaf carries over to the CA certificates after it
           {ks.chain, "Ch4in!pw", {"leaf.test", "ca one", "ca two"}, {"leaf", "leaf", "leaf"}, "leaf"},
           {ks.nameless, "N0name!pw", {"leaf.test"}, {""}, ""},
           {ks.empty_password, "", {"leaf.test"}, {"leaf"}, "leaf"},
       }) {
    auto info = LoadCert(c.file, c.password);
    // Fatal inside the loop: the first keystore that cannot be read ends the test, and the file in
    // the message tells which one it was.
    ASSERT_TRUE(info) << c.file << ": " << info.error();
    std::vector<std::string> commons, names;
    for (const auto& d : info->cert_list) {
      commons.push_back(d.common);
      names.push_back(d.friendlyname);
    }
    EXPECT_EQ(commons, c.commons) << c.file;
    EXPECT_EQ(names, c.names) << c.file;
    EXPECT_EQ(info->alias, c.alias) << c.file;
  }

  auto wrong = LoadCert(ks.modern, "not-it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "decode PEM, ERROR: pkcs12: decryption password incorrect");
  testsupport::WriteFile(dir / "junk.p12", "not a keystore");
  auto junk = LoadCert(dir / "junk.p12", "x");
  ASSERT_FALSE(junk);
  // The prefix alone is compared; the detail after it is left open and printed on failure.
  EXPECT_TRUE(junk.error().starts_with("decode PEM, ERROR: pkcs12: ")) << junk.error();
  auto absent = LoadCert(dir / "absent.p12", "x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(),
            "read file, ERROR: open " + (dir / "absent.p12") + ": no such file or directory");
}

// Every key derivation a keystore asks for is bounded before it runs: a file asking for 2^31-1
// iterations would keep a core busy for about ten minutes before its password was even checked.
TEST(Keystore, IterationCountsAboveTheLimitAreRefusedBeforeAnyDerivation) {
  testsupport::TempDir dir;
  Keystores ks(dir.path());
  using testsupport::KeystoreIterations;
  struct Case {
    const char* label;
    // Each case changes one of the three counts and leaves the others at their defaults, so the
    // message can be tied to the part that was changed.
    KeystoreIterations counts;
    std::string error;  // empty: reads
  } cases[] = {
      {"integrity check", {.mac = 2147483647},
       "pkcs12: the keystore's integrity check asks for 2147483647 iterations, more than the limit of 1000000"},
      {"encrypted contents", {.encrypted = 2147483647},
       "pkcs12: the keystore's encrypted contents asks for 2147483647 iterations, more than the limit of 1000000"},
      {"shrouded key", {.key = 1000001},
       "pkcs12: the keystore's private key asks for 1000001 iterations, more than the limit of 1000000"},
      {"shrouded key at the limit", {.key = 1000000}, ""},
  };
  // The two private key cases stand on either side of the limit: 1000001 is refused and 1000000
  // still reads, so the limit itself is allowed.
  for (const auto& c : cases) {
    const std::string file = testsupport::WithIterations(ks.modern, "M0dern!pw", dir / "iter.p12", c.counts);
    const auto start = std::chrono::steady_clock::now();
    auto info = LoadCert(file, "M0dern!pw");
    auto der = GetCertificateFromP12(file, "M0dern!pw");
    // The bound covers both reads. It has to leave room for the case at the limit, where the
    // million iterations really run, yet stay far below the minutes an unbounded count would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.label;
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.label << ": " << info.error();
      EXPECT_TRUE(der) << c.label;
      continue;
    }
    ASSERT_FALSE(info) << c.label;
    EXPECT_EQ(info.error(), "decode PEM, ERROR: " + c.error) << c.label;
    ASSERT_FALSE(der) << c.label;
    // Searched for and not compared whole, because GetCertificateFromP12 puts a different prefix
    // before the same cause than LoadCert does.
    EXPECT_NE(der.error().find(c.error), std::string::npos) << der.error();
  }
}

TEST(Keystore, TheMiddlewaresCertificateOfAChain) {
  testsupport::TempDir dir;
  Keystores ks(dir.path());
  // Reports a bad certificate as a text because gtest's ASSERT macros cannot be used in a function
  // that returns a value; the comparison in the caller then fails and shows it.
  auto subject = [](const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return std::string("<not a certificate>");
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
    X509_free(x);
    return std::string(buf);
  };
  auto chain = GetCertificateFromP12(ks.chain, "Ch4in!pw");
  ASSERT_TRUE(chain) << chain.error();
  // The chain holds "leaf.test", "ca one" and "ca two" in that order; the first CA is picked,
  // neither the leaf nor the last CA.
  EXPECT_EQ(subject(*chain), "/CN=ca one");
  auto leaves = GetCertificateFromP12(ks.no_ca_chain, "Ch4in!pw");
  ASSERT_TRUE(leaves) << leaves.error();
  // Success with empty contents is an outcome of its own: no certificate was picked, yet there is
  // no error, so a caller has to test for the empty text as well.
  EXPECT_EQ(*leaves, "");
  auto wrong = GetCertificateFromP12(ks.chain, "bad");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "decode certificate from PEM, ERROR: pkcs12: decryption password incorrect");
}

TEST(Keystore, CertificatesOutOfTheirDatesAreNamed) {
  CertInfo info;
  info.cert_list.push_back({.common = "old", .not_before = "2020-01-01T00:00:00Z", .not_after = "2021-01-01T00:00:00Z"});
  info.cert_list.push_back({.common = "now", .not_before = "2020-01-01T00:00:00Z", .not_after = "2040-01-01T00:00:00Z"});
  info.cert_list.push_back({.common = "early", .not_before = "2039-01-01T00:00:00Z", .not_after = "2040-01-01T00:00:00Z"});
  // The moment is passed in and not taken from the clock, so the results do not change as the
  // years go by.
  const long long now = Epoch("2030-06-01T00:00:00Z");
  EXPECT_EQ(ValidityProblems(info, now),
            (std::vector<std::string>{"the certificate \"old\" expired on 2021-01-01T00:00:00Z",
                                      "the certificate \"early\" is not valid before 2039-01-01T00:00:00Z"}));
  // By mid 2039 "early" has begun and "old" is long over; in mid 2020 "old" is still within its
  // year and "early" is far off.
  EXPECT_TRUE(ValidityProblems(info, Epoch("2039-06-01T00:00:00Z")).size() == 1);  // only "old"
  EXPECT_TRUE(ValidityProblems(info, Epoch("2020-06-01T00:00:00Z")).size() == 1);  // only "early"
}

TEST(Keystore, SummaryDocument) {
  CertInfo info{.alias = "a<b", .cert_list = {}, .password = "p\"w", .path = "/x/zomi-keystore.p12"};
  EXPECT_EQ(CertInfoJSON(info),
            "{\"alias\":\"a\\u003cb\",\"cert_list\":[],\"password\":\"p\\\"w\",\"path\":\"/x/zomi-keystore.p12\"}");
  // Filled by position with nothing but texts, so reordering the fields of the struct would still
  // compile and put values under the wrong keys.
  info.cert_list.push_back({"US", "OU1,OU2", "Org", "L", "P", "cn", "2026-01-01T00:00:00Z",
                            "2031-01-01T00:00:00Z", "fn"});
  auto doc = nlohmann::json::parse(CertInfoJSON(info));
  // The keys in their written order.
  std::string text = CertInfoJSON(info);
  // nlohmann::json sorts object keys, so the parsed document cannot show the written order and the
  // raw text is searched. Starting from 0 works because the text opens with a brace, which puts
  // the first key beyond it.
  size_t last = 0;
  for (const char* k : {"\"conutry\"", "\"org_unit\"", "\"org_name\"", "\"locality\"",
                        "\"province\"", "\"common\"", "\"not_before\"", "\"not_after\"",
                        "\"friendlyname\"", "\"password\"", "\"path\""}) {
    size_t at = text.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  EXPECT_EQ(doc["cert_list"][0]["org_unit"], "OU1,OU2");
}

TEST(Keystore, RunWithInputFeedsStandardInputAndReportsTheStatus) {
  testsupport::TempDir dir;
  std::string out = dir / "out";
  // The argument after the script becomes $0 in sh, so the path needs no quoting inside the script
  // text.
  auto ok = RunWithInput({"sh", "-c", "cat > \"$0\"", out}, "secret\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 0);
  EXPECT_EQ(ReadFile(out), "secret\n");
  // A child that never reads its input: no SIGPIPE for the caller, its status comes back.
  auto early = RunWithInput({"sh", "-c", "exec 0<&-; exit 3"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(*early, 3);
  // A blocked or ignored signal of the caller does not reach the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked across fork and exec. Were the mask handed on, the kill would
  // stay pending and the shell would reach exit 0.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto killed = RunWithInput({"sh", "-c", "kill -TERM $$; exit 0"}, "");
  // Restored before the assertions, since a fatal one would otherwise leave SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(killed) << killed.error();
  // Death by a signal is reported the way a shell does it: SIGTERM is 15, so 143.
  EXPECT_EQ(*killed, 128 + SIGTERM);
  // A program that cannot be started is an error, not a status such as the shell's 127.
  auto none = RunWithInput({"/nonexistent/prog"}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "exec: \"/nonexistent/prog\": no such file or directory");
}

}  // namespace
}  // namespace yub::keeper::service
