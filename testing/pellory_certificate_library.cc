/*
 * Keeps certificate entries and their consumer references in memory and serves them as paged lists
 * over HTTP. Tests seed entries through Add, while POST requests go through Create, which either
 * stores the entry at once or, for a held 202, parks it in held_ until Release. Parked entries are
 * invisible to the lists, lookups and consumer routes. Both paths draw ids from one serial, and
 * mu_ guards all of this state.
 */
#include "testing/pellory_certificate_library.h"

#include "testing/pellory_fake_pages.h"

#include <algorithm>

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

constexpr char kLibrary[] = "/cloudapi/1.0.0/ssl/certificateLibrary";

FakeReply LibraryJson(int status, const json& body) { return {.status = status, .body = body.dump()}; }
FakeReply LibraryError(int status, const std::string& message) {
  // Every status except 404 is labelled BAD_REQUEST, so a new kind of error needs its own case
  // here.
  return PelloryFake::ErrorReply(status, status == 404 ? "NOT_FOUND" : "BAD_REQUEST", message);
}

// The id in "<library>/<id>/consumers".
std::string LibraryIdOf(const std::string& path) {
  // sizeof counts the terminating null, which here stands in for the slash after the library path:
  // the text has 38 characters, so the id starts at offset 39. The path must have come through a
  // consumers route.
  std::string rest = path.substr(sizeof kLibrary);
  return rest.substr(0, rest.find('/'));
}

// The request body kept in "created" and the consumers are left out; consumers have their own
// route.
json LibraryEntryJson(const PelloryCertificateLibrary::Entry& e) {
  return {{"id", e.id}, {"alias", e.alias}, {"certificate", e.certificate}};
}

}  // namespace

// The handlers keep references to this object and to the fake, so both must outlive the serving of
// requests. The token is checked before any handler runs or takes mu_.
PelloryCertificateLibrary::PelloryCertificateLibrary(PelloryFake& pellory) {
  auto& https = pellory.https();
  auto guarded = [this, &pellory](FakeReply (PelloryCertificateLibrary::*handler)(const FakeRequest&)) {
    return [this, &pellory, handler](const FakeRequest& req) {
      if (auto refused = pellory.RequireToken(req)) return *refused;
      return (this->*handler)(req);
    };
  };
  // A pattern, so the dots are escaped; kLibrary is the same path as plain text and the two must
  // change together.
  const std::string library = "/cloudapi/1\\.0\\.0/ssl/certificateLibrary";
  const std::string consumers = library + "/[^/]+/consumers";
  https.Route("GET", library, guarded(&PelloryCertificateLibrary::List));
  https.Route("POST", library, guarded(&PelloryCertificateLibrary::Create));
  https.Route("GET", consumers, guarded(&PelloryCertificateLibrary::Consumers));
  https.Route("POST", consumers, guarded(&PelloryCertificateLibrary::AddConsumer));
  https.Route("PUT", consumers, guarded(&PelloryCertificateLibrary::UpdateConsumers));
}

std::string PelloryCertificateLibrary::Add(const std::string& alias, const std::string& certificate,
                                           std::vector<json> consumers) {
  std::lock_guard lock(mu_);
  // A null "created" tells a seeded entry from a posted one, which carries its request body.
  Entry e{.id = "urn:vcloud:certificateLibraryItem:" + std::to_string(++serial_), .alias = alias,
          .certificate = certificate, .created = nullptr, .consumers = std::move(consumers)};
  entries_.push_back(e);
  return e.id;
}

std::vector<PelloryCertificateLibrary::Entry> PelloryCertificateLibrary::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<PelloryCertificateLibrary::Entry> PelloryCertificateLibrary::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

void PelloryCertificateLibrary::SetCreateStatus(int status) {
  std::lock_guard lock(mu_);
  create_status_ = status;
}

// Affects later creations only: switching it off leaves parked entries where they are until
// Release.
void PelloryCertificateLibrary::HoldAccepted(bool on) {
  std::lock_guard lock(mu_);
  hold_ = on;
}

// Parked entries join at the end in the order they were accepted. If entry 1 is held while entry 2
// is added, the list afterwards reads 2, 1.
void PelloryCertificateLibrary::Release() {
  std::lock_guard lock(mu_);
  for (auto& e : held_) entries_.push_back(std::move(e));
  held_.clear();
}

// The caller must hold mu_ and use the pointer before releasing it, since adding to entries_ can
// move the elements.
PelloryCertificateLibrary::Entry* PelloryCertificateLibrary::FindLocked(const std::string& id) {
  for (auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

FakeReply PelloryCertificateLibrary::List(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::vector<json> values;
  for (const auto& e : entries_) values.push_back(LibraryEntryJson(e));
  return PageReply(req, values);
}

FakeReply PelloryCertificateLibrary::Create(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("alias") || !body.contains("certificate")) {
    return LibraryError(400, "alias and certificate are required");
  }
  Entry e{.id = "urn:vcloud:certificateLibraryItem:" + std::to_string(++serial_),
          .alias = body.value("alias", ""), .certificate = body.value("certificate", ""),
          .created = body, .consumers = {}};
  // Built before the entry is moved away below, as it reads the entry's fields.
  FakeReply reply = LibraryJson(create_status_, LibraryEntryJson(e));
  // An accepted creation answers without a body and names a task by the serial: the entry whose id
  // ends in 3 gets "/api/task/3". Without a hold it is stored immediately all the same.
  if (create_status_ == 202) {
    reply.body.clear();
    reply.headers.push_back({"Location", "/api/task/" + std::to_string(serial_)});
    if (hold_) {
      held_.push_back(std::move(e));
      return reply;
    }
  }
  entries_.push_back(std::move(e));
  return reply;
}

// An entry still held back gives 404 here, just like an unknown id.
FakeReply PelloryCertificateLibrary::Consumers(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(LibraryIdOf(req.path));
  if (e == nullptr) return LibraryError(404, "no certificate " + LibraryIdOf(req.path));
  return PageReply(req, e->consumers);
}

FakeReply PelloryCertificateLibrary::AddConsumer(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(LibraryIdOf(req.path));
  if (e == nullptr) return LibraryError(404, "no certificate " + LibraryIdOf(req.path));
  json ref = json::parse(req.body, nullptr, false);
  if (!ref.is_object()) return LibraryError(400, "a reference is required");
  // References are appended as they come, so posting the same one twice lists it twice.
  e->consumers.push_back(ref);
  return {.status = 201, .body = ""};
}

FakeReply PelloryCertificateLibrary::UpdateConsumers(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(LibraryIdOf(req.path));
  if (e == nullptr) return LibraryError(404, "no certificate " + LibraryIdOf(req.path));
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) {
    return LibraryError(400, "values are required");
  }
  // Replaces the whole list rather than merging: an empty "values" removes all consumers, and a
  // client that wants to keep the old ones must send them again.
  e->consumers.assign(body["values"].begin(), body["values"].end());
  return LibraryJson(200, body);
}

}  // namespace yub::testsupport
