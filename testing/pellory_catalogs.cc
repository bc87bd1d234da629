/*
 * Answers catalog, item, media and template requests from four maps keyed by uuid, where each
 * catalog lists item uuids and each item names one media or template. Uploads and the seeding
 * methods first store the entity and then call AddItemLocked, which links it into the catalog and
 * the query family. Records are built as JSON on demand, so file sizes, links and task states come
 * from the transfer and task families at that moment. A template moves on only through
 * GetTemplate, whose call to Expand reads the descriptor once it is complete. mu_ guards the maps,
 * the shapes and the serial, and stays held during calls into the other families.
 */
#include "testing/pellory_catalogs.h"

#include <algorithm>
#include <cstdio>

#include <pugixml.hpp>

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// Matches any 36 hex digits and dashes, not just the 8-4-4-4-12 form. A malformed uuid of that
// length therefore still reaches a handler, which answers 404.
constexpr char kUuid[] = "[0-9a-fA-F-]{36}";
constexpr char kMediaContent[] = "application/vnd.halvek.nebrix.media+json;charset=UTF-8";
constexpr char kTemplateContent[] = "application/vnd.halvek.nebrix.uploadQuelmTemplateParams+json;charset=UTF-8";
constexpr char kDescriptor[] = "descriptor.ovf";

// The 36 characters after prefix in the path.
std::string UuidAfter(const std::string& path, const std::string& prefix) {
  // The fixed length cuts off whatever follows the uuid: "/api/catalog/<uuid>/action/upload"
  // yields the uuid alone.
  std::size_t at = path.find(prefix);
  return at == std::string::npos ? "" : path.substr(at + prefix.size(), 36);
}

FakeReply NotFound(const std::string& what) {
  return PelloryFake::ErrorReply(404, "RESOURCE_NOT_FOUND", what + " does not exist");
}
FakeReply BadRequest(const std::string& what) { return PelloryFake::ErrorReply(400, "BAD_REQUEST", what); }
FakeReply Json(int status, const json& body) {
  return {.status = status, .content_type = "application/*+json", .body = body.dump()};
}

// Drops a namespace prefix, so "ovf:File" and "File" both give "File" whichever prefix the
// descriptor binds.
std::string_view LocalPart(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The href of every References/File of an OVF descriptor, in order.
std::vector<std::string> DescriptorFiles(const std::string& xml) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  // XML that does not parse gives an empty list, the same as a descriptor that references no
  // files.
  if (!doc.load_buffer(xml.data(), xml.size())) return out;
  for (pugi::xml_node refs : doc.document_element().children()) {
    if (LocalPart(refs.name()) != "References") continue;
    for (pugi::xml_node file : refs.children()) {
      if (LocalPart(file.name()) != "File") continue;
      for (pugi::xml_attribute a : file.attributes()) {
        if (LocalPart(a.name()) == "href") out.push_back(a.value());
      }
    }
  }
  return out;
}

}  // namespace

// The routes hold this object's address, so it must live as long as the fake can still dispatch to
// them. Each handler runs behind two checks, the token first, so a request lacking both token and
// Accept header gets the token refusal.
PelloryCatalogs::PelloryCatalogs(PelloryFake& fake, PelloryTransfer& transfer, PelloryQuery& query)
    : fake_(fake), tasks_(fake.tasks()), transfer_(transfer), query_(query) {
  auto guarded = [this](FakeReply (PelloryCatalogs::*handler)(const FakeRequest&)) {
    return [this, handler](const FakeRequest& req) {
      if (auto refused = fake_.RequireToken(req)) return *refused;
      if (auto refused = PelloryFake::RequireAccept(req, "application/*+json")) return *refused;
      return (this->*handler)(req);
    };
  };
  auto& https = fake_.https();
  const std::string catalog = std::string("/api/catalog/") + kUuid;
  const std::string item = std::string("/api/catalogItem/") + kUuid;
  https.Route("GET", catalog, guarded(&PelloryCatalogs::GetCatalog));
  https.Route("POST", catalog + "/action/upload", guarded(&PelloryCatalogs::Upload));
  https.Route("GET", item, guarded(&PelloryCatalogs::GetItem));
  https.Route("DELETE", item, guarded(&PelloryCatalogs::DeleteItem));
  https.Route("GET", std::string("/api/media/") + kUuid, guarded(&PelloryCatalogs::GetMedia));
  https.Route("GET", std::string("/api/QuelmTemplate/quelmTemplate-") + kUuid, guarded(&PelloryCatalogs::GetTemplate));
}

// Applies to media made later; NewMedia turns the shape into the record's own files, tasks and
// flags, so existing media keep theirs.
void PelloryCatalogs::SetNewMedia(MediaShape shape) {
  std::lock_guard lock(mu_);
  media_shape_ = std::move(shape);
}

// Templates copy the shape when they are created, so one still waiting for its descriptor keeps
// the shape it started with.
void PelloryCatalogs::SetNewTemplates(TemplateShape shape) {
  std::lock_guard lock(mu_);
  template_shape_ = std::move(shape);
}

// One serial feeds catalogs, items, media and templates, so no two of them share a uuid. Serial 7
// ends in "-000000000007", which makes the 36 characters that kUuid and UuidAfter expect.
std::string PelloryCatalogs::NewUuid() {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "c47a1090-2b3c-4d5e-8f60-%012d", ++serial_);
  return uuid;
}

std::string PelloryCatalogs::AddCatalog(const std::string& name) {
  std::lock_guard lock(mu_);
  std::string uuid = NewUuid();
  catalogs_[uuid] = {.name = name};
  return uuid;
}

// The entity must already be stored under the given uuid. The item takes its own uuid, so an
// entity made with serial 5 usually sits in item 6.
std::string PelloryCatalogs::AddItemLocked(const std::string& catalog, const std::string& name,
                                           const std::string& kind, const std::string& entity) {
  std::string uuid = NewUuid();
  items_[uuid] = {.catalog = catalog, .name = name, .kind = kind, .entity = entity};
  // An unknown catalog uuid would create a nameless catalog here; Upload rules that out
  // beforehand, while the seeding methods rely on their caller.
  catalogs_[catalog].items.push_back(uuid);
  // RemoveItem drops this row by the same "id", so the two strings have to stay alike.
  query_.Add("catalogItem", {{"id", "urn:nebrix:catalogitem:" + uuid},
                             {"name", name},
                             {"href", fake_.BaseUrl() + "/api/catalogItem/" + uuid},
                             {"type", "application/vnd.halvek.nebrix.catalogItem+xml"},
                             {"catalog", "urn:nebrix:catalog:" + catalog}});
  return uuid;
}

// The current media shape is not used: the record has no files, lists "files" as empty, and shows
// exactly the given tasks.
std::string PelloryCatalogs::AddMediaItem(const std::string& catalog, const std::string& name,
                                          std::vector<std::string> tasks) {
  std::lock_guard lock(mu_);
  std::string media = NewUuid();
  media_[media] = {.name = name, .image_type = "iso", .size = 2048, .tasks = std::move(tasks)};
  return AddItemLocked(catalog, name, "media", media);
}

std::string PelloryCatalogs::AddTemplateItem(const std::string& catalog, const std::string& name, int status,
                                             std::vector<std::string> tasks) {
  std::lock_guard lock(mu_);
  std::string t = NewUuid();
  // fixed_status makes TemplateJson skip its own computation, and expanded keeps GetTemplate from
  // reading a descriptor or starting an import task for a seeded template.
  templates_[t] = {.name = name, .files = {kDescriptor}, .tasks = std::move(tasks), .fixed_status = status,
                   .expanded = true};
  return AddItemLocked(catalog, name, "template", t);
}

// Only builds the record, and the caller stores it under the same uuid. The import task is added
// right here, before a byte has been uploaded, unlike a template's, which waits for Expand.
PelloryCatalogs::StoredMedia PelloryCatalogs::NewMedia(const std::string& uuid, std::string name,
                                                      std::string image_type, int64_t size) {
  StoredMedia m{.name = std::move(name), .image_type = std::move(image_type), .size = size};
  if (media_shape_.files) {
    // The first name carries no number: a file_count of 3 gives "file", "file2" and "file3", and 0
    // gives an empty list.
    for (int n = 1; n <= media_shape_.file_count; ++n) m.files.push_back(n == 1 ? "file" : "file" + std::to_string(n));
  }
  m.list_files = media_shape_.files;
  m.list_tasks = media_shape_.tasks;
  if (media_shape_.tasks) {
    // Works on a copy, because the owner differs for each media while the shape is shared by all
    // later ones.
    PelloryTasks::Script import = media_shape_.import;
    import.owner_id = "urn:nebrix:media:" + uuid;
    m.tasks.push_back(tasks_.Add(import));
  }
  return m;
}

std::string PelloryCatalogs::AddEmptyMedia(const std::string& catalog, const std::string& name, int64_t size) {
  std::lock_guard lock(mu_);
  std::string m = NewUuid();
  media_[m] = NewMedia(m, name, "iso", size);
  AddItemLocked(catalog, name, "media", m);
  return m;
}

std::string PelloryCatalogs::AddEmptyTemplate(const std::string& catalog, const std::string& name) {
  std::lock_guard lock(mu_);
  std::string t = NewUuid();
  // Starts with the descriptor as its sole file and no task; Expand adds the rest.
  templates_[t] = {.name = name, .files = {kDescriptor}, .shape = template_shape_};
  AddItemLocked(catalog, name, "template", t);
  return t;
}

std::vector<PelloryCatalogs::Item> PelloryCatalogs::Items(const std::string& catalog) const {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  auto c = catalogs_.find(catalog);
  if (c == catalogs_.end()) return out;
  for (const auto& uuid : c->second.items) {
    // at() relies on catalog lists and items_ changing together, as AddItemLocked and RemoveItem
    // do; a listed uuid without an item would throw.
    const StoredItem& i = items_.at(uuid);
    out.push_back({uuid, i.name, i.kind, i.entity});
  }
  return out;
}

std::optional<json> PelloryCatalogs::Media(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = media_.find(uuid);
  if (it == media_.end()) return std::nullopt;
  return MediaJson(uuid, it->second);
}

// Does not call Expand, so a template whose descriptor is complete still shows one file here until
// a GET has been answered.
std::optional<json> PelloryCatalogs::Template(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto it = templates_.find(uuid);
  if (it == templates_.end()) return std::nullopt;
  return TemplateJson(uuid, it->second);
}

// Any kind other than "media" is treated as a template. The template's href puts "quelmTemplate-"
// before the uuid, but its id does not.
json PelloryCatalogs::EntityRef(const StoredItem& item) const {
  const bool media = item.kind == "media";
  return {{"id", (media ? "urn:nebrix:media:" : "urn:nebrix:quelmtemplate:") + item.entity},
          {"name", item.name},
          {"href", fake_.BaseUrl() + (media ? "/api/media/" : "/api/QuelmTemplate/quelmTemplate-") + item.entity},
          {"type", media ? "application/vnd.halvek.nebrix.media+json"
                         : "application/vnd.halvek.nebrix.quelmTemplate+json"}};
}

json PelloryCatalogs::ItemJson(const std::string& uuid, const StoredItem& item) const {
  return {{"id", "urn:nebrix:catalogitem:" + uuid},
          {"name", item.name},
          {"href", fake_.BaseUrl() + "/api/catalogItem/" + uuid},
          {"type", "application/vnd.halvek.nebrix.catalogItem+json"},
          {"entity", EntityRef(item)}};
}

json PelloryCatalogs::FileJson(const std::string& uuid, const std::string& file) const {
  // The size and the link are asked for anew each time, and "link" is a list even though it holds
  // one object.
  return {{"name", file},
          {"size", transfer_.Size(uuid, file)},
          {"link", json::array({{{"rel", "upload:default"}, {"href", transfer_.Link(uuid, file)}}})}};
}

// Counts every status outside these three as ended, so failed tasks and those without a status do
// not hold a template back.
bool PelloryCatalogs::TaskEnded(const std::string& task) const {
  std::string status = tasks_.Peek(task).value("status", "");
  return status != "queued" && status != "preRunning" && status != "running";
}

json PelloryCatalogs::MediaJson(const std::string& uuid, const StoredMedia& m) const {
  json out = {{"id", "urn:nebrix:media:" + uuid}, {"name", m.name}, {"size", m.size}, {"imageType", m.image_type}};
  // The flags decide whether a key is present at all: with list_files true and no files, "files"
  // is still there with an empty list.
  if (m.list_files) {
    json files = json::array();
    for (const auto& f : m.files) files.push_back(FileJson(uuid, f));
    out["files"] = {{"file", files}};
  }
  if (m.list_tasks) {
    json list = json::array();
    for (const auto& t : m.tasks) list.push_back(tasks_.Peek(t));
    out["tasks"] = {{"task", list}};
  }
  return out;
}

// The status stays 0 until the template has been expanded, all its files are complete and its
// tasks have ended. With the descriptor and one disk, a complete descriptor alone gives 0; the
// disk's last byte and the task's end then give end_status. A shape with list_files false stays at
// 0 for good.
json PelloryCatalogs::TemplateJson(const std::string& uuid, const StoredTemplate& t) const {
  int status = 0;
  if (t.fixed_status) {
    status = *t.fixed_status;
  } else if (t.expanded && t.shape.list_files) {
    bool done = std::all_of(t.files.begin(), t.files.end(), [&](const std::string& f) { return transfer_.Complete(uuid, f); });
    done = done && std::all_of(t.tasks.begin(), t.tasks.end(), [&](const std::string& k) { return TaskEnded(k); });
    if (done) status = t.shape.end_status;
  }
  json files = json::array();
  for (const auto& f : t.files) files.push_back(FileJson(uuid, f));
  json out = {{"id", "urn:nebrix:quelmtemplate:" + uuid},
              {"name", t.name},
              {"href", fake_.BaseUrl() + "/api/QuelmTemplate/quelmTemplate-" + uuid},
              {"type", "application/vnd.halvek.nebrix.quelmTemplate+json"},
              {"status", status},
              {"files", {{"file", files}}}};
  // Unlike media, a template without tasks has no "tasks" key, which is how it looks before
  // Expand.
  if (!t.tasks.empty()) {
    json list = json::array();
    for (const auto& k : t.tasks) list.push_back(tasks_.Peek(k));
    out["tasks"] = {{"task", list}};
  }
  if (t.shape.content.is_object()) out.update(t.shape.content);
  if (t.shape.content.is_object()) out.update(t.shape.content);
  return out;
}

// Runs its work at most once per template, however often it is polled; a second pass would list
// the files twice and start another task.
void PelloryCatalogs::Expand(const std::string& uuid, StoredTemplate& t) {
  if (t.expanded || !transfer_.Complete(uuid, kDescriptor)) return;
  // Set before the list_files check, so a template that never lists more files is not examined
  // again either.
  t.expanded = true;
  if (!t.shape.list_files) return;
  // An unreadable descriptor adds no files, yet the import task below still starts, and the
  // template can then finish on the descriptor alone.
  for (const auto& f : DescriptorFiles(transfer_.Bytes(uuid, kDescriptor))) t.files.push_back(f);
  PelloryTasks::Script import = t.shape.import;
  import.owner_id = "urn:nebrix:quelmtemplate:" + uuid;
  t.tasks.push_back(tasks_.Add(import));
}

FakeReply PelloryCatalogs::GetCatalog(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = UuidAfter(req.path, "/api/catalog/");
  auto c = catalogs_.find(uuid);
  if (c == catalogs_.end()) return NotFound("catalog " + uuid);
  json items = json::array();
  for (const auto& i : c->second.items) {
    json item = ItemJson(i, items_.at(i));
    // The catalog lists its items without what they hold; a client has to GET the item to learn
    // its entity.
    item.erase("entity");
    items.push_back(item);
  }
  return Json(200, {{"id", "urn:nebrix:catalog:" + uuid},
                    {"name", c->second.name},
                    {"href", fake_.BaseUrl() + "/api/catalog/" + uuid},
                    {"catalogItems", {{"catalogItem", items}}}});
}

FakeReply PelloryCatalogs::GetItem(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = UuidAfter(req.path, "/api/catalogItem/");
  auto it = items_.find(uuid);
  if (it == items_.end()) return NotFound("catalog item " + uuid);
  return Json(200, ItemJson(uuid, it->second));
}

// Takes no lock itself, because RemoveItem locks mu_ and a std::mutex must not be locked twice by
// one thread.
FakeReply PelloryCatalogs::DeleteItem(const FakeRequest& req) {
  std::string uuid = UuidAfter(req.path, "/api/catalogItem/");
  if (!RemoveItem(uuid)) return NotFound("catalog item " + uuid);
  return {.status = 204, .body = ""};
}

bool PelloryCatalogs::RemoveItem(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto it = items_.find(uuid);
  if (it == items_.end()) return false;
  // The item's catalog, kind and entity are read through the iterator, so items_.erase has to come
  // after these steps.
  std::erase(catalogs_[it->second.catalog].items, uuid);
  if (it->second.kind == "media") {
    media_.erase(it->second.entity);
  } else {
    templates_.erase(it->second.entity);
  }
  items_.erase(it);
  query_.Remove("catalogItem", "urn:nebrix:catalogitem:" + uuid);
  return true;
}

// Nothing is stored until the body has passed the checks for its content type, which must match
// one of the two constants exactly, charset included. A refused upload may still use up a serial,
// leaving a gap in the uuids.
FakeReply PelloryCatalogs::Upload(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string catalog = UuidAfter(req.path, "/api/catalog/");
  if (!catalogs_.contains(catalog)) return NotFound("catalog " + catalog);
  json body = json::parse(req.body, nullptr, false);
  const std::string type = req.Header("Content-Type");
  // Invalid JSON parses to a discarded value, which fails is_object before operator[] could throw
  // on it.
  if (!body.is_object() || !body["name"].is_string()) return BadRequest("an upload needs a name");
  std::string entity = NewUuid();
  std::string kind;
  if (type == kMediaContent) {
    // operator[] adds a missing key as null, which fails its type test, so the count is reached
    // only when all three keys are present; it then refuses a fourth.
    if (!body["size"].is_number_integer() || !body["imageType"].is_string() || body.size() != 3) {
      return BadRequest("a media upload is {name, size, imageType}");
    }
    media_[entity] = NewMedia(entity, body["name"], body["imageType"], body["size"]);
    kind = "media";
  } else if (type == kTemplateContent) {
    // Works as for media: name and description must both be strings, and a third key is refused.
    if (!body["description"].is_string() || body.size() != 2) {
      return BadRequest("a template upload is {name, description}");
    }
    templates_[entity] = {.name = body["name"], .description = body["description"], .files = {kDescriptor},
                          .shape = template_shape_};
    kind = "template";
  } else {
    return PelloryFake::ErrorReply(415, "UNSUPPORTED_MEDIA_TYPE", "unexpected content type " + type);
  }
  std::string item = AddItemLocked(catalog, body["name"], kind, entity);
  return Json(201, ItemJson(item, items_.at(item)));
}

FakeReply PelloryCatalogs::GetMedia(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  std::string uuid = UuidAfter(req.path, "/api/media/");
  auto it = media_.find(uuid);
  if (it == media_.end()) return NotFound("media " + uuid);
  return Json(200, MediaJson(uuid, it->second));
}

FakeReply PelloryCatalogs::GetTemplate(const FakeRequest& req) {
  std::lock_guard lock(mu_);
  // The search is case-sensitive, so "QuelmTemplate/" earlier in the path does not match and the
  // uuid is taken from the last segment.
  std::string uuid = UuidAfter(req.path, "quelmTemplate-");
  auto it = templates_.find(uuid);
  if (it == templates_.end()) return NotFound("Quelm template " + uuid);
  // Must come before the record is built, so that the first GET after the descriptor completes
  // already lists the new files and the task.
  Expand(uuid, it->second);
  return Json(200, TemplateJson(uuid, it->second));
}

}  // namespace yub::testsupport
