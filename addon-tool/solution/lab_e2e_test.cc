// plr-ext-lab's folder commands, started as a program in a solution folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addon-tool/solution/signed_folder_stand.h"
#include "testing/pellory_certificate_library.h"
#include "testing/pellory_fake.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::solution {
namespace {

using ::testing::HasSubstr;
using testsupport::Bin;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::WriteFile;

// Starts the program with cwd as its working folder, the first place the folder search looks. The
// program's path goes in front because RunProgram takes the whole command line as one list.
RunResult Lab(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), Bin("plr-ext-lab"));
  return RunProgram(args, {.cwd = cwd});
}

TEST(LabFolderCommands, CheckFolder) {
  fixture::VendorPki v;
  fixture::SignedFolder f;
  f.Sign(v.ecdsa, {v.ca.pem});
  auto ok = Lab(f.path(), {"check-folder"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true}\n");

  // The script's digest no longer matches. With --manifest-only just manifest.yaml is compared, so
  // that call still succeeds while the full check fails.
  WriteFile(f / "check/run.sh", "#!/bin/sh\necho changed\n");
  EXPECT_EQ(Lab(f.path(), {"check-folder", "--manifest-only"}).out, "{\"ok\":true}\n");
  auto failed = Lab(f.path(), {"check-folder"});
  EXPECT_EQ(failed.exit_code, 1);
  // A failure leaves standard output empty and writes its text to standard error, so the output
  // holds nothing but a result.
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("vendor certificate validation failed for file " + (f / "check/run.sh") + ": "));

  testsupport::TempDir empty;
  auto outside = Lab(empty.path(), {"check-folder"});
  EXPECT_EQ(outside.exit_code, 1);
  // The exact text also needs the program's own folder to hold no manifest.yaml, since that is
  // searched second.
  EXPECT_EQ(outside.err, "current or provided folder is not a solutions folder\n");
}

TEST(LabFolderCommands, IsTrusted) {
  fixture::VendorPki v;
  fixture::SignedFolder f;
  f.Sign(v.rsa, {v.ca.pem});
  testsupport::PelloryFake pellory;
  testsupport::PelloryCertificateLibrary library(pellory);
  pellory.AddUser("admin@system", "secret-pw");
  testsupport::TempDir tmp;
  // Hands the client the CA of the fake server's certificate, which its HTTPS connection is
  // checked against.
  WriteFile(tmp / "ca.pem", pellory.https().ca().cert_pem);
  std::vector<std::string> args = {"is-trusted", "--host", "127.0.0.1", "--port",
                                   std::to_string(pellory.https().port()), "--user", "admin",
                                   "--password", "secret-pw", "--ca-file", tmp / "ca.pem"};
  // An untrusted vendor is an answer and not an error: the exit code stays 0 and the output
  // carries the verdict.
  auto no = Lab(f.path(), args);
  EXPECT_EQ(no.exit_code, 0) << no.err;
  EXPECT_EQ(no.out, "{\"trusted\":false}\n");
  // The library gains the CA that issued the signer. The arguments stay the same, so this entry
  // alone turns the answer around.
  library.Add("vendor", v.ca.pem);
  auto yes = Lab(f.path(), args);
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(yes.out, "{\"trusted\":true}\n");
}

}  // namespace
}  // namespace yub::addon::solution
