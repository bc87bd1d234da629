/*
 * Lets another process steer and watch the in-process fake: routes under /_fake/ read or change
 * its state, and files in one folder say where it listens and what it received. The constructor
 * registers those routes and the sessions family, and Start() then opens the collector and writes
 * the files that a waiting process looks for. Handlers copy a family or a setting's function out
 * from under mu_ and call it after the lock is gone, because such a function may call Settings(),
 * which takes mu_ again. The collector has a mutex of its own for its answer settings and the
 * reports file.
 */
#include "testing/pellory_fake_program.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

FakeReply JsonReply(int status, const json& body) { return {.status = status, .body = body.dump()}; }
FakeReply Refuse(const std::string& why) { return JsonReply(400, json{{"error", why}}); }

// Whole-file writes through a temporary name, so that a reader never sees half a file.
bool WriteAtomically(const std::string& path, const std::string& content) {
  // The temporary file lies beside its target, so the rename stays within one file system and
  // swaps the name in a single step.
  const std::string tmp = path + ".tmp";
  {
    // The block ends before the rename so that the stream is closed and its buffer written out by
    // the time the file gets its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The caller's mutex keeps lines of concurrent requests from mixing. Bytes that are no valid UTF-8
// are replaced, since dump() would otherwise throw on a binary request body. The line feed goes
// last: a reader takes a line without one as still being written.
void AppendLine(std::mutex& mu, const std::string& path, const json& line) {
  std::lock_guard lock(mu);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

// The server and its thread live here together with the answer settings. Besides the reports file,
// mu guards status and delay_ms, which Configure writes while the collector's handlers read them.
struct PelloryFakeProgram::Collector {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};  // the listen loop has returned
  int port = 0;
  std::mutex mu;  // reports.jsonl
  int status = 200;
  int delay_ms = 0;
};

PelloryFakeProgram::PelloryFakeProgram(std::string dir)
    : dir_(std::move(dir)), collector_(std::make_unique<Collector>()) {
  // Taken before any setting can change the rights, as missingRights is always subtracted from
  // this full list.
  default_rights_ = pellory_.Rights();
  pellory_.SetProductVersion("10.6.0.0");
  pellory_.SetDorvikId("dorvik-1");
  pellory_.AddUser("admin@System", "pw");
  pellory_.AddUser("service-account-solutions-system-user@System", "pw");
  HttpsFake& https = pellory_.https();
  https.SetObserver([this](const FakeRequest& req) { Journal(req); });
  https.Route("GET", "/_fake/state", [this](const FakeRequest&) { return State(); });
  https.Route("POST", "/_fake/config", [this](const FakeRequest& r) { return Configure(r); });
  https.Route("POST", "/_fake/seed", [this](const FakeRequest& r) { return Seed(r); });
  https.Route("POST", "/_fake/remove", [this](const FakeRequest& r) { return Remove(r); });
  https.Route("POST", "/_fake/fault", [this](const FakeRequest& r) { return Fault(r); });
  https.Route("DELETE", "/_fake/fault", [this](const FakeRequest&) {
    pellory_.ClearFaults();
    return JsonReply(200, json::object());
  });
  // The list is built from the fake's own sessions at the time of the call. With neither seed nor
  // remove set, ToFamilies refuses both for this family.
  AddFamily({.name = "sessions",
             .state =
                 [this] {
                   json list = json::array();
                   for (const auto& s : pellory_.Sessions()) {
                     list.push_back({{"id", s.id}, {"user", s.user}, {"org", s.org},
                                     {"deleted", s.deleted}});
                   }
                   return list;
                 },
             .seed = nullptr});
}

PelloryFakeProgram::~PelloryFakeProgram() {
  Collector& c = *collector_;
  // No thread exists when Start() was not called or could not bind. When Start() failed later, at
  // writing the files, the thread runs and has to be joined here.
  if (!c.thread.joinable()) return;
  // A stop before the loop runs does nothing, and the loop would then never end.
  while (!c.server.is_running() && !c.ended) std::this_thread::yield();
  // A loop that ended by itself needs no stop; without the flag, the wait above would spin forever
  // in that case.
  if (!c.ended) c.server.stop();
  c.thread.join();
}

void PelloryFakeProgram::AddFamily(FakeFamily family) {
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
}

// A second function for the same key replaces the first. Keys that Configure handles itself are
// matched before this map is looked at, so a function added under one of them is not called.
void PelloryFakeProgram::AddSetting(std::string key, std::function<std::string(const json&)> apply) {
  std::lock_guard lock(mu_);
  settings_apply_[std::move(key)] = std::move(apply);
}

std::optional<FakeFamily> PelloryFakeProgram::Family(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = std::find_if(families_.begin(), families_.end(), [&](const FakeFamily& f) { return f.name == name; });
  if (it == families_.end()) return std::nullopt;
  return *it;
}

// A shared_ptr<void> still destroys the object as its real type, so stores of unrelated types can
// share one list.
void PelloryFakeProgram::Keep(std::shared_ptr<void> object) {
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(object));
}

json PelloryFakeProgram::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void PelloryFakeProgram::Journal(const FakeRequest& req) {
  if (req.path.starts_with("/_fake/")) return;
  static std::mutex mu;
  json query = json::object();
  for (const auto& [k, v] : req.query) {
    // Of a repeated key the first value met is kept: for a=1&a=2 the query shows one value, while
    // target still holds both.
    if (!query.contains(k)) query[k] = v;
  }
  AppendLine(mu, dir_ + "/journal.jsonl",
             {{"method", req.method}, {"path", req.path}, {"query", query},
              {"target", req.raw_path + (req.raw_query.empty() ? "" : "?" + req.raw_query)},
              {"headers", req.headers}, {"body", req.body}});
}

FakeReply PelloryFakeProgram::State() {
  std::vector<FakeFamily> families;
  json out = json::object();
  {
    std::lock_guard lock(mu_);
    families = families_;
    out["config"] = settings_;
  }
  // Runs on the copy, outside mu_. A family without a state function shows as an empty list.
  for (const auto& f : families) out[f.name] = f.state ? f.state() : json::array();
  json counts = json::object();
  for (const auto& [name, c] : pellory_.FaultCounts()) {
    counts[name] = {{"hits", c.hits}, {"inFlight", c.in_flight}, {"maxInFlight", c.max_in_flight}};
  }
  out["faultCounts"] = counts;
  return JsonReply(200, out);
}

FakeReply PelloryFakeProgram::Configure(const FakeRequest& req) {
  json doc = json::parse(req.body, nullptr, false);
  if (!doc.is_object()) return Refuse("the body must be a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (key == "productVersion") {
      if (value.is_null()) pellory_.SetProductVersion(std::nullopt);
      else pellory_.SetProductVersion(value.get<std::string>());
    } else if (key == "jwtAccessTokens") {
      if (!value.is_boolean()) return Refuse("jwtAccessTokens must be a boolean");
      pellory_.SetJwtAccessTokens(value.get<bool>());
    } else if (key == "dorvikId") {
      // A value that is no text counts as empty, so null clears the id just as "" does.
      std::string id = value.is_string() ? value.get<std::string>() : "";
      if (id.empty()) pellory_.SetDorvikId(std::nullopt);
      else pellory_.SetDorvikId(id);
    } else if (key == "collectorStatus") {
      if (!value.is_number_integer()) return Refuse("collectorStatus must be a number");
      std::lock_guard lock(collector_->mu);
      collector_->status = value.get<int>();
    } else if (key == "collectorDelayMs") {
      if (!value.is_number_integer()) return Refuse("collectorDelayMs must be a number");
      std::lock_guard lock(collector_->mu);
      collector_->delay_ms = value.get<int>();
    } else if (key == "missingRights") {
      if (!value.is_array()) return Refuse("missingRights must be a list");
      // Each call starts again from the full list: after ["A"] and then ["B"] only B is missing,
      // and [] gives all rights back.
      std::vector<std::string> rights = default_rights_;
      for (const auto& r : value) {
        if (!r.is_string()) return Refuse("missingRights must be a list of texts");
        std::erase(rights, r.get<std::string>());
      }
      pellory_.SetRights(rights);
    } else {
      std::function<std::string(const json&)> apply;
      {
        std::lock_guard lock(mu_);
        if (auto it = settings_apply_.find(key); it != settings_apply_.end()) apply = it->second;
      }
      if (!apply) return Refuse("unknown setting " + key);
      if (std::string why = apply(value); !why.empty()) return Refuse(why);
    }
    // Stored once the value has been applied, so a refused value does not show in the state. A
    // family's function that reads Settings() while applying still sees the previous value.
    std::lock_guard lock(mu_);
    settings_[key] = value;
  }
  return JsonReply(200, Settings());
}

// Seed and Remove share this walk and differ in the member function they pass. The parsed object
// yields its names in sorted order, whatever the order in the body: orgs comes before rights, and
// rights before roles. A family whose function is unset is refused like an unknown name. The
// answer is the whole state, so the caller learns the ids of new records without a second call.
FakeReply PelloryFakeProgram::ToFamilies(const FakeRequest& req, FamilyCall call, const std::string& verb,
                                         const std::string& items) {
  json doc = json::parse(req.body, nullptr, false);
  if (!doc.is_object()) return Refuse("the body must be a JSON object");
  for (const auto& [name, list] : doc.items()) {
    auto family = Family(name);
    if (!family || !((*family).*call)) return Refuse("no family " + name + " to " + verb);
    if (!list.is_array()) return Refuse(name + " must be a list of " + items);
    if (std::string why = ((*family).*call)(list); !why.empty()) return Refuse(why);
  }
  return State();
}

FakeReply PelloryFakeProgram::Seed(const FakeRequest& req) {
  return ToFamilies(req, &FakeFamily::seed, "seed", "records");
}

FakeReply PelloryFakeProgram::Remove(const FakeRequest& req) {
  return ToFamilies(req, &FakeFamily::remove, "remove from", "ids");
}

FakeReply PelloryFakeProgram::Fault(const FakeRequest& req) {
  json doc = json::parse(req.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
    return Refuse("a fault needs a path");
  }
  int status = doc.value("status", 500);
  // Starts from the fault for this status; the fields given in the body then replace parts of it.
  PelloryFake::Fault fault = PelloryFake::ErrorFault(status);
  fault.delay = std::chrono::milliseconds(doc.value("delayMs", 0));
  fault.after = doc.value("after", 0);
  fault.serve = doc.value("serve", false);
  fault.drop_connection = doc.value("dropConnection", false);
  fault.name = doc.value("name", std::string());
  if (doc.contains("body")) {
    if (!doc["body"].is_string()) return Refuse("body must be a text");
    fault.body = doc["body"].get<std::string>();
    fault.content_type = doc.value("contentType", std::string("application/json"));
  } else if (fault.serve) {
    fault.body.clear();  // the route's own answer
  }
  if (doc.contains("patch")) {
    if (!doc["patch"].is_object()) return Refuse("patch must be a JSON object");
    fault.patch = doc["patch"].dump();
  }
  // The 500 assumed above is for faults that answer by themselves. With {"path": "/x", "serve":
  // true} the status goes from 500 to 0 and the body is empty.
  if (fault.serve && !doc.contains("status")) fault.status = 0;
  if (doc.contains("armedBy")) {
    const json& by = doc["armedBy"];
    // The null default lets one test refuse both a missing path and one that is no text.
    if (!by.is_object() || !by.value("path", json()).is_string()) return Refuse("armedBy needs a path");
    fault.armed_by_method = by.value("method", std::string("*"));
    fault.armed_by_path = by["path"].get<std::string>();
  }
  // The path is a regular expression; one that does not compile becomes a 400 with the reason.
  try {
    pellory_.InjectFault(doc.value("method", std::string("*")), doc["path"].get<std::string>(),
                         doc.value("times", -1), fault);
  } catch (const std::regex_error& e) {
    return Refuse(std::string("bad path pattern: ") + e.what());
  }
  return JsonReply(200, json::object());
}

// For one call per object: the thread assigned below must not already be running.
bool PelloryFakeProgram::Start() {
  Collector& c = *collector_;
  c.server.Post(".*", [this, &c](const httplib::Request& req, httplib::Response& res) {
    int status, delay;
    {
      // The values are copied and the lock released before AppendLine, which locks the same mutex.
      // The report is written before the delay, so a test can see it while the sender still waits,
      // and the sleep holds up no other report.
      std::lock_guard lock(c.mu);
      status = c.status;
      delay = c.delay_ms;
    }
    AppendLine(c.mu, dir_ + "/reports.jsonl", {{"path", req.path}, {"body", req.body}});
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    res.status = status;
  });
  c.port = c.server.bind_to_any_port("127.0.0.1");
  if (c.port <= 0) {
    std::cerr << "pellory-fake: the collector cannot listen\n";
    return false;
  }
  c.thread = std::thread([&c] {
    c.server.listen_after_bind();
    c.ended = true;
  });
  // The order matters, and || keeps it: a process that waits for the port file may read the other
  // two as soon as that one appears.
  if (!WriteAtomically(dir_ + "/ca.pem", pellory_.https().ca().cert_pem) ||
      !WriteAtomically(dir_ + "/collector-port", std::to_string(c.port)) ||
      !WriteAtomically(dir_ + "/port", std::to_string(pellory_.https().port()))) {
    std::cerr << "pellory-fake: cannot write into " << dir_ << "\n";
    return false;
  }
  return true;
}

}  // namespace yub::testsupport
