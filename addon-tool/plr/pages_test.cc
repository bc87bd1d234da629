// Paged reads against the Pellory fake: page documents of the newer API and the older query
// service.
#include "addon-tool/plr/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "addon-tool/plr/client_stand.h"
#include "addon-tool/retry/virtual_clock.h"
#include "testing/pellory_fake.h"
#include "testing/pellory_fake_pages.h"
#include "testing/pellory_query.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::addon::plr {
namespace {

using nlohmann::json;
using testsupport::FakeReply;
using testsupport::FakeRequest;

constexpr const char* kThings = "/cloudapi/1.0.0/things";
constexpr const char* kOrg = "urn:nebrix:org:7d1c4a52-93e1-4c0b-a6a4-2f9c8d1e5b30";

// Holds requests in their handlers until released (or a generous time has passed, so that a
// fault cannot hang the suite).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() : query_(fake_) {
    auto c = NewClient(FakeClientConfig(fake_, &clock_));
    EXPECT_TRUE(c) << c.error().Plain();
    client_ = *c;
  }
  ~PagesTest() override {
    // A read that ends at a failed page leaves the other page reads running, and they hold the
    // client: let them end before the clock and the fake they use go.
    for (int i = 0; i < 30000 && client_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A collection of count records {"id","name","kind"}; kind alternates "even" and "odd".
  void ServeThings(int count, std::function<void(const FakeRequest&)> hook = nullptr) {
    std::vector<json> values;
    for (int i = 0; i < count; ++i) {
      values.push_back({{"id", "thing-" + std::to_string(i)},
                        {"name", "t" + std::to_string(i)},
                        {"kind", i % 2 == 0 ? "even" : "odd"}});
    }
    fake_.https().Route("GET", kThings, [values, hook](const FakeRequest& r) {
      if (hook) hook(r);
      return testsupport::PageReply(r, values);
    });
  }

  std::vector<FakeRequest> Reads(const std::string& path) {
    return fake_.https().Requests("GET", path);
  }

  static std::set<std::string> Ids(const std::vector<EntityReference>& refs) {
    std::set<std::string> ids;
    for (const auto& r : refs) ids.insert(r.Id);
    return ids;
  }

  testsupport::PelloryFake fake_;
  testsupport::PelloryQuery query_;
  retry::VirtualClock clock_;
  ClientPtr client_;
};

TEST_F(PagesTest, OnePageIsOneRequest) {
  ServeThings(100);
  fake_.https().ClearJournal();
  auto [all, err] = GetAllPages<EntityReference>(*client_, "", kThings, {});
  ASSERT_FALSE(err) << err.Plain();
  EXPECT_EQ(all.Values.size(), 100u);
  EXPECT_EQ(all.ResultTotal, 100);
  EXPECT_EQ(all.PageCount, 1);
  EXPECT_EQ(all.Values.front().Id, "thing-0");
  auto reads = Reads(kThings);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].raw_query, "page=1&pageSize=100");
  EXPECT_EQ(reads[0].Header("Accept"), client_->HeaderJSONAccept());
  EXPECT_EQ(reads[0].Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "");
}

TEST_F(PagesTest, LaterPagesAreReadTogetherWithTheCallersQueries) {
  // Page 2 is answered only once page 3 has arrived: the read ends only when both were asked
  // for at the same time. (Enough pages for the read to use its tasks.)
  const int pages = static_cast<int>(kParallelPages);
  Gate page3_seen;
  ServeThings(200 * pages, [&](const FakeRequest& r) {
    if (r.Query("page") == "3") page3_seen.Open();
    if (r.Query("page") == "2") {
      EXPECT_TRUE(page3_seen.Wait()) << "page 2 waited alone";
    }
  });
  fake_.https().ClearJournal();
  const std::vector<Query> queries = {{"filter", "kind==even"}, {"sortAsc", "name"}};
  auto [all, err] = GetAllPages<EntityReference>(*client_, kOrg, kThings, queries);
  ASSERT_FALSE(err) << err.Plain();
  EXPECT_EQ(all.ResultTotal, 100 * pages);
  EXPECT_EQ(all.PageCount, pages);
  EXPECT_EQ(all.Page, 1);
  ASSERT_EQ(all.Values.size(), 100u * pages);
  EXPECT_EQ(Ids(all.Values).size(), 100u * pages);
  // Page 1 first: the first 100 of the even names in text order.
  std::vector<std::string> names;
  for (int i = 0; i < 200 * pages; i += 2) names.push_back("t" + std::to_string(i));
  std::sort(names.begin(), names.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(all.Values[i].Name, names[i]) << i;

  auto reads = Reads(kThings);
  ASSERT_EQ(reads.size(), static_cast<std::size_t>(pages));
  std::set<std::string> sent, want;
  for (const auto& r : reads) {
    sent.insert(r.raw_query);
    EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "7d1c4a52-93e1-4c0b-a6a4-2f9c8d1e5b30");
  }
  for (int page = 1; page <= pages; ++page) {
    want.insert(fmt::format("filter=kind%3D%3Deven&page={}&pageSize=100&sortAsc=name", page));
  }
  EXPECT_EQ(sent, want);
  EXPECT_EQ(queries.size(), 2u);
}

TEST_F(PagesTest, AFailedPageEndsTheReadWithWhatWasGathered) {
  // Page 3 fails once page 2 was answered; every later page is held until the read returned.
  // (Enough pages for the read to use its tasks.)
  const int pages = static_cast<int>(kParallelPages);
  Gate page2_answered, late_pages;
  std::mutex mu;
  int late_started = 0, late_done = 0;
  std::vector<json> values;
  for (int i = 0; i < 100 * pages - 50; ++i) values.push_back({{"id", "thing-" + std::to_string(i)}});
  fake_.https().Route("GET", kThings, [&, values](const FakeRequest& r) {
    const std::string page = r.Query("page");
    if (page == "3") {
      page2_answered.Wait();
      return testsupport::PelloryFake::ErrorReply(400, "BAD_REQUEST", "page three is broken");
    }
    if (std::stoi(page) > 3) {
      {
        std::lock_guard lock(mu);
        ++late_started;
      }
      late_pages.Wait();
      std::lock_guard lock(mu);
      ++late_done;
    }
    FakeReply reply = testsupport::PageReply(r, values);
    if (page == "2") page2_answered.Open();
    return reply;
  });
  auto [all, err] = GetAllPages<EntityReference>(*client_, "", kThings, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Plain().find("page three is broken"), std::string::npos) << err.Plain();
  // Page 1's values first, then page 2's when it arrived before the error.
  ASSERT_TRUE(all.Values.size() == 100u || all.Values.size() == 200u) << all.Values.size();
  for (std::size_t i = 0; i < all.Values.size(); ++i) {
    EXPECT_EQ(all.Values[i].Id, "thing-" + std::to_string(i));
  }
  EXPECT_EQ(all.PageCount, pages);

  // The pages still in flight finish against a queue nobody reads any more, and no task starts
  // another: once the tasks are gone (they hold the client), every late page that was asked
  // for was answered, and there were no more than the tasks could hold. (How many tasks had
  // taken a late page before the failure stopped the hand-out depends on how fast they started.)
  late_pages.Open();
  for (int i = 0; i < 20000 && client_.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(client_.use_count(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(late_done, late_started);
  EXPECT_LE(late_started, kPageReaders);
}

TEST_F(PagesTest, ManyPagesAreReadByAFewTasksAtATimeAndFewOneByOne) {
  // Each page is held a moment, so that a read that starts more tasks than it should shows it.
  struct Case {
    int values;
    int most_at_once;  // at most
  };
  const int few = 100 * static_cast<int>(kParallelPages - 1);
  for (const Case& k : {Case{3000, kPageReaders}, Case{few, 1}, Case{250, 1}}) {
    std::mutex mu;
    int in_flight = 0, most = 0;
    ServeThings(k.values, [&](const FakeRequest&) {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++in_flight);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      --in_flight;
    });
    fake_.https().ClearJournal();
    auto [all, err] = GetAllPages<EntityReference>(*client_, "", kThings, {});
    ASSERT_FALSE(err) << err.Plain();
    EXPECT_EQ(Ids(all.Values).size(), static_cast<std::size_t>(k.values)) << k.values;
    EXPECT_EQ(Reads(kThings).size(), static_cast<std::size_t>((k.values + 99) / 100)) << k.values;
    EXPECT_GE(most, 1) << k.values;
    EXPECT_LE(most, k.most_at_once) << k.values;
  }
}

// A server's page count is not believed: one beyond the limit is refused after page 1, and a
// short or empty page ends the collection whatever the count says.
TEST_F(PagesTest, ThePageCountIsBoundedAndAShortPageEndsTheRead) {
  struct Case {
    std::string name;
    int values;           // really in the collection
    int64_t page_count;   // what every page reports
    bool refused;
    std::size_t gathered;
  };
  const std::vector<Case> cases = {
      {"a billion pages", 250, 1000000000, true, 100},
      {"one page too many", 250, kMaxPages + 1, true, 100},
      {"short third page", 250, 900, false, 250},
      {"empty second page", 100, 900, false, 100},
  };
  for (const Case& k : cases) {
    std::vector<json> values;
    for (int i = 0; i < k.values; ++i) values.push_back({{"id", "thing-" + std::to_string(i)}});
    fake_.https().Route("GET", kThings, [values, count = k.page_count](const FakeRequest& r) {
      FakeReply reply = testsupport::PageReply(r, values);
      json doc = json::parse(reply.body);
      doc["pageCount"] = count;
      reply.body = doc.dump();
      return reply;
    });
    fake_.https().ClearJournal();
    auto [all, err] = GetAllPages<EntityReference>(*client_, "", kThings, {});
    EXPECT_EQ(static_cast<bool>(err), k.refused) << k.name << ": " << err.Plain();
    if (k.refused) {
      EXPECT_NE(err.Plain().find(fmt::format("reports {} pages, more than the {}", k.page_count, kMaxPages)),
                std::string::npos)
          << err.Plain();
      EXPECT_EQ(Reads(kThings).size(), 1u) << k.name;
    }
    EXPECT_EQ(all.Values.size(), k.gathered) << k.name;
    // The pages up to the short one, and at most the ones already handed out beside it.
    EXPECT_LE(Reads(kThings).size(), static_cast<std::size_t>(k.values / kPageSize + 1 + kPageReaders)) << k.name;
  }

  query_.AddMany("vm", 150);
  query_.SetReportedTotal(int64_t{100} * 1000000000);
  fake_.https().ClearJournal();
  auto [refs, err] = QueryApiAllPages(*client_, "", "vm", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Plain().find("reports 1000000000 pages"), std::string::npos) << err.Plain();
  EXPECT_EQ(refs.size(), 100u);
  EXPECT_EQ(Reads("/api/query").size(), 1u);
}

TEST_F(PagesTest, FirstPageErrorEndsTheRead) {
  fake_.https().Route("GET", kThings, [](const FakeRequest&) {
    return testsupport::PelloryFake::ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "no");
  });
  auto [all, err] = GetAllPages<EntityReference>(*client_, "", kThings, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(all.Values.empty());
  EXPECT_EQ(Reads(kThings).size(), 1u);
}

TEST_F(PagesTest, QueryServiceReadsThePagesItsTotalCalls) {
  struct Case {
    int total;
    std::set<std::string> pages;
  };
  for (const Case& k : {Case{200, {"1", "2"}}, Case{201, {"1", "2", "3"}}, Case{0, {"1"}}}) {
    const std::string type = "vm" + std::to_string(k.total);
    query_.AddMany(type, k.total);
    fake_.https().ClearJournal();
    auto [refs, err] = QueryApiAllPages(*client_, kOrg, type, {});
    ASSERT_FALSE(err) << err.Plain();
    EXPECT_EQ(refs.size(), static_cast<std::size_t>(k.total));
    EXPECT_EQ(Ids(refs).size(), static_cast<std::size_t>(k.total));
    std::set<std::string> pages;
    for (const auto& r : Reads("/api/query")) {
      pages.insert(r.Query("page"));
      EXPECT_EQ(r.Header("Accept"), client_->HeaderJSONPlusAccept());
      EXPECT_EQ(r.Header("X-HALVEK-NEBRIX-TENANT-CONTEXT"), "7d1c4a52-93e1-4c0b-a6a4-2f9c8d1e5b30");
    }
    EXPECT_EQ(pages, k.pages) << k.total;
  }
}

TEST_F(PagesTest, QueryServiceFilterAndPageSizeZero) {
  query_.AddMany("catalogItem", 150);
  query_.Add("catalogItem", {{"id", "urn:nebrix:catalogItem:x"}, {"name", "special"}});
  fake_.https().ClearJournal();
  auto [refs, err] = QueryApiAllPages(*client_, "", "catalogItem", {{"filter", "name==special"}});
  ASSERT_FALSE(err) << err.Plain();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].Id, "urn:nebrix:catalogItem:x");
  auto reads = Reads("/api/query");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].raw_query,
            "filter=name%3D%3Dspecial&format=references&page=1&pageSize=100&type=catalogItem");

  // A page size of 0 gives nothing to count pages by: page 1 is the result.
  query_.SetReportedPageSize(0);
  fake_.https().ClearJournal();
  auto [first, err0] = QueryApiAllPages(*client_, "", "catalogItem", {});
  ASSERT_FALSE(err0) << err0.Plain();
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(Reads("/api/query").size(), 1u);
}

TEST_F(PagesTest, QueryServiceFailedPage) {
  query_.AddMany("adminVApp", 300);
  fake_.https().Route("GET", "/api/query", [this](const FakeRequest& r) {
    if (r.Query("page") == "2") {
      return testsupport::PelloryFake::ErrorReply(400, "BAD_REQUEST", "page two is broken");
    }
    json refs = json::array();
    for (int i = 0; i < 100; ++i) refs.push_back({{"id", r.Query("page") + "-" + std::to_string(i)}});
    return FakeReply{.body = json{{"page", std::stoi(r.Query("page"))}, {"pageSize", 100},
                                  {"total", 300}, {"reference", refs}}.dump()};
  });
  auto [refs, err] = QueryApiAllPages(*client_, "", "adminVApp", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Plain().find("page two is broken"), std::string::npos) << err.Plain();
  ASSERT_GE(refs.size(), 100u);
  EXPECT_EQ(refs.front().Id, "1-0");
}

TEST_F(PagesTest, LabProgram) {
  ServeThings(230);
  query_.AddMany("vm", 120);
  testsupport::TempDir dir;
  std::string ca = dir / "ca.pem";
  testsupport::WriteFile(ca, fake_.https().ca().cert_pem);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::Bin("plr-ext-lab"));
    for (std::string flag : {"--host", "127.0.0.1", "--user", "admin", "--password", "secret-pw"}) {
      args.push_back(flag);
    }
    args.insert(args.end(), {"--port", std::to_string(fake_.https().port()), "--ca-file", ca});
    return testsupport::RunProgram(args);
  };
  auto pages = run({"pages", kThings});
  ASSERT_EQ(pages.exit_code, 0) << pages.err;
  auto doc = json::parse(pages.out);
  EXPECT_EQ(doc["count"], 230);
  EXPECT_EQ(doc["ids"].size(), 230u);
  auto even = run({"pages", kThings, "--filter", "kind==even"});
  ASSERT_EQ(even.exit_code, 0) << even.err;
  EXPECT_EQ(json::parse(even.out)["count"], 115);

  auto query = run({"query", "vm"});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  EXPECT_EQ(json::parse(query.out), json::parse(R"({"count":120})"));
  auto one = run({"query", "vm", "--filter", "name==vm-7"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(json::parse(one.out)["count"], 1);

  auto broken = run({"pages", "/cloudapi/1.0.0/none", "--retries", "0"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_FALSE(broken.err.empty());
}

}  // namespace
}  // namespace yub::addon::plr
