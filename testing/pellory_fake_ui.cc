// The UI extension calls of the Pellory fake.
#include <regex>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"
#include "testing/pellory_fake_pages.h"
#include "testing/zip_files.h"

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// Kept as an array, not a pointer, because IdOf uses its sizeof as an offset.
constexpr char kUiRoot[] = "/cloudapi/extensions/ui";

// The body is given as a JSON value and sent as its text.
FakeReply UiJson(int status, const json& body) { return {.status = status, .body = body.dump()}; }
FakeReply UiError(int status, const std::string& message) {
  return UiJson(status, {{"minorErrorCode", "BAD_REQUEST"}, {"message", message}});
}

// The id in "/cloudapi/extensions/ui/<id>[/rest]".
std::string IdOf(const std::string& path) {
  // sizeof counts the terminating zero, so the offset is 23 + 1 = 24 and also skips the slash
  // after the root. The path must go on past the root, as the routes built on "one" require;
  // substr would throw on the bare root.
  std::string rest = path.substr(sizeof kUiRoot);
  // Without a further slash find gives npos, and substr then keeps the rest as it is: both "<id>"
  // and "<id>/plugin" give "<id>".
  return rest.substr(0, rest.find('/'));
}

}  // namespace

// Takes no lock itself; the guarded routes call it with mu_ already held.
bool PelloryFake::Authorized(const FakeRequest& req) const { return SessionOf(req) != nullptr; }

// Looks up the status a test set with RefuseUiStep, with mu_ held by the caller. A step never set
// and a step set to 0 both let the request through. After RefuseUiStep("upload", 503) the upload
// route answers 503 with the message "refused upload".
std::optional<FakeReply> PelloryFake::Refused(const std::string& step) const {
  auto it = ui_refusals_.find(step);
  if (it == ui_refusals_.end() || it->second == 0) return std::nullopt;
  return UiError(it->second, "refused " + step);
}

// The pointer leads into ui_, so it holds only while mu_ is held and until an extension is added
// or removed.
PelloryFake::UiExtension* PelloryFake::FindUi(const std::string& id) {
  for (auto& e : ui_)
    if (e.id == id) return &e;
  return nullptr;
}

// Seeds an extension that looks already uploaded: it gets a resource path at once, while one made
// by the register route has none until its upload ends. The body is not checked here; the list
// route copes with text that is not a JSON object.
std::string PelloryFake::AddUiExtension(const std::string& body, const std::string& status) {
  std::lock_guard lock(mu_);
  // The serial is raised first, so the resource path below reads the same number that ends the id.
  UiExtension e{.id = "urn:vcloud:uiPlugin:" + std::to_string(++ui_serial_), .body = body,
                .plugin_status = status};
  e.resource_path = resource_prefix_ + "/tenant/System/uiPlugins/" + std::to_string(ui_serial_);
  ui_.push_back(e);
  return e.id;
}

// Hands out copies, so a test can look at them without the lock while requests go on changing the
// originals.
std::vector<PelloryFake::UiExtension> PelloryFake::UiExtensions() const {
  std::lock_guard lock(mu_);
  return ui_;
}

// False means that no extension had this id.
bool PelloryFake::RemoveUiExtension(const std::string& id) {
  std::lock_guard lock(mu_);
  return std::erase_if(ui_, [&](const UiExtension& e) { return e.id == id; }) > 0;
}

// The refusal stays until it is set again; status 0 lifts it.
void PelloryFake::RefuseUiStep(const std::string& step, int status) {
  std::lock_guard lock(mu_);
  ui_refusals_[step] = status;
}

// Read when an upload completes, so extensions uploaded earlier keep the status they have.
void PelloryFake::SetStatusAfterUpload(std::string status) {
  std::lock_guard lock(mu_);
  status_after_upload_ = std::move(status);
}

// Goes only into resource paths built after the call, by AddUiExtension or a completed upload.
void PelloryFake::SetResourcePathPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  resource_prefix_ = std::move(prefix);
}

// Makes the announce route send clients to another host for the upload; an empty base means the
// fake's own address.
void PelloryFake::SetTransferBase(std::string base) {
  std::lock_guard lock(mu_);
  transfer_base_ = std::move(base);
}

void PelloryFake::RouteUiExtensions() {
  const std::string one = std::string(kUiRoot) + "/[^/]+";
  // Every route checks the token first, then a refusal set by the test.
  auto guarded = [this](std::string step, auto handler) {
    // The step and the handler are captured by value because the route keeps this lambda after
    // RouteUiExtensions has returned. The lock is held through the handler, which is why the
    // handlers below use ui_ and FindUi without locking.
    return [this, step, handler](const FakeRequest& req) -> FakeReply {
      std::lock_guard lock(mu_);
      if (!Authorized(req)) return UiError(401, "unauthorized");
      if (auto refused = Refused(step)) return *refused;
      return handler(req);
    };
  };

  https_.Route("GET", kUiRoot, guarded("list", [this](const FakeRequest&) {
    json list = json::array();
    for (const auto& e : ui_) {
      // With exceptions turned off, bad text gives a discarded value, which is not an object and
      // becomes an empty one below. Such an extension is still listed with its id, status and
      // path.
      json item = json::parse(e.body, nullptr, false);
      if (!item.is_object()) item = json::object();
      // Written after the parse, so the fake's own values win over fields of the same name in the
      // body.
      item["id"] = e.id;
      item["plugin_status"] = e.plugin_status;
      item["resourcePath"] = e.resource_path;
      list.push_back(item);
    }
    return UiJson(200, list);
  }));

  https_.Route("POST", kUiRoot, guarded("register", [this](const FakeRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || req.Header("Content-Type") != "application/json")
      return UiError(400, "a JSON extension is expected");
    // Comes after the checks, so a refused registration uses up no serial. The status stays
    // "unavailable" until an upload completes.
    UiExtension e{.id = "urn:vcloud:uiPlugin:" + std::to_string(++ui_serial_), .body = req.body,
                  .plugin_status = "unavailable"};
    ui_.push_back(e);
    // Added to the reply only; the stored body stays exactly the text the client sent.
    body["id"] = e.id;
    body["plugin_status"] = e.plugin_status;
    return UiJson(201, body);
  }));

  https_.Route("PUT", one, guarded("update", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || req.Header("Content-Type") != "application/json")
      return UiError(400, "a JSON extension is expected");
    // Replaces the stored text whole, with no merge. The status, resource path, uploaded bytes and
    // tenants are left alone.
    e->body = req.body;
    body["id"] = e->id;
    body["plugin_status"] = e->plugin_status;
    body["resourcePath"] = e->resource_path;
    return UiJson(200, body);
  }));

  https_.Route("POST", one + "/plugin", guarded("announce", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    json body = json::parse(req.body, nullptr, false);
    // The lookup with [] adds a null for a missing key, so a missing field fails the type test and
    // gives 400 instead of an exception. The object test has to come first, since [] with a key
    // throws on an array or a number.
    if (!body.is_object() || !body["fileName"].is_string() || !body["size"].is_number_integer())
      return UiError(400, "fileName and size are expected");
    // A file name that is not empty is what opens the transfer route for this extension.
    e->file_name = body["fileName"];
    // A checksum that is missing or not a string is stored as empty text and does not fail the
    // call.
    e->checksum = body.value("checksum", json()).is_string() ? body["checksum"].get<std::string>() : "";
    // The part after the last colon: "urn:vcloud:uiPlugin:7" gives "7", from which the upload
    // route builds the id again.
    std::string serial = e->id.substr(e->id.rfind(':') + 1);
    std::string base = transfer_base_.empty() ? https_.BaseUrl() : transfer_base_;
    FakeReply reply{.status = 204};
    // The upload address travels only in this header, for example <base>/transfer/7/plugin.zip, as
    // the 204 reply has no body.
    reply.headers.emplace_back("Link", "<" + base + "/transfer/" + serial + "/" + e->file_name +
                                           ">;rel=\"upload:default\";type=\"application/octet-stream\"");
    return reply;
  }));

  https_.Route("PUT", "/transfer/[^/]+/[^/]+", guarded("upload", [this](const FakeRequest& req) {
    // The sizeof again covers the slash through the terminating zero: "/transfer/7/plugin.zip"
    // leaves "7/plugin.zip", and the serial is the part before the slash.
    std::string rest = req.path.substr(sizeof "/transfer");
    UiExtension* e = FindUi("urn:vcloud:uiPlugin:" + rest.substr(0, rest.find('/')));
    // An extension that was not announced has no file name and so no transfer to write to.
    if (e == nullptr || e->file_name.empty()) return UiError(404, "no transfer here");
    // A whole file, or chunks "bytes <first> - <end> / <total>" in order.
    static const std::regex range(R"(bytes (\d+) - (\d+) / (\d+))");
    const std::string header = req.Header("Content-Range");
    bool last = true;
    // Without a range the body is the whole file and replaces earlier bytes; last stays true, so
    // the upload is complete.
    if (header.empty()) {
      e->uploaded = req.body;
    } else {
      std::smatch m;
      if (!std::regex_match(header, m, range)) return UiError(400, "bad Content-Range " + header);
      // The end is exclusive here. For a file of 10 bytes, "bytes 0 - 4 / 10" carries 4 bytes and
      // "bytes 4 - 10 / 10" carries the other 6 and completes it.
      const size_t first = std::stoull(m[1]), end = std::stoull(m[2]), total = std::stoull(m[3]);
      // A chunk at 0 starts the file over, so a client can repeat an upload from the beginning.
      if (first == 0) e->uploaded.clear();
      // Refuses gaps, repeats and a length that differs from the body. An end below first wraps to
      // a huge unsigned number and so fails the length test too.
      if (first != e->uploaded.size() || end - first != req.body.size() || end > total)
        return UiError(400, "chunk " + header + " does not follow the bytes so far");
      e->uploaded += req.body;
      last = end == total;
    }
    // A chunk in the middle is accepted without touching the status or the resource path.
    if (!last) return FakeReply{.status = 200};
    e->plugin_status = status_after_upload_;
    e->resource_path = resource_prefix_ + "/tenant/System/uiPlugins/" + e->id.substr(e->id.rfind(':') + 1);
    return FakeReply{.status = 200};
  }));

  https_.Route("POST", one + "/tenants/publishAll", guarded("publish", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    e->published = true;
    e->published_all = true;
    // Publishing to all is shown as a list with the System organization alone, its id derived from
    // a fixed name.
    json all = json::array({{{"id", "urn:nebrix:org:" + StableUuid("org:system")}, {"name", "System"}}});
    e->tenants = all.dump();
    return UiJson(200, all);
  }));

  https_.Route("GET", one + "/tenants", guarded("tenants", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    // Parsed with exceptions on, so tenants must hold the text of a JSON array; the publish and
    // unpublish routes store just that.
    std::vector<json> tenants = json::parse(e->tenants);
    return PageReply(req, tenants);
  }));

  // Shares the step name "publish" with publishAll, so one refusal stops both.
  https_.Route("POST", one + "/tenants/publish", guarded("publish", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_array()) return UiError(400, "an array of organizations is expected");
    // The array replaces the earlier list and does not add to it. An empty array leaves the
    // extension unpublished.
    e->tenants = body.dump();
    e->published = !body.empty();
    e->published_all = false;
    return UiJson(200, body);
  }));

  https_.Route("POST", one + "/tenants/unpublishAll", guarded("unpublish", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    e->tenants = "[]";
    e->published = false;
    e->published_all = false;
    return UiJson(200, json::array());
  }));

  https_.Route("DELETE", one + "/plugin", guarded("delete-plugin", [this](const FakeRequest& req) {
    UiExtension* e = FindUi(IdOf(req.path));
    if (e == nullptr) return UiError(404, "no such extension");
    // Drops the bytes but keeps the registration and the announced file name. The app-config route
    // then answers 404, as it needs uploaded bytes.
    e->uploaded.clear();
    e->plugin_status = "unavailable";
    return FakeReply{.status = 204};
  }));

  https_.Route("DELETE", one, guarded("delete", [this](const FakeRequest& req) {
    std::string id = IdOf(req.path);
    // Searches by iterator rather than with FindUi because erase needs one.
    auto it = std::find_if(ui_.begin(), ui_.end(), [&](const UiExtension& e) { return e.id == id; });
    if (it == ui_.end()) return UiError(404, "no such extension");
    ui_.erase(it);
    return FakeReply{.status = 204};
  }));

  // The uploaded plug-in's files; the browser session's cookie carries the token.
  https_.Route("GET", "/provider/uiPlugins/[^/]+/assets/wyx-ui/app-config\\.json", [this](const FakeRequest& req) {
    // This route does without guarded because its token comes from the cookie, but it keeps the
    // same order: lock, token, refusal, work.
    std::lock_guard lock(mu_);
    std::string cookie = req.Header("Cookie");
    bool known = false;
    // Tests for a prefix; 11 is the length of "nebrix_jwt=". What follows is looked up whole as
    // the token, so the header must hold this cookie alone.
    if (cookie.rfind("nebrix_jwt=", 0) == 0) {
      auto t = tokens_.find(cookie.substr(11));
      known = t != tokens_.end() && !t->second.expired;
    }
    if (!known) return UiError(401, "unauthorized");
    if (auto refused = Refused("app-config")) return *refused;
    std::string serial = req.path.substr(sizeof "/provider/uiPlugins");
    serial = serial.substr(0, serial.find('/'));
    UiExtension* e = FindUi("urn:vcloud:uiPlugin:" + serial);
    if (e == nullptr || e->uploaded.empty()) return UiError(404, "no such plug-in");
    // Reads the uploaded bytes as a zip archive and answers with the first entry whose name
    // contains app-config.json, in whatever folder it lies.
    for (const auto& entry : ReadZipData(e->uploaded))
      if (entry.name.find("app-config.json") != std::string::npos) return FakeReply{.body = entry.data};
    return UiError(404, "no app-config.json");
  });
}

}  // namespace yub::testsupport
