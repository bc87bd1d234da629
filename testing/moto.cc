/*
 * Finds an executable moto_server, runs it as a child process on a loopback port and holds the
 * constructor back until it answers over HTTP. The image's fixed directories are searched before
 * PATH, so a copy there wins. A missing program or a failed start ends in an exception.
 */
#include "testing/moto.h"

#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "testing/ports.h"

namespace yub::testsupport {

namespace {
constexpr const char* kImageDirs[] = {"/root/.pyenv/shims", "/usr/local/bin"};
}  // namespace

std::string MotoServerPath() {
  std::vector<std::string> dirs(std::begin(kImageDirs), std::end(kImageDirs));
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    // Skips empty PATH entries: ":/usr/bin" adds only /usr/bin.
    if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& d : dirs)
    if (std::string p = d + "/moto_server"; ::access(p.c_str(), X_OK) == 0) return p;
  return "";
}

std::string MotoServerMissing() {
  return "moto_server is missing: this test needs the Amazon stand-in that the machine image ships "
         "(not a Debian package; looked on PATH, in /root/.pyenv/shims and /usr/local/bin)";
}

MotoServer::MotoServer() {
  std::string path = MotoServerPath();
  if (path.empty()) throw std::runtime_error(MotoServerMissing());
  port_ = FreePort();
  process_ = std::make_unique<Background>(
      std::vector<std::string>{path, "-H", "127.0.0.1", "-p", std::to_string(port_)});
  bool up = Eventually(
      [&] {
        // A dead process ends the wait at once instead of using up the minute; the check after the
        // loop tells this from success.
        if (!process_->Running()) return true;
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(1);
        auto r = c.Get("/moto-api/");
        // Any HTTP status will do, since an answer proves the server is listening.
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
