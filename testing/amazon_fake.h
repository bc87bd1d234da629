// A plain-HTTP stand-in for Amazon's services that answers every request with one fixed error
// reply (by default IAM's "InvalidClientTokenId"), binds 127.0.0.1 on port 0 and keeps a journal.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/https_fake.h"

namespace yub::testsupport {

class AmazonErrorFake {
 public:
  explicit AmazonErrorFake(FakeReply reply = InvalidClientTokenId());
  ~AmazonErrorFake();
  AmazonErrorFake(const AmazonErrorFake&) = delete;
  AmazonErrorFake& operator=(const AmazonErrorFake&) = delete;

  static FakeReply InvalidClientTokenId();

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> Journal() const;

 private:
  struct Impl;
  FakeReply reply_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<FakeRequest> journal_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yub::testsupport
