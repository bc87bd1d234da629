/*
 * Serves two GET routes from two maps that a test fills through the Add methods. One lambda
 * registers both routes and is told by a member pointer which map to search. Seeding and lookup
 * take the same mutex, so records may be added while requests are served.
 */
#include "testing/pellory_networks.h"

namespace yub::testsupport {

namespace {

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string LastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

PelloryNetworks::PelloryNetworks(PelloryFake& pellory) {
  auto route = [this, &pellory](const std::string& path, const std::string& media,
                                std::map<std::string, nlohmann::json> PelloryNetworks::*store) {
    pellory.https().Route("GET", path, [this, &pellory, media, store](const FakeRequest& req) {
      // The token is checked before the Accept header, so a request wrong in both gets the token's
      // refusal.
      if (auto refused = pellory.RequireToken(req)) return *refused;
      if (auto refused = PelloryFake::RequireAccept(req, media)) return *refused;
      std::lock_guard lock(mu_);
      // The segment is the key exactly as it stands in the path, with no decoding.
      auto it = (this->*store).find(LastSegment(req.path));
      if (it == (this->*store).end()) {
        return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", "No network " + LastSegment(req.path));
      }
      return FakeReply{.status = 200, .body = it->second.dump()};
    });
  };
  route("/api/network/[^/]+", "application/*+json", &PelloryNetworks::networks_);
  route("/cloudapi/1\\.0\\.0/orgVdcNetworks/[^/]+", "application/json", &PelloryNetworks::vdc_networks_);
}

// A second record for the same uuid replaces the first.
void PelloryNetworks::AddNetwork(const std::string& uuid, nlohmann::json record) {
  std::lock_guard lock(mu_);
  networks_[uuid] = std::move(record);
}

void PelloryNetworks::AddOrgVdcNetwork(const std::string& id, nlohmann::json record) {
  std::lock_guard lock(mu_);
  vdc_networks_[id] = std::move(record);
}

}  // namespace yub::testsupport
