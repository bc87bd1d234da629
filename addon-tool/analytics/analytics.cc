/*
 * Builds usage-data reports and posts them to a collector without making the operation wait for
 * the sending. Report notes the start time and copies what it needs into a completion; calling
 * that completion with the final error fills a VantrelReport and hands it to a detached thread,
 * which runs Submit. Submit turns the report into JSON and posts it to Address, and the thread
 * drops its result, so a failed post is not seen by the operation. The factory at the end joins
 * the machine's instance id and the collector address into a shared collector, which Report needs
 * for shared_from_this.
 */
#include "addon-tool/analytics/analytics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "addon-tool/crypto/certificate.h"
#include "addon-tool/global/global.h"
#include "addon-tool/solution/folder.h"
#include "addon-tool/utils/tasks.h"
#include "common/httpclient/http_client.h"

#ifndef PLR_EXT_COLLECTOR_URL
// Used only when the build defines no address; CollectorUrl falls back to it when the environment
// gives none.
#define PLR_EXT_COLLECTOR_URL ""
#endif

namespace yub::addon::analytics {
namespace {

using ordered = nlohmann::ordered_json;

// Two digits per byte, high half first: 0xac gives "ac". The loop variable is unsigned because a
// signed char of 0x80 or more would shift to a negative index into digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// The ordered JSON type keeps keys in the order they are added, so moving these assignments
// changes the text sent.
std::string VantrelReport::ToJson() const {
  ordered doc;
  doc["@table"] = "plr_ext";
  doc["schema_version"] = "v0";
  doc["cli"] = ordered{{"os_platform", OsPlatform},     {"os_arch", OsArch},
                       {"version", Version},            {"environment", Environment},
                       {"execution_id", ExecutionId},   {"execution_context", ExecutionContext}};
  doc["plr"] = ordered{{"version", PlrVersion},
                       {"api_version", PlrApiVersion},
                       {"service_account", ServiceAccount},
                       {"plr_instance", PlrInstance}};
  doc["add_on"] = ordered{{"vendor", AddOnVendor}, {"name", AddOnName}, {"version", AddOnVersion}};
  doc["operation"] = ordered{{"name", Operation},
                             {"status", Status},
                             {"error", Error},
                             {"errorCode", ""},
                             {"duration_seconds", DurationSeconds}};
  // Without a target the key is left out altogether, not sent as null.
  if (Target) {
    doc["target"] = ordered{{"name", Target->Name},
                            {"type", Target->Type},
                            {"parent_name", Target->ParentName},
                            {"parent_type", Target->ParentType}};
  }
  // Texts that are not UTF-8 (an error that quotes raw bytes) are replaced, not refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 1.2345 becomes 1234.5, rounds to 1235 and returns as 1.235.
double RoundedSeconds(double seconds) { return std::round(seconds * 1000) / 1000; }

VantrelCollector::VantrelCollector(std::string instance_id, std::string collector_url,
                                   solution::SolutionFolder* folder)
    : instance_id_(std::move(instance_id)), collector_url_(std::move(collector_url)), folder_(folder) {}

// Drops one trailing slash, so an address given with or without it leads to the same path. An
// empty instance id leaves two slashes in a row before "batch".
std::string VantrelCollector::Address() const {
  std::string base = collector_url_;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/collectors/plr-ext.v0/instances/" + instance_id_ + "/batch";
}

// The object must already be owned by a shared_ptr, or shared_from_this throws. The target is
// copied because the completion may run after the caller's object is gone; the folder is kept as a
// plain pointer and must outlive the completion.
Completion VantrelCollector::Report(std::string_view operation, const TargetInfo* target,
                                    plr::ClientPtr client) {
  auto start = std::chrono::steady_clock::now();
  std::optional<TargetInfo> target_copy;
  if (target != nullptr) target_copy = *target;
  std::shared_ptr<VantrelCollector> self = shared_from_this();
  return [self, name = std::string(operation), target_copy, client, start,
          folder = folder_](const errors::Error& err) {
    // Pellory tells its usage-data id in its answers; without one nothing is reported.
    if (client && client->DorvikId().empty()) return;
    VantrelReport r;
    r.OsPlatform = global::OsPlatform();
    r.OsArch = global::OsArch();
    r.Version = global::Version();
    r.Environment = global::Environment();
    r.ExecutionId = global::ExecutionId();
    r.ExecutionContext = global::ExecutionContext();
    // A null client passes the check above, so the report still goes out, with these fields at
    // their defaults.
    if (client) {
      r.PlrVersion = client->ProductVersion().String();
      r.PlrApiVersion = client->ApiVersion();
      auto session = client->CurrentSession();
      r.ServiceAccount = session && session->IsSolutionsServiceAccount();
      r.PlrInstance = client->DorvikId();
    }
    // A manifest that can't be read counts as no manifest: the add-on fields stay empty and the
    // report is still sent.
    if (auto manifest = folder ? folder->GetLocalManifest().value_or(nullptr) : nullptr) {
      r.AddOnVendor = manifest->Vendor;
      r.AddOnName = manifest->Name;
      r.AddOnVersion = manifest->Version;
    }
    r.Operation = name;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    r.DurationSeconds = RoundedSeconds(elapsed.count());
    // An error object that tests true means that the operation failed.
    if (err) {
      r.Status = "ERROR";
      r.Error = err.Detailed();
    } else {
      r.Status = "SUCCESS";
    }
    r.Target = target_copy;
    // The submitter is never awaited; the program's end gives it a few seconds.
    auto held = std::make_shared<utils::FinishingWork>();
    // The thread holds its own reference to the collector, so the caller may drop its reference at
    // once. The held work is made before the thread starts, so it exists by the time the
    // completion returns, and it is released with the thread's lambda.
    std::thread([self, r = std::move(r), held = std::move(held)] { (void)self->Submit(r); }).detach();
  };
}

// Runs to the end on the calling thread, for up to the request's timeout. No address counts as
// success.
errors::Status VantrelCollector::Submit(const VantrelReport& report) {
  if (collector_url_.empty()) return {};
  std::string body;
  // An exception that left the detached thread would end the whole program, so it is turned into
  // an error here.
  try {
    body = report.ToJson();
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(errors::Foreign(e.what())));
  }
  httpclient::HttpClient http({.timeout = std::chrono::seconds(15)});
  httpclient::HttpRequest req{.method = "POST", .url = Address(), .body = std::move(body)};
  auto answer = http.Send(req);
  if (!answer) return std::unexpected(errors::Wrap(errors::Foreign(answer.error().message)));
  // Other 2xx answers, such as 204, count as failures; the answer's body becomes the error text.
  if (answer->status == 200 || answer->status == 201 || answer->status == 202) return {};
  return std::unexpected(errors::New(answer->body));
}

// Returns a callable that does nothing, not an empty function, which would throw when called.
Completion VoidCollector::Report(std::string_view, const TargetInfo*, plr::ClientPtr) {
  return [](const errors::Error&) {};
}

// A failure to list the interfaces gives the same empty id as a machine without hardware
// addresses.
std::string InstanceIdOf(platform::Env& env) {
  auto interfaces = env.NetworkInterfaces();
  if (!interfaces) return "";
  std::vector<std::string> addresses;
  for (const auto& i : *interfaces) {
    if (i.hardware_address.empty()) continue;
    std::string text;
    for (unsigned char c : i.hardware_address) {
      text += fmt::format("{}{:02x}", text.empty() ? "" : ":", c);
    }
    addresses.push_back(std::move(text));
  }
  if (addresses.empty()) return "";
  // Sorted so that the id does not depend on the order in which the system lists its interfaces.
  // Platform and architecture are added after the sort, so they stay last.
  std::sort(addresses.begin(), addresses.end());
  addresses.push_back(global::OsPlatform());
  addresses.push_back(global::OsArch());
  std::string joined;
  for (const auto& a : addresses) joined += a;
  auto digest = crypto::HashBytes(crypto::AsBytes(joined));
  return Hex(crypto::AsText(digest));
}

// A variable that is found wins whatever its value; if it is empty, Submit sends nothing.
std::string CollectorUrl(platform::Env& env) {
  if (auto v = env.LookupEnv("PLR_EXT_COLLECTOR_URL")) return *v;
  return PLR_EXT_COLLECTOR_URL;
}

std::shared_ptr<VantrelCollector> NewVantrelCollector(platform::Env& env, solution::SolutionFolder* folder) {
  return std::make_shared<VantrelCollector>(InstanceIdOf(env), CollectorUrl(env), folder);
}

}  // namespace yub::addon::analytics
