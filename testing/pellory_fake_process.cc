#include "testing/pellory_fake_process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace yub::testsupport {
namespace {

// The program appends while tests read: a last line without its line feed is still being
// written and is left for the next read.
std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(path);
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace

PelloryFakeProcess::PelloryFakeProcess() : process_({Bin("pellory-fake"), "--dir", dir_.path()}) {
  bool up = Eventually([&] { return !ReadFile(dir_ / "port").empty(); }, std::chrono::seconds(20));
  EXPECT_TRUE(up) << process_.Err();
  port_ = ReadFile(dir_ / "port");
}

std::string PelloryFakeProcess::CollectorUrl() const {
  return "http://127.0.0.1:" + ReadFile(dir_ / "collector-port");
}

std::vector<nlohmann::json> PelloryFakeProcess::Journal() const { return JsonLines(dir_ / "journal.jsonl"); }
std::vector<nlohmann::json> PelloryFakeProcess::Reports() const { return JsonLines(dir_ / "reports.jsonl"); }

nlohmann::json PelloryFakeProcess::Control(const std::string& method, const std::string& path,
                                           const nlohmann::json& body) {
  // In-process rather than through the curl program: end-to-end tests make many of these calls,
  // and a program start each costs more than the call itself.
  if (!client_) client_.emplace(httpclient::HttpClientOptions{.roots_pem = ReadFile(ca())});
  httpclient::HttpRequest r{.method = method, .url = "https://127.0.0.1:" + port_ + path};
  if (!body.is_null()) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
  }
  auto got = client_->Do(r);
  EXPECT_TRUE(got.has_value()) << method << " " << path << ": " << (got ? std::string() : got.error());
  if (!got) return nlohmann::json::parse("", nullptr, false);
  return nlohmann::json::parse(got->body, nullptr, false);
}

}  // namespace yub::testsupport
