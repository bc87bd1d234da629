// An HTTPS server for tests: binds 127.0.0.1 on port 0 with a leaf signed by a CA made at
// start, answers through a table of routes, and keeps a journal of every request it got.
// Peer fakes (Pellory, storage platforms) build on it and add their routes; routes may be
// added while it runs. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_certs.h"

namespace yub::testsupport {

struct FakeRequest {
  std::string method;
  std::string path;  // without the query
  std::string raw_path;  // as sent, percent-escapes kept
  std::vector<std::pair<std::string, std::string>> query;  // in the order sent
  std::string raw_query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;       // in the journal: empty when over kJournalBodyLimit
  size_t body_size = 0;
  std::string body_sha256;  // lower-case hex, set in the journal when the body was dropped
  int remote_port = 0;      // the client's end of the connection

  static constexpr size_t kJournalBodyLimit = 1 << 20;

  std::string Header(const std::string& name) const;  // name in any case; empty when absent
  std::string Query(const std::string& name) const;   // first value; empty when absent
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before anything is answered
  // The head is sent, then the connection closes before the promised body.
  bool drop_connection = false;
  // Instead of body: a chunked answer; each write sends one chunk and is false once the client
  // is gone.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class HttpsFake {
 public:
  explicit HttpsFake(const CertSubject& leaf_subject = {.common_name = "127.0.0.1"});
  ~HttpsFake();
  // Stops serving and waits for the answers in flight; later calls do nothing. An owner whose
  // handlers use its own members calls it first in its destructor, before those members go.
  void Stop();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  // method is "GET", "POST", ...; path_regex must match the whole path. The newest route that
  // matches answers; a request that none matches gets 404.
  void Route(const std::string& method, const std::string& path_regex, FakeHandler handler);

  // Runs before the routes on every request (after it is journaled): a reply ends the request.
  void SetBefore(std::function<std::optional<FakeReply>(const FakeRequest&)> hook);
  // Runs on every reply, the routes', the before hook's and the 404 of no route.
  void SetAfter(std::function<void(const FakeRequest&, FakeReply&)> hook);
  // Sees every request as it is journaled, before any hook or route.
  void SetObserver(std::function<void(const FakeRequest&)> hook);

  int port() const { return port_; }
  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  const CertAndKey& ca() const { return ca_; }
  // The leaf presented now; a reference stays valid for the fake's life.
  const CertAndKey& leaf() const;
  // From the next handshake on, presents a new leaf from the same CA (as an endpoint whose
  // certificate is replaced while a client looks at the old one).
  const CertAndKey& SwitchLeaf(const CertSubject& subject = {.common_name = "127.0.0.1"});

  // From the next handshake on, presents exactly these certificates (PEM, the leaf first, in
  // this order) with the leaf's key: a lone leaf, a full chain, a self-signed certificate.
  // leaf() is not changed.
  void PresentChain(const std::vector<std::string>& cert_pems, const std::string& key_pem);

  std::vector<FakeRequest> Journal() const;
  std::vector<FakeRequest> Requests(const std::string& method, const std::string& path) const;
  void ClearJournal();

 private:
  struct Impl;
  FakeReply Dispatch(const FakeRequest& req);
  FakeReply Answer(const FakeRequest& req,
                   const std::function<std::optional<FakeReply>(const FakeRequest&)>& before);

  CertAndKey ca_;
  std::list<CertAndKey> leaves_;  // guarded by mu_; the last one is presented
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<FakeRequest> journal_;
  struct RouteEntry;
  std::vector<std::shared_ptr<RouteEntry>> routes_;
  std::function<std::optional<FakeReply>(const FakeRequest&)> before_;
  std::function<void(const FakeRequest&, FakeReply&)> after_;
  std::function<void(const FakeRequest&)> observer_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yub::testsupport
