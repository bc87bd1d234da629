// The older API's query service of the Pellory fake: GET /api/query?type=T&format=references
// with "page", "pageSize" and "filter", answering {"page","pageSize","total","reference":[...]}
// cut from the records stored for the type (the filter language's subset of
// testing/pellory_fake_pages.h; keys such as "id", "name"). Attaches its route to a
// PelloryFake; the route wants a session token the fake issued. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"

namespace yub::testsupport {

class PelloryQuery {
 public:
  explicit PelloryQuery(PelloryFake& fake);

  // A record of the query type ({"id","name","href","type"} and any other keys to filter by).
  void Add(const std::string& type, nlohmann::json record);
  // Drops the records of the type whose "id" is id.
  void Remove(const std::string& type, const std::string& id);
  // count records "<type>-<n>" with ids "urn:nebrix:<type>:<n>", n from 1.
  void AddMany(const std::string& type, int count);
  // Claims this page size in every answer instead of the real one.
  void SetReportedPageSize(std::optional<int> size);
  // Claims this total in every answer instead of the real one.
  void SetReportedTotal(std::optional<int64_t> total);

 private:
  FakeReply Query(const FakeRequest& req) const;

  PelloryFake& fake_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> records_;  // by type, in order added
  std::optional<int> reported_page_size_;
  std::optional<int64_t> reported_total_;
};

}  // namespace yub::testsupport
