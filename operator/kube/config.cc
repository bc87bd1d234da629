/*
 * Builds the settings for reaching an API server, either from a kubeconfig or from the service
 * account files mounted in a pod. GetConfig picks the source: an explicit path, then KUBECONFIG,
 * then the in-cluster files, then the file under HOME. A kubeconfig is decoded to JSON, and its
 * context leads by name to a cluster and a user, whose fields fill a RestConfig. Failures come
 * back as error results, including the JSON library's exceptions, which are caught at the
 * kubeconfig entry point.
 */
#include "operator/kube/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/encoding/base64.h"
#include "common/yamljson/yaml_json.h"

namespace yub::op::kube {

using base::Errorf;
using base::Fail;
using nlohmann::json;

namespace {

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: no such file or cannot be read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a pointer into doc, so it is valid only as long as doc lives. A missing list, name or
// inner object gives null, and with duplicate names the first entry having the inner object wins.
const json* Named(const json& doc, const char* list_key, const std::string& name, const char* inner) {
  auto list = doc.find(list_key);
  if (list == doc.end() || !list->is_array()) return nullptr;
  for (const auto& entry : *list)
    if (entry.is_object() && entry.value("name", "") == name && entry.contains(inner))
      return &entry[inner];
  return nullptr;
}

// A file or inline data field pair ("certificate-authority" / "certificate-authority-data").
base::Result<std::string> FileOrData(const json& obj, const std::string& key,
                                     const std::filesystem::path& base_dir) {
  // Inline data wins over a path when both are given.
  if (auto it = obj.find(key + "-data"); it != obj.end() && it->is_string()) {
    auto decoded = common::encoding::Base64Decode(it->get<std::string>(), {.skip_line_breaks = true});
    if (!decoded) return Fail(Errorf("{}-data: illegal base64 data at input byte {}", key, decoded.error()));
    return *decoded;
  }
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) {
    std::filesystem::path p = it->get<std::string>();
    // Relative paths count from the kubeconfig's directory, not from the process's working
    // directory.
    if (p.is_relative()) p = base_dir / p;
    return ReadAll(p.string());
  }
  // Having neither field is no error; the caller gets an empty string.
  return std::string();
}

}  // namespace

base::Result<RestConfig> LoadKubeconfigImpl(const std::string& path, const std::string& context);

// The JSON value() calls throw when a field has the wrong type, such as a number for server; the
// catch turns that into an error naming the file.
base::Result<RestConfig> LoadKubeconfig(const std::string& path, const std::string& context) {
  try {
    return LoadKubeconfigImpl(path, context);
  } catch (const json::exception& e) {
    return Fail(Errorf("kubeconfig {}: {}", path, e.what()));
  }
}

base::Result<RestConfig> LoadKubeconfigImpl(const std::string& path, const std::string& context) {
  auto text = ReadAll(path);
  if (!text) return Fail(text.error());
  auto doc = common::yamljson::DecodeOne(*text);
  if (!doc) return Fail(Errorf("kubeconfig {}: {}", path, doc.error()));
  if (!doc->is_object()) return Fail(Errorf("kubeconfig {}: not a configuration", path));
  std::string ctx_name = context.empty() ? doc->value("current-context", "") : context;
  if (ctx_name.empty()) return Fail(Errorf("kubeconfig {}: no current context", path));
  const json* ctx = Named(*doc, "contexts", ctx_name, "context");
  if (!ctx) return Fail(Errorf("kubeconfig {}: context \"{}\" not found", path, ctx_name));
  const json* cluster = Named(*doc, "clusters", ctx->value("cluster", ""), "cluster");
  if (!cluster) return Fail(Errorf("kubeconfig {}: cluster \"{}\" not found", path, ctx->value("cluster", "")));
  // Stands in for a user that is not found, so the lookups below yield empty credentials. It must
  // stay in scope as long as the user pointer is used.
  json none = json::object();
  const json* user = Named(*doc, "users", ctx->value("user", ""), "user");
  if (!user) user = &none;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();

  RestConfig c;
  c.host = cluster->value("server", "");
  if (c.host.empty()) return Fail(Errorf("kubeconfig {}: cluster has no server", path));
  c.insecure = cluster->value("insecure-skip-tls-verify", false);
  auto ca = FileOrData(*cluster, "certificate-authority", dir);
  if (!ca) return Fail(ca.error());
  c.ca_pem = *ca;
  c.bearer_token = user->value("token", "");
  // Only the path is recorded; the token file is not read here.
  if (auto tf = user->value("tokenFile", ""); !tf.empty()) {
    std::filesystem::path p = tf;
    if (p.is_relative()) p = dir / p;
    c.bearer_token_file = p.string();
  }
  auto cert = FileOrData(*user, "client-certificate", dir);
  if (!cert) return Fail(cert.error());
  auto key = FileOrData(*user, "client-key", dir);
  if (!key) return Fail(key.error());
  c.client_cert_pem = *cert;
  c.client_key_pem = *key;
  c.username = user->value("username", "");
  c.password = user->value("password", "");
  c.namespace_ = ctx->value("namespace", "default");
  // The default above covers an absent key, this line one that is present but empty.
  if (c.namespace_.empty()) c.namespace_ = "default";
  return c;
}

base::Result<RestConfig> InClusterConfig(const InClusterEnv& env) {
  // An override that is set but empty still counts, so the environment is not consulted and the
  // check below fails.
  auto getenv_or = [](const std::optional<std::string>& v, const char* name) {
    if (v) return *v;
    const char* e = std::getenv(name);
    return std::string(e ? e : "");
  };
  std::string host = getenv_or(env.host, "KUBERNETES_SERVICE_HOST");
  std::string port = getenv_or(env.port, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty())
    return Fail(base::Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  std::string token_file = env.service_account_dir + "/token";
  auto token = ReadAll(token_file);
  if (!token) return Fail(token.error());
  RestConfig c;
  c.host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  c.bearer_token = *token;
  // A trailing line break in the file is not part of the token and would spoil the header carrying
  // it.
  while (!c.bearer_token.empty() && (c.bearer_token.back() == '\n' || c.bearer_token.back() == '\r'))
    c.bearer_token.pop_back();
  c.bearer_token_file = token_file;
  // Unlike the token, the CA and the namespace are optional: without them ca_pem stays empty and
  // the namespace is "default".
  auto ca = ReadAll(env.service_account_dir + "/ca.crt");
  if (ca) c.ca_pem = *ca;
  auto ns = ReadAll(env.service_account_dir + "/namespace");
  c.namespace_ = ns && !ns->empty() ? *ns : "default";
  return c;
}

base::Result<RestConfig> GetConfig(const std::string& explicit_path, const InClusterEnv& env) {
  if (!explicit_path.empty()) return LoadKubeconfig(explicit_path);
  if (const char* list = std::getenv("KUBECONFIG"); list && *list) {
    std::stringstream ss(list);
    std::string item;
    // The first existing file is used alone, with no merging, and an error in it is returned
    // without trying other sources. Empty items, as in "a::b", are skipped.
    while (std::getline(ss, item, ':'))
      if (!item.empty() && std::filesystem::exists(item)) return LoadKubeconfig(item);
  }
  auto in_cluster = InClusterConfig(env);
  if (in_cluster) return in_cluster;
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string path = std::string(home) + "/.kube/config";
    if (std::filesystem::exists(path)) return LoadKubeconfig(path);
  }
  // The in-cluster error is kept until here so the final message tells why that source failed.
  return Fail(base::Wrap(in_cluster.error(), "could not locate a kubeconfig"));
}

}  // namespace yub::op::kube
