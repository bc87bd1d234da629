// The catalog family of the Pellory fake, on the older interface: catalogs at /api/catalog/<uuid>
// (GET), their items at /api/catalogItem/<uuid> (GET; DELETE answered 204), and
// POST /api/catalog/<uuid>/action/upload, which answers 201 with a new item holding a new empty
// media (Content-Type "application/vnd.halvek.nebrix.media+json;charset=UTF-8", body {name,
// size, imageType}) or Quelm template ("...uploadQuelmTemplateParams+json;charset=UTF-8", body
// {name, description}) as its "entity". Items are also listed for the legacy query (type
// "catalogItem", with the key "catalog" holding the catalog's id).
//
// Media at /api/media/<uuid> (GET): one file record "file" with a transfer link and an import
// task. Templates at /api/QuelmTemplate/quelmTemplate-<uuid> (GET): first only the file record
// "descriptor.ovf" with a transfer link; once the descriptor's bytes are complete, one record
// per file its References name, with links, and an import task; status 8 once every file is
// complete and every task has ended. Switches change what new media and templates do. Tasks are
// the fake's own store; transfers and the query are the families passed in. Every route wants a session token of the
// fake and "application/*+json;version=V". Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/pellory_fake.h"
#include "testing/pellory_query.h"
#include "testing/pellory_tasks.h"
#include "testing/pellory_transfer.h"

namespace yub::testsupport {

class PelloryCatalogs {
 public:
  PelloryCatalogs(PelloryFake& fake, PelloryTransfer& transfer, PelloryQuery& query);

  // What a new media lists.
  struct MediaShape {
    bool files = true;   // the "files" key
    int file_count = 1;  // records "file", "file2", ...
    bool tasks = true;   // the "tasks" key, with one import task
    PelloryTasks::Script import;
  };
  void SetNewMedia(MediaShape shape);
  // What a new template does once its descriptor is complete.
  struct TemplateShape {
    bool list_files = true;  // false: never lists a second file, starts no task
    int end_status = 8;      // the status once every file is complete and the tasks ended
    PelloryTasks::Script import;
    // Keys merged into the record (a template's "section" and "children", say); null: none.
    nlohmann::json content;
  };
  void SetNewTemplates(TemplateShape shape);

  // A catalog without items; answers its uuid (its id is "urn:nebrix:catalog:<uuid>").
  std::string AddCatalog(const std::string& name);
  // An existing item holding a media, or a template at that status, with these tasks (uuids of
  // the task family). Answers the item's uuid.
  std::string AddMediaItem(const std::string& catalog, const std::string& name,
                           std::vector<std::string> tasks = {});
  std::string AddTemplateItem(const std::string& catalog, const std::string& name, int status,
                              std::vector<std::string> tasks = {});

  // A new empty media of the current shape as an upload into the catalog makes it; answers the
  // media's uuid.
  std::string AddEmptyMedia(const std::string& catalog, const std::string& name, int64_t size);
  // A new empty template as an upload into the catalog makes it; answers the template's uuid.
  std::string AddEmptyTemplate(const std::string& catalog, const std::string& name);

  // The items of the catalog: {uuid, name, kind ("media" or "template"), entity (its uuid)}.
  struct Item {
    std::string uuid, name, kind, entity;
  };
  std::vector<Item> Items(const std::string& catalog) const;
  // Drops the item with what it holds, as DELETE does; false when there is none.
  bool RemoveItem(const std::string& uuid);
  // The media or template record as GET answers it, without its side effects.
  std::optional<nlohmann::json> Media(const std::string& uuid) const;
  std::optional<nlohmann::json> Template(const std::string& uuid) const;

 private:
  struct StoredMedia {
    std::string name, image_type;
    int64_t size = 0;
    std::vector<std::string> files, tasks;
    bool list_files = true, list_tasks = true;
  };
  struct StoredTemplate {
    std::string name, description;
    std::vector<std::string> files;
    std::vector<std::string> tasks;
    std::optional<int> fixed_status;  // a seeded template
    bool expanded = false;            // the descriptor has been read
    TemplateShape shape;
  };
  struct StoredItem {
    std::string catalog, name, kind, entity;
  };
  struct StoredCatalog {
    std::string name;
    std::vector<std::string> items;  // uuids in order
  };

  FakeReply GetCatalog(const FakeRequest& req);
  FakeReply GetItem(const FakeRequest& req);
  FakeReply DeleteItem(const FakeRequest& req);
  FakeReply Upload(const FakeRequest& req);
  FakeReply GetMedia(const FakeRequest& req);
  FakeReply GetTemplate(const FakeRequest& req);
  // Callers hold mu_.
  std::string NewUuid();
  std::string AddItemLocked(const std::string& catalog, const std::string& name, const std::string& kind,
                            const std::string& entity);
  nlohmann::json ItemJson(const std::string& uuid, const StoredItem& item) const;
  nlohmann::json EntityRef(const StoredItem& item) const;
  nlohmann::json MediaJson(const std::string& uuid, const StoredMedia& m) const;
  nlohmann::json TemplateJson(const std::string& uuid, const StoredTemplate& t) const;
  nlohmann::json FileJson(const std::string& uuid, const std::string& file) const;
  bool TaskEnded(const std::string& task) const;
  StoredMedia NewMedia(const std::string& uuid, std::string name, std::string image_type, int64_t size);
  void Expand(const std::string& uuid, StoredTemplate& t);

  PelloryFake& fake_;
  PelloryTasks& tasks_;
  PelloryTransfer& transfer_;
  PelloryQuery& query_;
  mutable std::mutex mu_;
  MediaShape media_shape_;
  TemplateShape template_shape_;
  std::map<std::string, StoredCatalog> catalogs_;
  std::map<std::string, StoredItem> items_;
  std::map<std::string, StoredMedia> media_;
  std::map<std::string, StoredTemplate> templates_;
  int serial_ = 0;
};

}  // namespace yub::testsupport
