#include "testing/moto.h"

#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "testing/ports.h"

namespace yub::testsupport {

std::string MotoServerPath() {
  for (const char* p : {"/root/.pyenv/shims/moto_server", "/usr/local/bin/moto_server", "/usr/bin/moto_server"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

MotoServer::MotoServer() {
  std::string path = MotoServerPath();
  if (path.empty()) throw std::runtime_error("moto_server is not installed");
  port_ = FreePort();
  process_ = std::make_unique<Background>(
      std::vector<std::string>{path, "-H", "127.0.0.1", "-p", std::to_string(port_)});
  bool up = Eventually(
      [&] {
        if (!process_->Running()) return true;
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1);
        auto r = c.Get("/moto-api/");
        return r && r->status > 0;
      },
      std::chrono::seconds(60));
  if (!up || !process_->Running())
    throw std::runtime_error("moto_server did not start: " + process_->Err());
}

MotoServer::~MotoServer() {
  if (process_) process_->Stop(SIGKILL);
}

}  // namespace yub::testsupport
