// The network family of the Pellory fake: the older interface's GET /api/network/<uuid> and the
// newer interface's GET /cloudapi/1.0.0/orgVdcNetworks/<id>, each answering a record seeded by
// the test (404 with Pellory's error document for any other). Each route wants a session token
// of the fake and its interface's Accept ("application/*+json;version=V" and
// "application/json;version=V"; 406 for another). Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryNetworks {
 public:
  // Adds the routes to the fake; the object must outlive its use.
  explicit PelloryNetworks(PelloryFake& pellory);

  // The record GET /api/network/<uuid> answers.
  void AddNetwork(const std::string& uuid, nlohmann::json record);
  // The record GET /cloudapi/1.0.0/orgVdcNetworks/<id> answers (id as it appears in the path).
  void AddOrgVdcNetwork(const std::string& id, nlohmann::json record);

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> networks_;
  std::map<std::string, nlohmann::json> vdc_networks_;
};

}  // namespace yub::testsupport
