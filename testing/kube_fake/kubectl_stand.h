// The program yub-fake-apiserver started for a test, with a kubeconfig for it, and the kubectl
// this build found run against it (a fresh HOME per stand, so no discovery cache is shared).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport::kube {

class KubectlStand {
 public:
  // flags: further flags of the program ("--groups", "contour"); token: what kubectl sends;
  // tls: serve HTTPS with a CA that the kubeconfig trusts. ok() tells whether it started.
  explicit KubectlStand(std::vector<std::string> flags = {}, const std::string& token = "",
                        bool tls = false);
  ~KubectlStand();

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  std::string kubeconfig() const { return dir_.path() + "/kubeconfig"; }
  const std::string& dir() const { return dir_.path(); }
  // The program's output so far, for failure messages.
  std::string ServerLog() const;

  // Signals the program and waits for its exit code.
  std::optional<int> Stop(int sig) { return server_->Stop(sig); }

  RunResult Kubectl(std::vector<std::string> args, const std::string& input = "") const;

 private:
  TempDir dir_;
  std::unique_ptr<Background> server_;
  std::string url_;
};

}  // namespace yub::testsupport::kube
