/*
 * Checks the report's JSON text, the rounding of durations, the instance id and the sending of
 * reports. Sending is tested against a real HTTP server on loopback, which records each request's
 * path and body under a mutex because its handlers run on other threads. Direct Submit calls
 * return after the answer, while the completion test has to wait for the background thread's
 * request.
 */
#include "addon-tool/analytics/analytics.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/global/global.h"
#include "addon-tool/platform/forwarding_env.h"

namespace yub::addon::analytics {
namespace {

using json = nlohmann::ordered_json;

// Gives InstanceIdOf the interfaces a test sets, so the expected id does not depend on the network
// cards of the machine.
class Interfaces final : public platform::ForwardingEnv {
 public:
  std::vector<platform::NetworkInterface> list;
  errors::Result<std::vector<platform::NetworkInterface>> NetworkInterfaces() override {
    return list;
  }
};

// A plain-HTTP collector on loopback that answers every report with one status.
class Collector {
 public:
  // Accepts a POST on any path, so a wrong path shows up in Paths instead of as a 404. Status and
  // body are captured by value because the constructor's parameters are gone when requests arrive.
  explicit Collector(int status, std::string body = "") {
    server_.Post(".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block releases the lock before the notify, so a woken waiter can take it at
        // once.
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
      }
      cv_.notify_all();
      res.status = status;
      res.set_content(body, "text/plain");
    });
    // The port is bound before the thread starts, so Url is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Collector() {
    // Stopped first, because the join waits for listen_after_bind to return.
    server_.stop();
    thread_.join();
  }
  // Ends in a slash on purpose: the tests that expect a single slash before "api" also check that
  // Address removes it.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits for the first report sent from another thread.
  std::string WaitForBody() {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so a report that came earlier is not missed. After
    // 30 seconds without one the result is empty, and the test fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !bodies_.empty(); });
    return bodies_.empty() ? "" : bodies_.front();
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards paths_ and bodies_, which the server's threads write and the test's thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_, bodies_;
};

TEST(ReportTest, KeysInTheirOrder) {
  VantrelReport r{.OsPlatform = "windows", .OsArch = "amd64", .Version = "HEAD",
                  .Environment = "Development", .ExecutionId = "abcdefABCDEF",
                  .ExecutionContext = "cli", .PlrVersion = "10.6.0.0", .PlrApiVersion = "37.0",
                  .PlrInstance = "dorvik-1", .ServiceAccount = true, .AddOnVendor = "acme",
                  .AddOnName = "db", .AddOnVersion = "1.0.0", .Operation = "trust",
                  .Status = "SUCCESS", .DurationSeconds = 2.5};
  // Compared as text, since the order of the keys is part of what is checked.
  EXPECT_EQ(r.ToJson(),
            R"({"@table":"plr_ext","schema_version":"v0","cli":{"os_platform":"windows",)"
            R"("os_arch":"amd64","version":"HEAD","environment":"Development",)"
            R"("execution_id":"abcdefABCDEF","execution_context":"cli"},"plr":{"version":)"
            R"("10.6.0.0","api_version":"37.0","service_account":true,"plr_instance":"dorvik-1"},)"
            R"("add_on":{"vendor":"acme","name":"db","version":"1.0.0"},"operation":{"name":)"
            R"("trust","status":"SUCCESS","error":"","errorCode":"","duration_seconds":2.5}})");
  r.Target = TargetInfo{"vm", "quelm", "acme.db-1.0.0", "add-on"};
  auto doc = json::parse(r.ToJson());
  // The alias above is the ordered JSON type, so back() is the last key in the text: the target
  // must follow the operation.
  EXPECT_EQ(doc.back().dump(),
            R"({"name":"vm","type":"quelm","parent_name":"acme.db-1.0.0","parent_type":"add-on"})");
}

TEST(ReportTest, DurationsRoundToMilliseconds) {
  // 0.0005 is exactly the half-millisecond case and goes up to 0.001, while 0.0004 drops to 0.
  for (auto [in, want] : std::vector<std::pair<double, double>>{
           {2.5004, 2.5}, {0.0005, 0.001}, {0.0004, 0}, {1.2345, 1.235}, {7, 7}}) {
    EXPECT_DOUBLE_EQ(RoundedSeconds(in), want) << in;
  }
}

TEST(CollectorTest, InstanceIdFromSortedHardwareAddresses) {
  Interfaces env;
  // The addresses are listed out of order and with one empty, to test both the sorting and the
  // skipping. The lengths are given because eth0's address contains a zero byte, at which a plain
  // C string would end after four bytes.
  env.list = {{"lo", ""}, {"eth1", std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6)},
              {"eth0", std::string("\x02\x42\xac\x11\x00\x02", 6)}};
  // The two address literals join with no separator, as InstanceIdOf joins them.
  std::string joined = "02:42:ac:11:00:02" "0a:0b:0c:0d:0e:0f" + global::OsPlatform() + global::OsArch();
  auto digest = crypto::HashBytes(crypto::AsBytes(joined));
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(InstanceIdOf(env), hex);
  // A SHA-256 digest has 32 bytes, each written as two digits.
  EXPECT_EQ(hex.size(), 64u);

  env.list = {{"lo", ""}};
  EXPECT_EQ(InstanceIdOf(env), "");
  VantrelCollector none("", "https://collector.example/");
  EXPECT_EQ(none.Address(), "https://collector.example/api/collectors/plr-ext.v0/instances//batch");
}

TEST(CollectorTest, SubmitSucceedsOnlyOnTwoHundredTwoOhOneAndTwoOhTwo) {
  VantrelReport r{.Operation = "trust", .Status = "SUCCESS"};
  for (int status : {200, 201, 202}) {
    // A new server for each status, so Paths holds exactly one request.
    Collector server(status);
    ASSERT_TRUE(VantrelCollector("id", server.Url()).Submit(r)) << status;
    EXPECT_EQ(server.Paths(), std::vector<std::string>{"/api/collectors/plr-ext.v0/instances/id/batch"});
    EXPECT_EQ(server.WaitForBody(), r.ToJson());
  }
  // 204 is a success in HTTP but not for Submit.
  Collector no_content(204);
  EXPECT_FALSE(VantrelCollector("id", no_content.Url()).Submit(r));
  Collector broken(500, "collector is down");
  auto s = VantrelCollector("id", broken.Url()).Submit(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Plain(), "collector is down");
  // No address: nothing is sent.
  EXPECT_TRUE(VantrelCollector("id", "").Submit(r));
}

TEST(CollectorTest, CompletionSendsTheReportInTheBackground) {
  Collector server(200);
  // Made shared because Report calls shared_from_this.
  auto collector = std::make_shared<VantrelCollector>("id", server.Url());
  auto done = collector->Report("solution.create", nullptr, nullptr);
  done(errors::New("it broke"));
  auto doc = json::parse(server.WaitForBody());
  EXPECT_EQ(doc["operation"]["name"], "solution.create");
  EXPECT_EQ(doc["operation"]["status"], "ERROR");
  // Only the start is compared, because the report carries the error's detailed text, which may
  // say more than the message.
  EXPECT_TRUE(doc["operation"]["error"].get<std::string>().starts_with("it broke"));
  // With no client the report is still sent, with these fields at their defaults.
  EXPECT_EQ(doc["plr"].dump(), R"({"version":"","api_version":"","service_account":false,"plr_instance":""})");
  EXPECT_EQ(doc["add_on"].dump(), R"({"vendor":"","name":"","version":""})");
  EXPECT_FALSE(doc.contains("target"));
  EXPECT_EQ(doc["cli"]["execution_id"], global::ExecutionId());
}

}  // namespace
}  // namespace yub::addon::analytics
