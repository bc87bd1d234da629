// The real moto_server (Amazon IAM, S3, STS, Organizations stand-in) that the machine image
// ships, started on a free loopback port for one test and killed when the object goes.
#pragma once

#include <memory>
#include <string>

#include "testing/process.h"

namespace yub::testsupport {

// Where moto_server is (on PATH or where the image puts it); empty when it is nowhere.
std::string MotoServerPath();
// The one line a test that needs it fails with when it is missing.
std::string MotoServerMissing();

class MotoServer {
 public:
  // Starts it and waits until it answers (up to a minute); throws when it does not, and
  // MotoServerMissing() when there is no moto_server.
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<Background> process_;
};

}  // namespace yub::testsupport
