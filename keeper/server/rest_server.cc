#include "keeper/server/rest_server.h"

namespace yub::keeper::server {

Status RestServiceServerObject::Start() {
  std::unique_lock lock(mu_);
  stopped_cv_.wait(lock, [&] { return stopped_; });
  return {};
}

Status RestServiceServerObject::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  return {};
}

}  // namespace yub::keeper::server
