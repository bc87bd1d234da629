/*
 * Locates the solution folder of a run, reads its manifest, icon and vendor certificates on
 * demand, and checks its files against signed digests. GetSolutionFolder is the root of the other
 * getters: each asks it for the folder, joins a file name to it and keeps a successful result in a
 * member. The integrity check is a chain that must run in order: the key in certificate.pem
 * verifies the signature of manifest.mf, and the digests listed there then vouch for the single
 * files. One hash object serves the whole chain, so it is reset after each sum.
 */
#include "addon-tool/solution/folder.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/crypto/hash.h"
#include "addon-tool/crypto/manifest_mf.h"
#include "addon-tool/crypto/verifier.h"
#include "addon-tool/global/global.h"
#include "addon-tool/plr/readable.h"
#include "addon-tool/solution/boundary.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/limits.h"
#include "common/encoding/base64.h"

namespace yub::addon::solution {
namespace {

using platform::FileKind;

constexpr std::string_view kManifestYaml = "manifest.yaml";
// Also the key under which certificate.pem carries the signature of the digest list.
constexpr std::string_view kManifestMf = "manifest.mf";
constexpr std::string_view kCertificatePem = "certificate.pem";

struct IconType {
  std::string_view extension;
  std::string_view media_type;
};
// Extensions are compared exactly, dot and case included: ".png" is found, ".PNG" is not. A new
// format needs one row for each spelling it is to be accepted under.
constexpr std::array<IconType, 7> kIconTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".svg", "image/svg+xml"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
}};

// The common start of the per-file failures. It ends in a colon because the text of the cause is
// printed after it.
Error FileFailed(const std::string& path, const Error& cause = {}) {
  return errors::Newf("vendor certificate validation failed for file {}: ", path).CausedBy(cause);
}

// A certificate text whose PEM block is no certificate: the parser's words stay for the debug log.
Error CertificateFailed(const std::string& path, const Error& parsed) {
  return FileFailed(path, plr::NewReadable("it holds a PEM block that is not an X.509 certificate", parsed));
}

// The vendor's packaging may write either separator; the walk yields the platform's.
std::string SeparatorsAsSlash(std::string name) {
  // Done on every platform, so "check\run.sh" and "check/run.sh" become the same key. Both the
  // listed names and the names looked up must pass through here, or a lookup in expected_ would
  // miss.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The digests of one check: the files' expected digests and one running hash.
class DigestCheck {
 public:
  DigestCheck(platform::Env& env, std::string folder, const crypto::ManifestMf& mf,
              crypto::Hash& hash)
      : env_(env), folder_(std::move(folder)), hash_(hash) {
    // emplace keeps the first of two entries that become equal once their separators are unified.
    for (const auto& [name, digest] : mf.entries()) expected_.emplace(SeparatorsAsSlash(name), digest);
  }

  // Checks one file, named relative to the folder. The file is hashed before its name is looked
  // up, so an unreadable file is reported as such even when the list does not hold it.
  Status File(const std::string& rel) {
    std::string path = utils::JoinPath(folder_, SeparatorsAsSlash(rel));
    // Links are not followed: they would reach what the digests do not cover.
    auto info = env_.Stat(path, false);
    if (!info) return std::unexpected(FileFailed(path, errors::Wrap(info.error())));
    if (info->kind != FileKind::kRegular) {
      return std::unexpected(FileFailed(path, errors::Foreign("not a regular file")));
    }
    std::array<std::string, 1> paths = {path};
    auto added = hash_.AddFiles(paths);
    // Sum and Reset run before the result of AddFiles is looked at: a file that failed halfway
    // must not leave bytes in the hash for the next one.
    crypto::Bytes digest = hash_.Sum();
    hash_.Reset();
    if (!added) return std::unexpected(FileFailed(path, added.error()));
    auto it = expected_.find(SeparatorsAsSlash(rel));
    if (it == expected_.end()) return std::unexpected(FileFailed(path, errors::New("manifest.mf does not list it")));
    if (it->second != digest) {
      return std::unexpected(FileFailed(path, errors::New("its digest is not the one manifest.mf lists")));
    }
    return {};
  }

  // Every file below the folder in name order, but the digest list and the signature at any depth.
  Status Walk(const std::string& rel) {
    // rel is empty for the top folder alone; deeper levels carry their path from there, which is
    // also the name File looks up.
    std::string dir = rel.empty() ? folder_ : utils::JoinPath(folder_, SeparatorsAsSlash(rel));
    auto entries = env_.ListDir(dir);
    if (!entries) return std::unexpected(errors::Wrap(entries.error()));
    for (const auto& e : *entries) {
      std::string child = rel.empty() ? e.name : rel + env_.PathSeparator() + e.name;
      // Folders have no digest of their own, so an empty one passes unnoticed.
      if (e.kind == FileKind::kDirectory) {
        if (auto s = Walk(child); !s) return s;
        continue;
      }
      // The kind is part of the condition: an entry with one of these names that is neither a
      // folder nor a regular file goes on to File, which refuses it.
      if (e.kind == FileKind::kRegular && (e.name == kManifestMf || e.name == kCertificatePem)) continue;
      if (auto s = File(child); !s) return s;
    }
    return {};
  }

 private:
  platform::Env& env_;
  std::string folder_;
  // Borrowed from the caller and expected to be empty on entry to File, which leaves it reset on
  // each path that used it.
  crypto::Hash& hash_;
  std::map<std::string, crypto::Bytes> expected_;
};

// MAX_PATH, its ending zero included.
constexpr std::size_t kWindowsMaxPath = 260;

// Characters as Windows counts them (UTF-16 units), from the UTF-8 text.
std::size_t PathCharacters(std::string_view path) {
  // Counts each byte that does not continue a sequence, and once more for the lead byte of a
  // four-byte one. C3 A9 (one accented letter) gives 1; F0 9F 98 80 (an emoji) gives 2. The text
  // is taken to be valid UTF-8.
  std::size_t n = 0;
  for (unsigned char c : path) {
    if ((c & 0xc0) != 0x80) ++n;
    if (c >= 0xf0) ++n;  // a surrogate pair
  }
  return n;
}

}  // namespace

FolderOptions FolderOptions::FromBuild() {
  return FolderOptions{.env = nullptr,
                       .shell_context = global::IsShellExecutionContext(),
                       .vendor_certificate_path = global::VendorCertificatePath()};
}

// env_ is a reference, so an Env passed in the options must outlive this object.
SolutionFolder::SolutionFolder(FolderOptions options)
    : env_(options.env ? *options.env : platform::Env::Default()), options_(std::move(options)) {}

Status SolutionFolder::validateSolutionFolder(const std::string& path) {
  // Looks for the file without parsing it: a folder with a broken manifest is still found, and
  // GetLocalManifest is what fails on it.
  if (utils::FileExists(utils::JoinPath(path, kManifestYaml), env_)) return {};
  return std::unexpected(errors::Newf("cannot find solution in folder {}", path));
}

Result<std::string> SolutionFolder::GetSolutionFolder() {
  // Once found, the folder stays the same even if the working folder changes later.
  if (folder_) return *folder_;
  // Windows opens no path of more than 260 characters (without its long form, which the tool
  // does not use): a folder whose manifest lies past it is named as such.
  std::string too_long;
  // Takes a Result so that a failed lookup of the working folder counts as "not here" and the
  // search goes on to the program's folder.
  auto accept = [&](Result<std::string> dir) -> bool {
    if (!dir) return false;
    auto abs = utils::GetAbsPath(*dir, env_);
    if (!abs) return false;
    // The backslash tells Windows apart. The path is counted without its ending zero, so 259
    // characters still fit and 260 do not. The first such folder is noted, but it is still tried
    // below.
    if (env_.PathSeparator() == '\\' && too_long.empty() &&
        PathCharacters(utils::JoinPath(*abs, kManifestYaml)) >= kWindowsMaxPath) {
      too_long = *abs;
    }
    if (!validateSolutionFolder(*abs)) return false;
    folder_ = *abs;
    return true;
  };
  if (accept(env_.WorkingDir())) return *folder_;
  auto exe = env_.ExecutablePath();
  // ".." after the program's path drops the program name and leaves its folder.
  if (exe && accept(utils::JoinPath(*exe, ".."))) return *folder_;
  // Reported once both places have failed; a long working folder does no harm when the program's
  // folder is a solution.
  if (!too_long.empty()) {
    return std::unexpected(errors::Newf(
        "current or provided folder is not a solutions folder: the path of {} in {} reaches the limit of {} "
        "characters of a Windows path",
        kManifestYaml, too_long, kWindowsMaxPath));
  }
  return std::unexpected(errors::New("current or provided folder is not a solutions folder"));
}

Result<std::shared_ptr<const Manifest>> SolutionFolder::GetLocalManifest() {
  if (manifest_) return manifest_;
  auto folder = GetSolutionFolder();
  if (!folder) return std::unexpected(folder.error());
  std::string path = utils::JoinPath(*folder, kManifestYaml);
  // The boundary check comes before the load, so a path it refuses is not parsed. Digests and
  // signature are not looked at here; that is left to the Validate methods.
  if (auto inside = CheckInside(*folder, path, env_); !inside) return std::unexpected(inside.error());
  auto m = LoadManifestFromFile(path, env_);
  if (!m) return std::unexpected(m.error());
  manifest_ = std::make_shared<const Manifest>(std::move(*m));
  return manifest_;
}

std::shared_ptr<const Manifest> SolutionFolder::GetLocalManifestOrPanic() {
  auto m = GetLocalManifest();
  if (!m) throw errors::Fault(m.error().Plain());
  return *m;
}

Result<std::string> SolutionFolder::GetLocalIcon() {
  if (icon_) return *icon_;
  auto folder = GetSolutionFolder();
  if (!folder) return std::unexpected(folder.error());
  auto files = utils::FindFilesInDirWithoutExtension(*folder, "icon", env_);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) {
    // An empty text is a kept result too: the optional is set, so an icon added later in the run
    // is not seen.
    icon_ = "";
    return *icon_;
  }
  // With several icon files the first one found counts and the others are ignored, even when the
  // first has an unsupported format.
  const std::string& file = files->front();
  std::string ext = utils::PathExt(file);
  auto type = std::find_if(kIconTypes.begin(), kIconTypes.end(),
                           [&](const IconType& t) { return t.extension == ext; });
  if (type == kIconTypes.end()) {
    return std::unexpected(errors::Foreign(fmt::format("solution icon format {} is not supported", ext)));
  }
  if (auto inside = CheckInside(*folder, file, env_); !inside) return std::unexpected(inside.error());
  auto data = env_.ReadFile(file);
  if (!data) return std::unexpected(data.error());
  // The media type comes from the extension alone; the bytes are not examined.
  icon_ = fmt::format("data:{};base64, {}", type->media_type, common::encoding::Base64Encode(*data));
  return *icon_;
}

Result<std::shared_ptr<VendorCertificateChain>> SolutionFolder::GetVendorCertificate() {
  if (chain_) return chain_;
  std::string source;
  // Both conditions are needed: a shell build without a path of its own reads the folder's file.
  // With a path, no solution folder is searched for at all.
  if (options_.shell_context && !options_.vendor_certificate_path.empty()) {
    source = options_.vendor_certificate_path;
  } else {
    auto folder = GetSolutionFolder();
    if (!folder) return std::unexpected(folder.error());
    source = utils::JoinPath(*folder, kCertificatePem);
  }
  auto text = utils::ReadFileWithin(env_, source, utils::kMaxCertificatePemBytes, source);
  if (!text) return std::unexpected(text.error());
  auto certs = crypto::DecodeCertificates(*text);
  if (!certs) return std::unexpected(CertificateFailed(source, certs.error()));
  // Decoding is all that happens here. A chain with an expired signer is still returned; the
  // chain's own methods judge it.
  chain_ = std::make_shared<VendorCertificateChain>(VendorCertificateChain::FromFileOrder(std::move(*certs)));
  return chain_;
}

Status SolutionFolder::validateIntegrityAndSignature(const std::vector<std::string>& files) {
  // Returns before the folder is looked up, so it succeeds outside a solution folder too.
  if (options_.shell_context) return {};
  auto folder = GetSolutionFolder();
  if (!folder) return std::unexpected(folder.error());

  // Both files are parsed whole: their sizes are looked at first. One that cannot be looked at is
  // left to its reader, which names the failure.
  const std::pair<std::string_view, std::uint64_t> limited[] = {{kCertificatePem, utils::kMaxCertificatePemBytes},
                                                               {kManifestMf, utils::kMaxDigestListBytes}};
  for (const auto& [name, limit] : limited) {
    const std::string path = utils::JoinPath(*folder, std::string(name));
    // Links are followed here, unlike in DigestCheck::File, so the size is that of the file a link
    // leads to. A file of exactly the limit passes.
    auto info = env_.Stat(path, true);
    if (info && info->size > limit) return std::unexpected(FileFailed(path, utils::NewTooLarge(name, limit)));
  }

  // certificate.pem is read with the same type as manifest.mf: an entry line whose value is the
  // signature, followed by the certificate text.
  crypto::ManifestMf signature;
  if (auto ok = signature.Load(utils::JoinPath(*folder, kCertificatePem)); !ok) {
    return std::unexpected(ok.error());
  }
  auto hash = crypto::NewHash();
  auto verifier = crypto::NewVerifierFromPem(crypto::AsBytes(signature.certificate()));
  // Its own texts stand as they are; a block the parser refused (wrapped) is named by file.
  if (!verifier && verifier.error().Own() != nullptr) {
    return std::unexpected(CertificateFailed(utils::JoinPath(*folder, kCertificatePem), verifier.error()));
  }
  if (!verifier) return std::unexpected(verifier.error());

  std::string mf_path = utils::JoinPath(*folder, kManifestMf);
  std::array<std::string, 1> mf_paths = {mf_path};
  if (auto added = hash->AddFiles(mf_paths); !added) {
    return std::unexpected(FileFailed(std::string(kManifestMf), added.error()));
  }
  // The signature covers the digest of the list's raw bytes. The reset lets the file checks below
  // start from an empty hash.
  crypto::Bytes digest = hash->Sum();
  hash->Reset();
  auto sig = signature.entries().find(std::string(kManifestMf));
  // A missing entry becomes an empty value and still goes through Verify, so both failures carry
  // the verifier's error as cause and differ in the reason chosen below.
  crypto::Bytes value = sig == signature.entries().end() ? crypto::Bytes{} : sig->second;
  if (auto ok = (*verifier)->Verify(value, digest); !ok) {
    const char* why = value.empty() ? "certificate.pem holds no signature of it"
                                    : "its signature in certificate.pem does not match the vendor certificate";
    return std::unexpected(FileFailed(std::string(kManifestMf), plr::NewReadable(why, ok.error())));
  }

  // Parsed after the signature has passed, so a changed list ends the check before any file digest
  // is compared.
  crypto::ManifestMf mf;
  if (auto ok = mf.Load(mf_path); !ok) return std::unexpected(ok.error());
  DigestCheck check(env_, *folder, mf, *hash);
  // No names means every file, so a caller that computes its list must not pass an empty one to
  // mean "nothing to check". Either way the first failure ends the check.
  if (!files.empty()) {
    for (const auto& f : files) {
      if (auto s = check.File(f); !s) return s;
    }
    return {};
  }
  if (auto s = check.Walk(""); !s) return std::unexpected(errors::Wrap(s.error()));
  return {};
}

Status SolutionFolder::ValidateIntegrityAndSignatureManifestOnlyOperation() {
  if (manifest_only_passed_) return {};
  // The flag is separate from full_passed_: a full pass does not spare this check its first run,
  // nor the other way round.
  if (auto s = validateIntegrityAndSignature({std::string(kManifestYaml)}); !s) return s;
  manifest_only_passed_ = true;
  return {};
}

Status SolutionFolder::ValidateIntegrityAndSignature() {
  if (full_passed_) return {};
  // The empty list selects the walk over the whole folder.
  if (auto s = validateIntegrityAndSignature({}); !s) return s;
  full_passed_ = true;
  return {};
}

}  // namespace yub::addon::solution
