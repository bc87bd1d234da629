// For tests of the content uploads (templates, media, catalogs): the Pellory fake with its task,
// transfer, query and catalog families, a client logged in to it on a test clock, a folder for
// local files, and a look at the journal. Progress bars are off. Not for shipped code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addon-tool/plr/client_stand.h"
#include "addon-tool/progress/progress.h"
#include "testing/pellory_catalogs.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr {

template <class TestClock>
class ContentStand {
 protected:
  // The organization the uploads are scoped to, and the scope header it gives.
  static constexpr const char* kOrg = "urn:nebrix:org:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  static constexpr const char* kOrgUuid = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";

  ContentStand() {
    progress::SetSilent(true);
    auto c = NewClient(FakeClientConfig(fake_, &clock_));
    EXPECT_TRUE(c) << c.error().Plain();
    if (c) client_ = *c;
  }

  // The journal's requests of the method whose path begins with prefix, in order.
  std::vector<testsupport::FakeRequest> Journal(const std::string& method, const std::string& prefix = "") {
    std::vector<testsupport::FakeRequest> out;
    for (auto& r : fake_.https().Journal())
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // The uuid of the media or template that the catalog's item holds.
  std::string EntityOf(const std::string& catalog, const std::string& item) {
    for (const auto& i : catalogs_.Items(catalog))
      if (i.uuid == item) return i.entity;
    return "";
  }

  testsupport::PelloryFake fake_;
  testsupport::PelloryTasks& tasks_ = fake_.tasks();
  testsupport::PelloryTransfer transfer_{fake_};
  testsupport::PelloryQuery query_{fake_};
  testsupport::PelloryCatalogs catalogs_{fake_, transfer_, query_};
  TestClock clock_;
  ClientPtr client_;
  testsupport::TempDir dir_;
};

}  // namespace yub::addon::plr
