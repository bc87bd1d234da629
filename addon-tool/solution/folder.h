// The solution folder of a run: where it is, its manifest, its icon, its vendor certificate chain
// and the integrity and signature checks of its files against the vendor-signed "manifest.mf".
// Each is found or read on first use and kept for the run (a failure is not kept, so the next
// caller tries again); the two once-per-run checks remember only a pass. One is made per run by
// the command line (cmd/cli) and handed to whatever needs it; tests make their own.
// Not thread-safe: the commands use it from their main thread before they start tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/solution/manifest.h"
#include "addon-tool/solution/vendor_chain.h"

namespace yub::addon::solution {

struct FolderOptions {
  platform::Env* env = nullptr;  // Env::Default() when null
  // Both fixed when the program is built (global): the shell execution context skips the
  // integrity checks and may take the vendor chain from a file of the build.
  bool shell_context = false;
  std::string vendor_certificate_path;

  static FolderOptions FromBuild();
};

class SolutionFolder {
 public:
  explicit SolutionFolder(FolderOptions options = FolderOptions::FromBuild());

  // The working folder when it holds a file "manifest.yaml", else the folder of the running
  // program; else "current or provided folder is not a solutions folder".
  Result<std::string> GetSolutionFolder();
  Result<std::shared_ptr<const Manifest>> GetLocalManifest();
  // Raises a fault carrying the error instead of returning it.
  std::shared_ptr<const Manifest> GetLocalManifestOrPanic();
  // "data:<media type>;base64, <Base64>" of the folder's icon file, "" when there is none.
  Result<std::string> GetLocalIcon();
  Result<std::shared_ptr<VendorCertificateChain>> GetVendorCertificate();

  // The checks of "manifest.yaml" alone and of every file; after a pass, later calls pass at once.
  Status ValidateIntegrityAndSignatureManifestOnlyOperation();
  Status ValidateIntegrityAndSignature();
  // The check itself: the signature of "manifest.mf" under the signer's key, then the digest of
  // each named file (names relative to the folder, "/" and "\" alike), or of every file of the
  // folder when none is named. Symbolic links and other non-regular files fail it.
  Status validateIntegrityAndSignature(const std::vector<std::string>& files);

  // The file system the folder is read through.
  platform::Env& Env() { return env_; }

 private:
  Status validateSolutionFolder(const std::string& path);

  platform::Env& env_;
  FolderOptions options_;
  std::optional<std::string> folder_;
  std::shared_ptr<const Manifest> manifest_;
  std::optional<std::string> icon_;
  std::shared_ptr<VendorCertificateChain> chain_;
  bool manifest_only_passed_ = false;
  bool full_passed_ = false;
};

}  // namespace yub::addon::solution
