// For tests of the client's users: a Pellory fake and a client logged in to it as the provider
// administrator, with no retries. The client's session is closed when the object goes.
#pragma once

#include <gtest/gtest.h>

#include "addon-tool/plr/client.h"
#include "addon-tool/plr/client_stand.h"
#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryTestClient {
 public:
  PelloryTestClient() {
    auto c = addon::plr::NewClient(Config());
    EXPECT_TRUE(c) << c.error().Plain();
    if (c) client_ = *c;
  }
  ~PelloryTestClient() {
    if (client_) (void)client_->CloseMySession();
  }
  PelloryTestClient(const PelloryTestClient&) = delete;
  PelloryTestClient& operator=(const PelloryTestClient&) = delete;

  // As the administrator, with no retries.
  addon::plr::ClientConfig Config() { return addon::plr::FakeClientConfig(pellory, nullptr, 0); }
  addon::plr::Client& client() { return *client_; }

  PelloryFake pellory;

 private:
  addon::plr::ClientPtr client_;
};

}  // namespace yub::testsupport
