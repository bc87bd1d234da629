// For tests of the client's users: a Pellory fake and a client logged in to it as the provider
// administrator, with no retries. The client's session is closed when the object goes.
#pragma once

#include <gtest/gtest.h>

#include "addon-tool/plr/client.h"
#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryTestClient {
 public:
  PelloryTestClient() {
    pellory.AddUser("admin@system", "secret-pw");
    auto c = addon::plr::NewClient(Config());
    EXPECT_TRUE(c) << c.error().Plain();
    if (c) client_ = *c;
  }
  ~PelloryTestClient() {
    if (client_) (void)client_->CloseMySession();
  }
  PelloryTestClient(const PelloryTestClient&) = delete;
  PelloryTestClient& operator=(const PelloryTestClient&) = delete;

  addon::plr::ClientConfig Config() {
    return {.Host = "127.0.0.1",
            .Port = pellory.https().port(),
            .Username = "admin",
            .Password = "secret-pw",
            .Certificate = pellory.https().ca().cert_pem};
  }
  addon::plr::Client& client() { return *client_; }

  PelloryFake pellory;

 private:
  addon::plr::ClientPtr client_;
};

}  // namespace yub::testsupport
