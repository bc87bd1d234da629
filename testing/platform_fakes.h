// Fakes of the storage platforms' administration APIs over HTTPS (test CA made at start), one
// per peer: Cloudian (GET /system/version, /system/regions), ECS (GET /login) and a ruvo
// platform (GET /api/v1/s3capabilities), each checking Basic authentication, plus their S3
// endpoints (any GET of "/" answers 403, as S3 does without credentials). `AnswerStatus`
// makes every admin route answer a fixed status (401, 500, ...) instead. The journal is the
// underlying HttpsFake's. Safe to use from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "testing/https_fake.h"

namespace yub::testsupport {

class AdminApiFake {
 public:
  AdminApiFake(std::string user, std::string password);
  virtual ~AdminApiFake() = default;

  HttpsFake& https() { return https_; }
  std::string BaseUrl() const { return https_.BaseUrl(); }
  std::vector<FakeRequest> Journal() const { return https_.Journal(); }

  // 0 restores the normal answers.
  void AnswerStatus(int status) { forced_ = status; }

 protected:
  // Wraps a route: the forced status, then Basic authentication, then the handler.
  void AdminRoute(const std::string& path, FakeHandler handler);

 private:
  std::string user_, password_;
  std::atomic<int> forced_{0};
  HttpsFake https_;
};

class CloudianFake : public AdminApiFake {
 public:
  CloudianFake(std::string user, std::string password, std::vector<std::string> regions = {"region-1"});
};

class EcsFake : public AdminApiFake {
 public:
  EcsFake(std::string user, std::string password);
};

class RuvoFake : public AdminApiFake {
 public:
  RuvoFake(std::string user, std::string password);
};

}  // namespace yub::testsupport
