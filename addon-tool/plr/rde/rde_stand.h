// Test stand for the defined-entity operations and the typed layer: the Pellory fake with its
// entity and entity-type families, a virtual clock for every wait, and a logged-in client.
// Header only; tests include it.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/plr/client.h"
#include "addon-tool/plr/client_stand.h"
#include "addon-tool/progress/progress.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/pellory_entities.h"
#include "testing/pellory_entity_types.h"
#include "testing/pellory_fake.h"

namespace yub::addon::plr::rde {

struct RdeStand {
  RdeStand() {
    progress::SetSilent(true);
    auto c = NewClient(FakeClientConfig(fake, &clock, 2));
    EXPECT_TRUE(c) << c.error().Plain();
    if (c) client = *c;
    fake.https().ClearJournal();
  }

  std::vector<testsupport::FakeRequest> Sent(const std::string& method, const std::string& path) {
    return fake.https().Requests(method, path);
  }
  // Requests whose whole path matches the regular expression.
  std::vector<testsupport::FakeRequest> SentMatching(const std::string& method, const std::string& path) {
    std::regex pattern(path);
    std::vector<testsupport::FakeRequest> out;
    for (auto& r : fake.https().Journal()) {
      if (r.method == method && std::regex_match(r.path, pattern)) out.push_back(std::move(r));
    }
    return out;
  }
  // Requests other than task reads, since the stand was made or last cleared.
  std::vector<testsupport::FakeRequest> Calls() {
    std::vector<testsupport::FakeRequest> out;
    for (auto& r : fake.https().Journal()) {
      if (r.path.rfind("/api/task/", 0) != 0) out.push_back(std::move(r));
    }
    return out;
  }

  testsupport::PelloryFake fake;
  testsupport::PelloryEntities entities{fake};
  testsupport::PelloryEntityTypes types{fake, entities};
  retry::VirtualClock clock;
  ClientPtr client;
};

}  // namespace yub::addon::plr::rde
