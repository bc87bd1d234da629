/*
 * Builds a solution folder in a temporary directory and signs it by running the openssl program.
 * Put writes each file to disk and records its name in a map, and Sign digests just the recorded
 * files, so a file written there by other means is not listed. Call Sign again after a Put or
 * Remove, since neither updates the digest list or the signature.
 */
#include "addon-tool/solution/signed_folder_fixture.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "testing/process.h"

namespace yub::addon::solution::fixture {

using crypto::fixture::MustRun;
using yub::testsupport::ReadFile;
using yub::testsupport::WriteFile;

SignedFolder::SignedFolder() {
  Put("manifest.yaml", kManifestYaml);
  Put("check/run.sh", "#!/bin/sh\necho checked\n");
  Put("store/schema.json", "{\"type\":\"object\"}\n");
}

void SignedFolder::Remove(const std::string& rel) {
  files_.erase(rel);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir_.path()) / rel, ec);
}

void SignedFolder::Put(const std::string& rel, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
  WriteFile(dir_ / rel, content);
  files_[rel] = content;
}

void SignedFolder::Sign(const Issued& signer, const std::vector<std::string>& chain, bool backslashes) {
  std::string mf;
  for (const auto& [rel, content] : files_) {
    // With -r the output starts with the digest, and a SHA-256 digest is 64 hex digits, hence the
    // first 64 characters below.
    std::string out = MustRun({"openssl", "dgst", "-sha256", "-r", dir_ / rel});
    std::string name = rel;
    if (backslashes) std::replace(name.begin(), name.end(), '/', '\\');
    mf += fmt::format("SHA256({})= {}\n", name, out.substr(0, 64));
  }
  WriteFile(dir_ / "manifest.mf", mf);
  MustRun({"openssl", "dgst", "-sha256", "-sign", signer.key, "-out", dir_ / "manifest.sig",
           dir_ / "manifest.mf"});
  std::string sig = ReadFile(dir_ / "manifest.sig");
  // The raw signature is only an intermediate file; its bytes go into certificate.pem as hex.
  std::filesystem::remove(dir_ / "manifest.sig");
  std::string hex;
  for (unsigned char c : sig) hex += fmt::format("{:02x}", c);
  std::string pem = "SHA256(manifest.mf)= " + hex + "\n" + signer.pem;
  for (const auto& c : chain) pem += c;
  WriteFile(dir_ / "certificate.pem", pem);
}

}  // namespace yub::addon::solution::fixture
