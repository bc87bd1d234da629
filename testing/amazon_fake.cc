/*
 * Runs a small HTTP server on its own thread that records each GET or POST it handles and answers
 * with the reply given at construction. The handler writes the journal on the server's threads
 * while tests read it through Journal, so both sides take the mutex.
 */
#include "testing/amazon_fake.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace yub::testsupport {

// Defined here so that the header does not need httplib.
struct AmazonErrorFake::Impl {
  httplib::Server server;
  std::thread thread;
};

FakeReply AmazonErrorFake::InvalidClientTokenId() {
  return {.status = 403,
          .content_type = "text/xml",
          .body = "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><Error><Type>Sender</Type>"
                  "<Code>InvalidClientTokenId</Code><Message>The security token included in the request is "
                  "invalid.</Message></Error><RequestId>4d8f0b1c-fake</RequestId></ErrorResponse>"};
}

AmazonErrorFake::AmazonErrorFake(FakeReply reply) : reply_(std::move(reply)), impl_(std::make_unique<Impl>()) {
  auto serve = [this](const httplib::Request& r, httplib::Response& res) {
    FakeRequest req;
    req.method = r.method;
    req.path = r.path;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      // Header names are case-insensitive in HTTP; lower case gives tests one spelling to look up.
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      req.headers[lower] = v;
    }
    req.body = r.body;
    {
      std::lock_guard lock(mu_);
      journal_.push_back(std::move(req));
    }
    res.status = reply_.status;
    for (const auto& [k, v] : reply_.headers) res.set_header(k, v);
    res.set_content(reply_.body, reply_.content_type);
  };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
  // Binding comes before the thread starts, so the port is known once the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("amazon fake: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

// Waits for the server to run first: httplib's stop does nothing before that, and the join would
// then never end.
AmazonErrorFake::~AmazonErrorFake() {
  while (!impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<FakeRequest> AmazonErrorFake::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

}  // namespace yub::testsupport
