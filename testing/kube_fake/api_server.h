// A Kubernetes API server stand-in for tests: in memory, one resourceVersion counter, the kinds
// of kinds.h (with discovery), create/get/list/watch/update/patch/delete with the API server's
// status errors, server-side apply with managedFields and conflicts, dry run, status
// subresources, delete propagation (Foreground keeps the object for a while), namespaces as
// objects (a namespaced object needs its namespace; deleting one deletes what it holds), the
// name and label-value checks of a real server (422 Invalid), a request journal, one-shot
// failures, watches refused for a while, a bearer token and HTTPS. Real clients (kubectl,
// python3-kubernetes) are run against it in tests so that it stays honest.
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/kube_fake/kinds.h"

namespace yub::testsupport::kube {

struct FakeApiServerOptions {
  int port = 0;                        // 0: any free port
  std::vector<std::string> groups;     // names of OptionalGroups() to serve as well
  std::vector<KindInfo> extra_kinds;   // further kinds, for tests
  // Namespaces present from the start, beside default, kube-system, kube-public and
  // kube-node-lease; by default the operator's own.
  std::vector<std::string> namespaces = {"plr-yub", "quova-system-dashboards"};
  std::string token;                   // when set, every request needs "Authorization: Bearer <token>"
  std::chrono::milliseconds foreground_delay{1000};
  std::chrono::milliseconds bookmark_interval{1000};  // for watches that ask for bookmarks
  // When set: HTTPS with a CA made at start; ca.crt, tls.crt, tls.key, client.crt and
  // client.key are written into this folder (it must exist).
  std::string tls_dir;
  bool require_client_cert = false;    // with tls_dir: the TLS handshake needs client.crt
};

struct JournalEntry {
  std::string method;
  std::string path;
  std::string query;         // raw, as sent
  std::string content_type;
  std::string user_agent;
  std::string body;
};

class FakeApiServer {
 public:
  explicit FakeApiServer(FakeApiServerOptions options = {});
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  int port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>" or https
  std::string CaPem() const;    // empty without TLS
  std::string ClientCertPem() const;
  std::string ClientKeyPem() const;
  // A kubeconfig for this server (token, CA and client certificate as configured), written to
  // path; namespace is the context's namespace.
  void WriteKubeconfig(const std::string& path, const std::string& ns = "default") const;

  // The stored object as JSON text, if any; resource is the plural ("configmaps").
  std::optional<std::string> Object(const std::string& resource, const std::string& ns,
                                    const std::string& name) const;
  uint64_t ResourceVersion() const;
  // Stores an object (JSON text) as if it had been created earlier, keeping the uid it carries
  // (the API server would make one); watchers see it added; its namespace is made when missing.
  // resource is the plural.
  void Seed(const std::string& resource, const std::string& object);
  // Makes the namespace unless it exists.
  void CreateNamespace(const std::string& name);
  // Events from now on are the only ones a watch can start from; older versions get 410.
  void Compact();

  std::vector<JournalEntry> Journal() const;
  void ClearJournal();
  // The next request with this method whose path matches the regex gets this status (a
  // Status body with the reason Kubernetes uses for it), and nothing else happens.
  void FailNext(const std::string& method, const std::string& path_regex, int status);
  // Until the given time every watch request gets this status (a Status body, as FailNext),
  // while other requests are served.
  void FailWatchesUntil(std::chrono::system_clock::time_point until, int status);

  // Ends open watches and stops serving; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yub::testsupport::kube
