/*
 * Builds signed solution folders in process, from files put one by one or from a tree already on
 * disk. Both ways collect relative names and pass them to WriteSignature, which reads each file
 * back from disk, writes the digest list and signs that list's exact text. A change to a file
 * after signing makes its listed digest stale.
 */
#include "addon-tool/solution/signed_folder_stand.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "testing/process.h"

namespace yub::addon::solution::fixture {

using yub::testsupport::ReadFile;
using yub::testsupport::WriteFile;

SignedFolder::SignedFolder() {
  Put("manifest.yaml", kManifestYaml);
  Put("check/run.sh", "#!/bin/sh\necho checked\n");
  Put("store/schema.json", "{\"type\":\"object\"}\n");
}

void SignedFolder::Remove(const std::string& rel) {
  // The name leaves the map even if the deletion on disk fails, because the error code is ignored.
  files_.erase(rel);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir_.path()) / rel, ec);
}

void SignedFolder::Put(const std::string& rel, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
  WriteFile(dir_ / rel, content);
  files_[rel] = content;
}

namespace {

// Writes dir/manifest.mf (the SHA-256 of each listed file) and dir/certificate.pem (the list's
// signature, the signer's certificate, then chain).
void WriteSignature(const std::string& dir, const std::vector<std::string>& names, const Issued& signer,
                    const std::vector<std::string>& chain, bool backslashes) {
  std::string mf;
  for (const auto& rel : names) {
    std::string name = rel;
    // Only the listed name gets backslashes; the file is still read by rel, so "check/run.sh" is
    // listed as "check\run.sh".
    if (backslashes) std::replace(name.begin(), name.end(), '/', '\\');
    mf += fmt::format("SHA256({})= {}\n", name, crypto::fixture::Sha256Hex(ReadFile(dir + "/" + rel)));
  }
  WriteFile(dir + "/manifest.mf", mf);
  std::string sig = crypto::fixture::Sign(signer, mf);
  std::string hex;
  // The unsigned type keeps bytes from 0x80 up positive, so each byte gives exactly two digits:
  // 0x0a becomes "0a" and 0xff becomes "ff".
  for (unsigned char c : sig) hex += fmt::format("{:02x}", c);
  std::string pem = "SHA256(manifest.mf)= " + hex + "\n" + signer.pem;
  for (const auto& c : chain) pem += c;
  WriteFile(dir + "/certificate.pem", pem);
}

}  // namespace

void SignedFolder::Sign(const Issued& signer, const std::vector<std::string>& chain, bool backslashes) {
  std::vector<std::string> names;
  for (const auto& [rel, content] : files_) names.push_back(rel);
  WriteSignature(dir_.path(), names, signer, chain, backslashes);
}

bool SignTree(const std::string& dir, const Issued& signer, const std::vector<std::string>& chain) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // A failed step sets ec and ends the loop, so ec is checked again afterwards to tell an
  // unreadable tree from a finished walk.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // This test comes first because is_regular_file follows links and would accept a link to a
    // file.
    if (it->is_symlink()) {
      std::cerr << "a link in the folder: " << it->path().string() << "\n";
      return false;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    // Only the two files at the top are skipped; a "sub/manifest.mf" is listed like other files.
    // Skipping them lets a signed folder be signed again.
    if (rel == "manifest.mf" || rel == "certificate.pem") continue;
    names.push_back(rel);
  }
  if (ec) {
    std::cerr << dir << ": " << ec.message() << "\n";
    return false;
  }
  // Directory iteration has no fixed order; sorting gives the same list for the same tree.
  std::sort(names.begin(), names.end());
  WriteSignature(dir, names, signer, chain, false);
  return true;
}

}  // namespace yub::addon::solution::fixture
