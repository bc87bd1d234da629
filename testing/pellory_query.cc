/*
 * Answers the older query route from per-type record lists that test code fills directly. A
 * request passes the token check, copies its type's records and the two overrides under the lock,
 * has the shared paging helper cut the copy, and then renames that page's keys to the older ones.
 */
#include "testing/pellory_query.h"

#include "testing/pellory_fake_pages.h"

namespace yub::testsupport {

using nlohmann::json;

PelloryQuery::PelloryQuery(PelloryFake& fake) : fake_(fake) {
  fake_.https().Route("GET", "/api/query", [this](const FakeRequest& r) {
    if (auto refused = fake_.RequireToken(r)) return *refused;
    return Query(r);
  });
}

void PelloryQuery::Add(const std::string& type, json record) {
  std::lock_guard lock(mu_);
  records_[type].push_back(std::move(record));
}

void PelloryQuery::Remove(const std::string& type, const std::string& id) {
  std::lock_guard lock(mu_);
  // Drops every record with the id, so duplicates go together; a record without an "id" counts as
  // having an empty one.
  std::erase_if(records_[type], [&](const json& r) { return r.value("id", "") == id; });
}

void PelloryQuery::AddMany(const std::string& type, int count) {
  std::lock_guard lock(mu_);
  auto& list = records_[type];
  // Numbering restarts at 1 on each call, so calling with 2 and then 3 for one type stores ids 1
  // and 2 twice.
  for (int n = 1; n <= count; ++n) {
    std::string id = "urn:nebrix:" + type + ":" + std::to_string(n);
    list.push_back({{"id", id},
                    {"name", type + "-" + std::to_string(n)},
                    {"href", fake_.BaseUrl() + "/api/" + type + "/" + std::to_string(n)},
                    {"type", "application/vnd.nebrix." + type + "+xml"}});
  }
}

void PelloryQuery::SetReportedPageSize(std::optional<int> size) {
  std::lock_guard lock(mu_);
  reported_page_size_ = size;
}

void PelloryQuery::SetReportedTotal(std::optional<int64_t> total) {
  std::lock_guard lock(mu_);
  reported_total_ = total;
}

FakeReply PelloryQuery::Query(const FakeRequest& req) const {
  if (req.Query("format") != "references") {
    return PelloryFake::ErrorReply(400, "BAD_REQUEST", "only the references format is served");
  }
  std::vector<json> records;
  std::optional<int> page_size;
  std::optional<int64_t> total;
  {
    std::lock_guard lock(mu_);
    // An unknown type is not an error: the records stay empty and the answer is an empty page.
    if (auto it = records_.find(req.Query("type")); it != records_.end()) records = it->second;
    page_size = reported_page_size_;
    total = reported_total_;
  }
  // The newer API's page document, renamed to the query service's keys.
  FakeReply reply = PageReply(req, records);
  // A refusal from the paging helper goes out unchanged, as its body has no page keys to rename.
  if (reply.status != 200) return reply;
  json page = json::parse(reply.body);
  // The overrides change only the reported numbers; the references are still cut by the real page
  // size.
  json out = {{"page", page["page"]},
              {"pageSize", page_size ? json(*page_size) : page["pageSize"]},
              {"total", total ? json(*total) : page["resultTotal"]},
              {"reference", page["values"]}};
  reply.body = out.dump();
  reply.content_type = "application/vnd.nebrix.query.references+json";
  return reply;
}

}  // namespace yub::testsupport
