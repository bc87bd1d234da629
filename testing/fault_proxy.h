// Faults that a peer's fake cannot show by itself, put between a client and an HTTPS fake.
//
// FaultProxy: an HTTPS proxy on 127.0.0.1 with a CA of its own (ca()). It reads each HTTP/1.1
// request of a kept connection, forwards it to the upstream fake and writes the answer back,
// with every upstream address in the answer's headers and body replaced by its own (so that the
// links a fake hands out lead through the proxy). Rules change that: a lost answer (the request
// is forwarded, its answer read, and the connection closed without a byte of it), or a text of
// the answers replaced by another (a link that points elsewhere).
//
// RecordingListener: a plain TCP listener that accepts connections, keeps every byte it gets and
// never answers: the other address a client must not reach.
//
// Linux only. All members may be called from any thread while the proxy runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_certs.h"

namespace yub::testsupport {

class FaultProxy {
 public:
  // upstream: the fake's base address ("https://127.0.0.1:<port>"); upstream_ca_pem: its roots.
  FaultProxy(std::string upstream, std::string upstream_ca_pem);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string BaseUrl() const;
  const CertAndKey& ca() const { return ca_; }

  // The next `times` requests of the method ("*": any) whose path (without query) matches the
  // regex reach the upstream, and their connection is then closed without any answer.
  void LoseAnswer(std::string method, std::string path_regex, int times = 1);
  // In the answers to requests that match, `from` becomes `to` (headers and body), before the
  // upstream's address becomes the proxy's.
  void Rewrite(std::string method, std::string path_regex, std::string from, std::string to);
  // Drops every rule.
  void Clear();
  // Requests seen so far, as "METHOD path".
  std::vector<std::string> Seen() const;
  // Answers lost so far.
  int Lost() const;

 private:
  struct Rule;
  struct Conn;
  void Accept();
  void Serve(std::shared_ptr<Conn> conn);

  std::string upstream_, upstream_ca_;
  CertAndKey ca_, leaf_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> seen_;
  int lost_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

class RecordingListener {
 public:
  RecordingListener();
  ~RecordingListener();
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;
  int port() const { return port_; }
  int Connections() const;
  std::string Received() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<int> accepted_;
  int closed_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace yub::testsupport
