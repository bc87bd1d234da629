// How to reach an API server: its address, CA, and credentials (bearer token or client
// certificate), from a kubeconfig file or from the service account a pod runs under.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "operator/base/errors.h"

namespace yub::op::kube {

struct RestConfig {
  std::string host;               // "https://10.0.0.1:443" or "http://127.0.0.1:8080"
  std::string ca_pem;             // trusted roots for the server; empty: the system's
  bool insecure = false;          // skip server certificate checks
  std::string bearer_token;
  std::string bearer_token_file;  // re-read on each request when set (token rotation)
  std::string client_cert_pem, client_key_pem;
  std::string username, password;
  std::string namespace_;         // the context's namespace ("default" when none)
  std::chrono::milliseconds timeout{0};  // per request; 0: no limit
  std::string user_agent = "yub-operator";
};

// Where the in-cluster configuration comes from; tests point it elsewhere.
struct InClusterEnv {
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  std::optional<std::string> host, port;  // KUBERNETES_SERVICE_HOST / _PORT when unset
};

// Reads a kubeconfig file and takes its current context (or `context` when given).
base::Result<RestConfig> LoadKubeconfig(const std::string& path, const std::string& context = "");
// The service account's token, CA and namespace, and the service address from the
// environment. Fails outside a cluster.
base::Result<RestConfig> InClusterConfig(const InClusterEnv& env = {});

// The usual search: the explicit path (a --kubeconfig flag) when not empty; then the first
// file named by KUBECONFIG (a colon list); then the in-cluster service account; then
// $HOME/.kube/config. Fails when none gives a configuration.
base::Result<RestConfig> GetConfig(const std::string& explicit_path = "",
                                   const InClusterEnv& env = {});

// The record a program logs when GetConfig fails before it exits with status 1.
inline constexpr const char* kUnableToGetKubeconfig = "unable to get kubeconfig";

}  // namespace yub::op::kube
