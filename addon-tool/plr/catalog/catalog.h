// Pellory catalogs over the older interface: read catalogs and their items, delete items, list
// items by a query, and upload the two kinds of content the add-on tool puts into catalogs: a
// disc image as a media item and an OVA package as a Quelm template item. An upload first looks
// for an item of the same name (exactly, with case) and handles the first one by the caller's
// policy. Every request is scoped to the given organization. Free functions, no state; nothing
// done before a failure is undone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/ova/ova.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr::catalog {

struct CatalogItemsType {
  std::vector<EntityReference> CatalogItem;
  static void Describe(utils::RecordBuilder<CatalogItemsType>& r);
};

struct Catalog {
  std::string Name;
  std::string Id;           // left out when empty
  std::string Description;  // left out when empty
  CatalogItemsType CatalogItems;
  int64_t VersionNumber = 0;  // left out when zero
  int64_t Size = 0;           // left out when zero
  static void Describe(utils::RecordBuilder<Catalog>& r);
};

// The media or template an item holds is its Entity; a template's id begins with
// "urn:nebrix:quelmtemplate:".
struct CatalogItem {
  std::string Name;
  std::string Id;           // left out when empty
  std::string Description;  // left out when empty
  EntityReference Entity;
  int64_t VersionNumber = 0;  // left out when zero
  int64_t Size = 0;           // left out when zero
  static void Describe(utils::RecordBuilder<CatalogItem>& r);
};

// The same-name policies of the uploads; any other value uploads without looking.
inline constexpr int kKeepExisting = 0;
inline constexpr int kReplaceExisting = 1;

errors::Result<Catalog> Get(Client& client, std::string_view id, std::string_view org_id);
errors::Result<CatalogItem> GetCatalogItem(Client& client, std::string_view id, std::string_view org_id);
// DELETE, answered 204.
errors::Status DeleteCatalogItem(Client& client, std::string_view id, std::string_view org_id);
// Every reference of the legacy query of type "catalogItem" with these parameters (a filter made
// with plr::Filter, such as "catalog==<id>").
errors::Result<std::vector<EntityReference>> Find(Client& client, std::string_view org_id,
                                                  const std::vector<Query>& params);

// New items holding a new empty media or template, through the catalog's upload action.
errors::Result<CatalogItem> CreateMedia(Client& client, std::string_view catalog_id, std::string_view org_id,
                                        const std::string& name, const std::string& image_type, int64_t size);
errors::Result<CatalogItem> CreateQuelmTemplate(Client& client, std::string_view catalog_id,
                                                std::string_view org_id, const std::string& name,
                                                const std::string& description);

// Cancels the running tasks of the media an item holds; a template item is left alone.
errors::Status CancelMediaTasks(Client& client, std::string_view item_id, std::string_view org_id);
// Cancels the running tasks of the template an item holds (with no organization scope); a media
// item is left alone.
errors::Status CancelQuelmTemplateTasks(Client& client, std::string_view item_id, std::string_view org_id);

// Uploads the local image file as a media item; its image type is the file's extension in lower
// case ("media file %s has no extension" when there is none). Policy 0 returns the existing
// item, 1 cancels and deletes it first. A file that cannot be opened fails before the catalog is
// read.
errors::Result<CatalogItem> UploadMediaFile(Client& client, std::string_view catalog_id, std::string_view org_id,
                                            const std::string& name, const std::string& path, int policy);
// Uploads the package as a Quelm template item. Policy 0 keeps the existing item when its import
// ended well and replaces it when it ended badly; a read that fails while following it ends the
// upload with that error and leaves the item. Policy 1 cancels and deletes it first.
errors::Result<CatalogItem> UploadQuelmTemplateFile(Client& client, std::string_view catalog_id,
                                                    std::string_view org_id, const std::string& name,
                                                    const std::string& description, ova::Appliance& package,
                                                    int policy);

}  // namespace yub::addon::plr::catalog
