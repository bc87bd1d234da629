/*
 * Exercises the folder search, the cached getters and the integrity checks on real temporary
 * folders. Most tests build or sign a folder, create a SolutionFolder over it with Run, change
 * something on disk and compare the resulting text. FolderEnv stands between the code and the
 * system so that a test can choose the working folder, the program's path and the path separator.
 * The SolutionFolder objects of a test share that one env_, so a change to it reaches runs that
 * already exist.
 */
#include "addon-tool/solution/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "addon-tool/platform/forwarding_env.h"
#include "addon-tool/solution/signed_folder_stand.h"
#include "addon-tool/utils/limits.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::solution {
namespace {

using fixture::Issued;
using fixture::SignedFolder;
using fixture::VendorPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using yub::testsupport::WriteFile;

// The working folder and the program's path of a test.
class FolderEnv final : public platform::ForwardingEnv {
 public:
  // Empty makes the lookup fail, so a test that leaves exe unset has no second place to search.
  // Both are read at each call, not copied into the run.
  std::string wd, exe;
  char separator = 0;  // the system's when 0
  char PathSeparator() const override { return separator ? separator : ForwardingEnv::PathSeparator(); }
  Result<std::string> WorkingDir() override {
    if (wd.empty()) return std::unexpected(errors::Foreign("getwd: no such folder"));
    return wd;
  }
  Result<std::string> ExecutablePath() override {
    if (exe.empty()) return std::unexpected(errors::Foreign("readlink: none"));
    return exe;
  }
};

class FolderTest : public fixture::VendorPkiTest {
 protected:

  // A fresh run over folder.
  SolutionFolder Run(const std::string& folder, bool shell = false, std::string vendor_path = "") {
    // The working folder belongs to the shared env_: a run that has not yet found its folder would
    // follow the path of a later Run.
    env_.wd = folder;
    return SolutionFolder(FolderOptions{.env = &env_, .shell_context = shell,
                                        .vendor_certificate_path = std::move(vendor_path)});
  }

  // Makes success and failure comparable as one string, so a failed expectation prints the error
  // itself.
  static std::string Text(const Status& s) { return s ? "ok" : s.error().Plain(); }

  FolderEnv env_;
};

TEST_F(FolderTest, SignedFolderPassesBothChecks) {
  // Both supported key types go through the same steps. The two checks keep separate flags, so the
  // second call really walks the folder.
  for (const auto* signer : {&V().rsa, &V().ecdsa}) {
    SignedFolder f;
    f.Sign(*signer, {V().ca.pem});
    auto run = Run(f.path());
    EXPECT_EQ(Text(run.ValidateIntegrityAndSignatureManifestOnlyOperation()), "ok");
    EXPECT_EQ(Text(run.ValidateIntegrityAndSignature()), "ok");
  }
}

TEST_F(FolderTest, ChangesAfterSigning) {
  // Each case is judged by the start of the message, which names the file at fault; the reason
  // after it is left open.
  auto failed = [](const std::string& path) { return "vendor certificate validation failed for file " + path + ": "; };
  struct Case {
    std::string name;
    std::function<void(SignedFolder&)> change;
    // The two expectations differ where the change lies outside manifest.yaml: the short check
    // compares that file's digest alone, so an altered script passes it and fails the full walk.
    std::string manifest_only;  // "ok" or the start of the error
    std::string full;
  };
  // A changed digest list fails both checks, since its signature is verified before any entry is
  // used. Without a signature line the empty value is refused, and the message again names
  // manifest.mf, not certificate.pem.
  std::vector<Case> cases = {
      {"one byte of an action program",
       [](SignedFolder& f) { WriteFile(f / "check/run.sh", "#!/bin/sh\necho checkeD\n"); }, "ok", "run.sh"},
      {"manifest.yaml", [](SignedFolder& f) { WriteFile(f / "manifest.yaml", "name: other\n"); },
       "manifest.yaml", "manifest.yaml"},
      {"an unlisted new file", [](SignedFolder& f) { WriteFile(f / "store/extra.txt", "x"); }, "ok",
       "extra.txt"},
      {"digest list and signature in a sub-folder",
       [](SignedFolder& f) {
         // Neither file is listed or valid, yet both checks pass: the walk skips regular files of
         // these two names at any depth.
         WriteFile(f / "store/manifest.mf", "SHA256(x)= 00\n");
         WriteFile(f / "store/certificate.pem", "junk");
       },
       "ok", "ok"},
      {"a symbolic link",
       [](SignedFolder& f) { ASSERT_EQ(::symlink("run.sh", (f / "check/link.sh").c_str()), 0); }, "ok",
       "link.sh"},
      {"the digest list", [](SignedFolder& f) { WriteFile(f / "manifest.mf", "SHA256(manifest.yaml)= 00\n"); },
       "manifest.mf", "manifest.mf"},
      {"no signature line",
       [](SignedFolder& f) { WriteFile(f / "certificate.pem", V().rsa.pem); }, "manifest.mf", "manifest.mf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedFolder f;
    f.Sign(V().rsa, {V().ca.pem});
    c.change(f);
    // Made after the change, so nothing remembered from the untouched folder can hide it.
    auto run = Run(f.path());
    auto expect = [&](const Status& s, const std::string& want) {
      if (want == "ok") {
        EXPECT_EQ(Text(s), "ok");
        return;
      }
      ASSERT_FALSE(s);
      // Failures of the digest list carry its bare name; the other files are reported with their
      // full path.
      std::string path = want == "manifest.mf" ? want
                         : want == "run.sh"   ? f / "check/run.sh"
                         : want == "extra.txt" ? f / "store/extra.txt"
                         : want == "link.sh"  ? f / "check/link.sh"
                                              : f / want;
      EXPECT_THAT(s.error().Plain(), StartsWith(failed(path)));
    };
    // Both checks run on the same object: a failure of the first is not kept and does not decide
    // the second.
    expect(run.ValidateIntegrityAndSignatureManifestOnlyOperation(), c.manifest_only);
    expect(run.ValidateIntegrityAndSignature(), c.full);
  }
}

TEST_F(FolderTest, TheSignatureFilesAreSizedBeforeTheyAreRead) {
  struct Case {
    std::string file;
    std::uint64_t limit;
  };
  for (const Case& c : {Case{"certificate.pem", utils::kMaxCertificatePemBytes},
                        Case{"manifest.mf", utils::kMaxDigestListBytes}}) {
    SCOPED_TRACE(c.file);
    SignedFolder f;
    f.Sign(V().rsa, {V().ca.pem});
    // The file is already non-empty, so adding limit newlines puts it past the limit. The padding
    // follows the original content, which leaves the size as the first thing to be refused.
    WriteFile(f / c.file, testsupport::ReadFile(f / c.file) + std::string(c.limit, '\n'));
    auto run = Run(f.path());
    auto s = run.ValidateIntegrityAndSignature();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Plain(), StartsWith("vendor certificate validation failed for file " + (f / c.file)));
    // Shifting by 20 bits turns bytes into MiB, as in 3145728 >> 20 = 3. The expected text
    // therefore assumes limits of whole MiB.
    EXPECT_THAT(s.error().Plain(),
                HasSubstr(c.file + " is larger than the limit of " + std::to_string(c.limit >> 20) + " MiB"));
  }
}

TEST_F(FolderTest, EitherSeparatorInTheDigestList) {
  SignedFolder f;
  // No CA is added: the check uses the signer's key and builds no chain. The names in the list are
  // written with backslashes.
  f.Sign(V().ecdsa, {}, /*backslashes=*/true);
  auto run = Run(f.path());
  // The names asked for mix both forms while the list has one, so the match depends on both sides
  // being converted to slashes.
  EXPECT_EQ(Text(run.validateIntegrityAndSignature({"check\\run.sh", "store/schema.json"})), "ok");
  EXPECT_EQ(Text(run.ValidateIntegrityAndSignature()), "ok");
}

TEST_F(FolderTest, APassIsRememberedForTheRunAFailureIsNot) {
  SignedFolder f;
  f.Sign(V().rsa, {V().ca.pem});
  auto run = Run(f.path());
  ASSERT_EQ(Text(run.ValidateIntegrityAndSignature()), "ok");
  ASSERT_EQ(Text(run.ValidateIntegrityAndSignatureManifestOnlyOperation()), "ok");
  // Breaks the digest of manifest.yaml after both passes. The next two calls still answer "ok"
  // because they return at their flags without touching the disk.
  WriteFile(f / "manifest.yaml", "name: changed\n");
  EXPECT_EQ(Text(run.ValidateIntegrityAndSignature()), "ok");
  EXPECT_EQ(Text(run.ValidateIntegrityAndSignatureManifestOnlyOperation()), "ok");
  // The raw check is not remembered, nor is a new run.
  EXPECT_FALSE(run.validateIntegrityAndSignature({"manifest.yaml"}));
  auto next = Run(f.path());
  EXPECT_FALSE(next.ValidateIntegrityAndSignatureManifestOnlyOperation());
  // Puts the signed bytes back. The same object failed just before, so passing now shows that the
  // failure was not kept.
  WriteFile(f / "manifest.yaml", fixture::kManifestYaml);
  EXPECT_EQ(Text(next.ValidateIntegrityAndSignatureManifestOnlyOperation()), "ok");
}

TEST_F(FolderTest, SignerKeyTypes) {
  SignedFolder f;
  f.Sign(V().rsa, {});
  // An Ed25519 certificate first: its key cannot verify.
  WriteFile(f / "certificate.pem", "SHA256(manifest.mf)= 00\n" + V().ed25519.pem);
  // The verifier is built before the signature is looked up, so the dummy value "00" plays no part
  // in these errors.
  auto run = Run(f.path());
  auto s = run.ValidateIntegrityAndSignatureManifestOnlyOperation();
  ASSERT_FALSE(s);
  // Compared whole: the verifier's own texts are returned as they are, without the "validation
  // failed for file" start that a wrapped parser error gets.
  EXPECT_EQ(s.error().Plain(), "Supported types are RSA and ECDSA: Not supported type: ED25519");
  // Text between the signature line and the certificate: no key at all.
  WriteFile(f / "certificate.pem", "SHA256(manifest.mf)= 00\nnote\n" + V().rsa.pem);
  EXPECT_EQ(Text(Run(f.path()).ValidateIntegrityAndSignature()), "public key is not valid");
  std::filesystem::remove(f / "certificate.pem");
  // The size check ignores a file it cannot look at, so the error comes from loading the file,
  // which names it.
  EXPECT_THAT(Text(Run(f.path()).ValidateIntegrityAndSignature()), HasSubstr("certificate.pem"));
}

TEST_F(FolderTest, ShellContextIsFixedByTheBuild) {
  testsupport::TempDir unsigned_dir;
  WriteFile(unsigned_dir / "manifest.yaml", fixture::kManifestYaml);
  // The folder has no certificate.pem or manifest.mf; the shell context returns before either is
  // needed.
  EXPECT_EQ(Text(Run(unsigned_dir.path(), /*shell=*/true).ValidateIntegrityAndSignature()), "ok");

  // This program is an ordinary build: nothing in the folder or the environment skips the checks.
  EXPECT_FALSE(FolderOptions::FromBuild().shell_context);
  ::setenv("PLR_EXT_EXECUTION_CONTEXT", "shell", 1);
  ::setenv("EXECUTION_CONTEXT", "shell", 1);
  WriteFile(unsigned_dir / "shell", "");
  env_.wd = unsigned_dir.path();
  FolderOptions build = FolderOptions::FromBuild();
  // The file system is replaced while shell_context stays as the build set it, so the check runs
  // for real on the prepared folder.
  build.env = &env_;
  auto s = SolutionFolder(build).ValidateIntegrityAndSignature();
  ASSERT_FALSE(s);
  // The first file the full check needs is absent, which proves that the check was not skipped.
  EXPECT_THAT(s.error().Plain(), HasSubstr("certificate.pem"));
}

TEST_F(FolderTest, Discovery) {
  testsupport::TempDir a, b;
  // Each call makes a new run, so no earlier result is remembered between the steps.
  auto folder = [&](const std::string& wd, const std::string& exe) {
    env_.exe = exe;
    return Run(wd).GetSolutionFolder();
  };
  // Neither folder holds a manifest yet. The program file does not exist either; its path is used
  // just to derive the folder.
  auto not_found = folder(a.path(), b / "plr-ext");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().Plain(), "current or provided folder is not a solutions folder");
  std::filesystem::create_directory(a / "manifest.yaml");  // a folder of that name does not count
  EXPECT_FALSE(folder(a.path(), ""));

  WriteFile(b / "manifest.yaml", fixture::kManifestYaml);
  EXPECT_EQ(folder(a.path(), b / "plr-ext").value(), b.path());
  // An empty working folder makes that lookup fail, and the search moves on to the program's
  // folder instead of returning the error.
  EXPECT_EQ(folder("", b / "plr-ext").value(), b.path());
  testsupport::TempDir c;
  WriteFile(c / "manifest.yaml", fixture::kManifestYaml);
  EXPECT_EQ(folder(c.path(), b / "plr-ext").value(), c.path());  // the working folder wins

  // A failed search is made again; a found folder is kept.
  auto run = Run(a.path());
  env_.exe = a / "plr-ext";
  ASSERT_FALSE(run.GetSolutionFolder());
  // Now the program's folder has a manifest, so the same object that failed finds b. The change to
  // c below has no effect, because the found path is kept.
  env_.exe = b / "plr-ext";
  ASSERT_EQ(run.GetSolutionFolder().value(), b.path());
  env_.exe = c / "plr-ext";
  EXPECT_EQ(run.GetSolutionFolder().value(), b.path());
}

// Windows opens no path of 260 characters or more: a folder whose manifest lies past it is named
// with the limit, instead of as no solution folder at all.
TEST_F(FolderTest, AFolderPastTheWindowsPathLimitIsNamed) {
  // Nine characters long, so a length of 245 adds 236 letters. The folder does not exist, so the
  // search fails in every case and the wording of the error is what differs.
  const std::string base = "/nowhere/";
  struct Case {
    char separator;
    std::size_t length;  // of the folder's path
    bool named;
  };
  // With "/manifest.yaml" (14 characters) a folder of 246 makes a path of 260.
  for (const Case& c : std::vector<Case>{{'\\', 245, false}, {'\\', 246, true}, {'\\', 400, true}, {'/', 400, false}}) {
    env_.separator = c.separator;
    // Leaves the working folder as the one candidate, so the length noted can come from nowhere
    // else.
    env_.exe = "";
    auto found = Run(base + std::string(c.length - base.size(), 'a')).GetSolutionFolder();
    ASSERT_FALSE(found);
    // The last case shows that the limit is tied to the separator: with "/" even a folder of 400
    // characters gets the plain message.
    EXPECT_EQ(found.error().Plain().find("reaches the limit of 260 characters of a Windows path") != std::string::npos,
              c.named)
        << c.length << " " << c.separator << ": " << found.error().Plain();
    // Both messages share this start, so the limit text adds to the usual error and does not
    // replace it.
    EXPECT_THAT(found.error().Plain(), StartsWith("current or provided folder is not a solutions folder"));
  }
  env_.separator = 0;
}

TEST_F(FolderTest, LocalManifestIsReadOnce) {
  testsupport::TempDir d;
  auto run = Run(d.path());
  // Fails at the folder search, since no manifest exists yet. After the next write the folder is
  // found and it is the parsing that fails.
  EXPECT_FALSE(run.GetLocalManifest());
  EXPECT_THROW(run.GetLocalManifestOrPanic(), errors::Fault);
  WriteFile(d / "manifest.yaml", "name: [broken\n");
  EXPECT_FALSE(run.GetLocalManifest());  // not cached: tried again
  WriteFile(d / "manifest.yaml", fixture::kManifestYaml);
  auto first = run.GetLocalManifest();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Identifier(), "Acme.db-1.2.0");
  WriteFile(d / "manifest.yaml", "name: other\n");
  // Compares pointers: the second call hands out the same object, not an equal copy, although the
  // file has changed.
  EXPECT_EQ(run.GetLocalManifest().value(), *first);
  EXPECT_EQ(run.GetLocalManifestOrPanic()->Name, "db");
}

TEST_F(FolderTest, Icon) {
  struct Case {
    std::vector<std::string> files;
    std::string icon;  // or the error
  };
  // "iVBO" is the Base64 of the PNG signature's first three bytes.
  std::vector<Case> cases = {
      {{"icon.png"}, "data:image/png;base64, iVBO"},
      {{"icon.PNG"}, "solution icon format .PNG is not supported"},
      {{"icon.bmp", "icon.png"}, "data:image/bmp;base64, iVBO"},
      {{"ICON.svg"}, "data:image/svg+xml;base64, iVBO"},
      {{"icon"}, "solution icon format  is not supported"},
      {{"icons.png", "iconpng"}, ""},
  };
  // The cases pin the matching rules: the name "icon" is matched in any case, the extension is
  // not, and the whole stem must match, so "icons.png" is no icon. A bare "icon" has an empty
  // extension, which leaves two spaces in its message. Of two icons, "icon.bmp" comes first.
  for (const auto& c : cases) {
    testsupport::TempDir d;
    WriteFile(d / "manifest.yaml", fixture::kManifestYaml);
    // The hex escape ends before "P", which is no hex digit, so three bytes are written. Three
    // bytes make exactly four Base64 characters without padding.
    for (const auto& name : c.files) WriteFile(d / name, "\x89PN");
    auto run = Run(d.path());
    auto icon = run.GetLocalIcon();
    EXPECT_EQ(icon ? *icon : icon.error().Plain(), c.icon) << c.files[0];
  }
  testsupport::TempDir d;
  WriteFile(d / "manifest.yaml", fixture::kManifestYaml);
  std::filesystem::create_directory(d / "icon.png");  // a folder is no icon
  auto run = Run(d.path());
  // This call also stores the empty result, which is why the icon written next stays unseen.
  EXPECT_EQ(run.GetLocalIcon().value(), "");
  WriteFile(d / "icon.jpg", "x");
  EXPECT_EQ(run.GetLocalIcon().value(), "");  // kept for the run
}

TEST_F(FolderTest, VendorChain) {
  SignedFolder f;
  Issued intermediate = V().pki.Issue("Vendor Issuing CA", V().ca, true);
  Issued leaf = V().pki.Issue("leaf-signer", intermediate, false);
  // Written in file order with the signer first, then the CA that issued it, then the root.
  f.Sign(leaf, {intermediate.pem, V().ca.pem});
  auto run = Run(f.path());
  auto chain = run.GetVendorCertificate();
  ASSERT_TRUE(chain) << chain.error().Plain();
  ASSERT_EQ((*chain)->Certificates().size(), 3u);
  EXPECT_EQ((*chain)->Signer()->SubjectCommonName(), "leaf-signer");
  // Pointer equality again: the file is decoded once and the chain is shared.
  EXPECT_EQ(run.GetVendorCertificate().value(), *chain);  // once per run

  // Takes the first certificate of an issued PEM, for use as the anchor a chain is verified
  // against.
  auto cert = [](const Issued& i) { return crypto::DecodeCertificates(i.pem).value().front(); };
  EXPECT_EQ(Text((*chain)->VerifySignerUpTo(cert(V().ca))), "ok");
  EXPECT_EQ(Text((*chain)->VerifySignerUpTo(cert(intermediate))), "ok");  // the path may end below the root
  EXPECT_THAT(Text((*chain)->VerifySignerUpTo(cert(V().self))), HasSubstr("x509: "));
  // Asked for no anchor, the chain names its own top, here the root and not the intermediate CA.
  EXPECT_EQ((*chain)->TrustAnchor().value().SubjectCommonName(), "Vendor CA");

  struct Case {
    std::string name;
    std::vector<std::string> certs;  // file order, the signer first
    std::string verdict;             // against the CA as anchor
  };
  // The anchor is passed in from outside, so the CA may be absent from the file, or followed by an
  // unrelated certificate. Appending the CA does not help a signer it did not issue.
  std::vector<Case> cases = {
      {"self-made signer with the CA appended", {V().self.pem, V().ca.pem}, "x509: "},
      {"expired signer", {V().expired.pem, V().ca.pem}, "expired"},
      {"signer without the CA in the file", {V().rsa.pem}, "ok"},
      {"CA in the middle of the file", {V().ecdsa.pem, V().ca.pem, V().self.pem}, "ok"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& p : c.certs) text += p;
    testsupport::TempDir d;
    WriteFile(d / "manifest.yaml", fixture::kManifestYaml);
    // The signature value is a dummy: GetVendorCertificate decodes the certificates and does not
    // check it.
    WriteFile(d / "certificate.pem", "SHA256(manifest.mf)= 00\n" + text);
    auto ch = Run(d.path()).GetVendorCertificate();
    // Loading succeeds in every case, the expired signer included; the verdict comes from
    // VerifySignerUpTo.
    ASSERT_TRUE(ch) << c.name;
    EXPECT_THAT(Text((*ch)->VerifySignerUpTo(cert(V().ca))), HasSubstr(c.verdict)) << c.name;
  }
  // The self-made signer is its own top; an expired one does not verify.
  auto self = VendorCertificateChain::FromFileOrder({cert(V().self), cert(V().ca)});
  EXPECT_EQ(self.TrustAnchor().value().SubjectCommonName(), "self-made");
  auto expired = VendorCertificateChain::FromFileOrder({cert(V().expired), cert(V().ca)});
  EXPECT_THAT(expired.TrustAnchor().error().Plain(), HasSubstr("expired"));
  // An empty chain is a valid object whose TrustAnchor returns an error.
  EXPECT_EQ(VendorCertificateChain::FromFileOrder({}).TrustAnchor().error().Plain(),
            "vendor certificate chain is empty");
}

TEST_F(FolderTest, VendorChainSource) {
  testsupport::TempDir d, other;
  WriteFile(d / "manifest.yaml", fixture::kManifestYaml);
  auto missing = Run(d.path()).GetVendorCertificate();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Plain(), HasSubstr("certificate.pem"));
  // The PEM frame and its Base64 are well formed but the content is no certificate, so the failure
  // comes from the decoder and not from a missing file.
  WriteFile(d / "certificate.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(Run(d.path()).GetVendorCertificate());
  // The shell build's own vendor file is taken instead of the folder's.
  WriteFile(other / "vendor.pem", V().rsa.pem + V().ca.pem);
  // The folder still holds the broken certificate.pem, so success shows that it was not read. The
  // vendor file needs no signature line, only certificates.
  auto chain = Run(d.path(), true, other / "vendor.pem").GetVendorCertificate();
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->Certificates().size(), 2u);
  EXPECT_EQ((*chain)->Signer()->SubjectCommonName(), "rsa-signer");
}

}  // namespace
}  // namespace yub::addon::solution
