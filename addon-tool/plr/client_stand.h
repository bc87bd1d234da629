// Test support: the configuration of a Client that logs in to a Pellory fake as admin@system
// (the account is added to the fake) and trusts the fake's CA. Not for shipped code.
#pragma once

#include "addon-tool/plr/client.h"
#include "testing/pellory_fake.h"

namespace yub::addon::plr {

inline ClientConfig FakeClientConfig(testsupport::PelloryFake& fake, retry::Clock* clock,
                                     int retries = 5, platform::Env* env = nullptr) {
  fake.AddUser("admin@system", "secret-pw");
  return {.Host = "127.0.0.1",
          .Port = fake.https().port(),
          .Username = "admin",
          .Password = "secret-pw",
          .Certificate = fake.https().ca().cert_pem,
          .RetryCount = retries,
          .Env = env,
          .Clock = clock};
}

}  // namespace yub::addon::plr
