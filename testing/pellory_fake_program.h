// The Pellory fake as a program for end-to-end tests (`pellory-fake --dir D`): the in-process
// fake over HTTPS on 127.0.0.1 with its own CA (D/ca.pem), each request but the control ones
// appended to D/journal.jsonl as {method, path, query, target (the path and query as
// sent), headers, body}, and a plain-HTTP usage
// collector (D/collector-port; each report a line {path, body} of D/reports.jsonl). D/port is
// written last, once everything listens. Accounts "admin" and the solutions service account of
// the provider (password "pw"), product version 10.6.0.0, usage-data id "dorvik-1".
//
// Control, on the fake's own port: GET /_fake/state (every family's records and the settings),
// POST /_fake/config (productVersion, dorvikId ("" drops the header), jwtAccessTokens, collectorStatus,
// collectorDelayMs, missingRights, and the settings families add), POST /_fake/seed ({family:
// [records]}), POST /_fake/remove ({family: [ids]}), POST /_fake/fault ({method, path (a regex), status, times, after, delayMs, armedBy
// {method, path}}; a match waits delayMs, then gets the status and changes nothing; with armedBy
// it applies only after a request that armedBy matches; also body, contentType, dropConnection,
// and serve: the route answers first and the fault then replaces its status or body, merges
// patch into its JSON body or drops the connection; a rule with a name has its matches counted
// in the state's "faultCounts" {name: {hits, inFlight, maxInFlight}}) and DELETE /_fake/fault.
//
// API families plug in through FakeFamily: a name, its records for the state and a seeding
// function; the program installs every family of InstallFamilies (pellory_fake_families.cc).
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

struct FakeFamily {
  std::string name;
  std::function<nlohmann::json()> state;  // a list of records
  // Adds the records; an error text refuses the seed.
  std::function<std::string(const nlohmann::json& records)> seed;
  // Drops the records of these ids, as if Pellory had lost them; none: the family keeps all.
  std::function<std::string(const nlohmann::json& ids)> remove;
};

class PelloryFakeProgram {
 public:
  explicit PelloryFakeProgram(std::string dir);
  ~PelloryFakeProgram();

  PelloryFake& pellory() { return pellory_; }
  void AddFamily(FakeFamily family);
  // A setting of /_fake/config that a family applies; an error text refuses the whole call.
  void AddSetting(std::string key, std::function<std::string(const nlohmann::json& value)> apply);
  // Keeps an object (a family's store) alive as long as the program.
  void Keep(std::shared_ptr<void> object);
  // The settings posted to /_fake/config so far, for families that read them.
  nlohmann::json Settings() const;
  // Writes D/ca.pem, D/collector-port and last D/port; false with a reason on stderr.
  bool Start();

 private:
  struct Collector;
  FakeReply State();
  FakeReply Configure(const FakeRequest& req);
  using FamilyCall = std::function<std::string(const nlohmann::json&)> FakeFamily::*;
  // Hands each family named in the body its list through call; the first refusal ends it.
  FakeReply ToFamilies(const FakeRequest& req, FamilyCall call, const std::string& verb, const std::string& items);
  FakeReply Seed(const FakeRequest& req);
  FakeReply Remove(const FakeRequest& req);
  // The family of that name (a copy), or none.
  std::optional<FakeFamily> Family(const std::string& name) const;
  FakeReply Fault(const FakeRequest& req);
  void Journal(const FakeRequest& req);

  std::string dir_;
  PelloryFake pellory_;
  std::unique_ptr<Collector> collector_;
  mutable std::mutex mu_;
  std::vector<FakeFamily> families_;
  std::map<std::string, std::function<std::string(const nlohmann::json&)>> settings_apply_;
  std::vector<std::shared_ptr<void>> kept_;
  nlohmann::json settings_ = nlohmann::json::object();
  std::vector<std::string> default_rights_;
};

// Every API family of the program; pellory_fake_families.cc lists them.
void InstallFamilies(PelloryFakeProgram& program);

}  // namespace yub::testsupport
