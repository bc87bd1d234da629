/*
 * Starts the fake server as a child process on a port it picks itself, reads the address from its
 * output and writes a kubeconfig for it. Kubectl() then runs the real client with that file, and
 * the temporary directory serves as its HOME and holds the certificates too.
 */
#include "testing/kube_fake/kubectl_stand.h"

#include <chrono>
#include <fstream>
#include <regex>

namespace yub::testsupport::kube {

KubectlStand::KubectlStand(std::vector<std::string> flags, const std::string& token, bool tls) {
  std::vector<std::string> argv = {Bin("yub-fake-apiserver"), "--port", "0", "--foreground-delay", "3s"};
  if (tls) {
    flags.push_back("--tls-dir");
    flags.push_back(dir_.path());
  }
  argv.insert(argv.end(), flags.begin(), flags.end());
  server_ = std::make_unique<Background>(argv);
  // An early return leaves url_ empty, which is how ok() reports a failed start.
  if (!server_->WaitForOutput("listening on", std::chrono::seconds(20))) return;
  std::smatch m;
  std::string out = server_->Out();
  if (!std::regex_search(out, m, std::regex("listening on (\\S+)"))) return;
  std::string user = token.empty() ? "{}" : "{token: " + token + "}";
  std::string cluster = "{server: \"" + std::string(m[1]) + "\"" +
                        (tls ? ", certificate-authority: \"" + dir_.path() + "/ca.crt\"" : "") + "}";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // kubectl reads it.
  std::ofstream(kubeconfig()) << "apiVersion: v1\nkind: Config\nclusters: [{name: f, cluster: " << cluster
                              << "}]\nusers: [{name: f, user: " << user
                              << "}]\ncontexts: [{name: f, context: {cluster: f, user: f, namespace: "
                                 "default}}]\ncurrent-context: f\n";
  // Set last, so ok() turns true only once the kubeconfig has been written.
  url_ = m[1];
}

KubectlStand::~KubectlStand() = default;

std::string KubectlStand::ServerLog() const { return server_->Out() + server_->Err(); }

RunResult KubectlStand::Kubectl(std::vector<std::string> args, const std::string& input) const {
  std::vector<std::string> argv = {YUB_KUBECTL, "--kubeconfig", kubeconfig()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.stdin_data = input;
  opts.env["HOME"] = dir_.path();
  return RunProgram(argv, opts);
}

}  // namespace yub::testsupport::kube
