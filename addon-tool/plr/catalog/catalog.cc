/*
 * Reads, creates and deletes catalog items and uploads content into them. An upload reads the
 * catalog, settles an item of the same name by the policy, creates an empty item and then sends
 * the content to the entity that item refers to. The functions keep no state and pass ids from one
 * answer into the next request, so the order of the steps matters. The first error ends the work
 * where it stands, which can leave a new item without its content.
 */
#include "addon-tool/plr/catalog/catalog.h"

#include <memory>

#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/media/media.h"
#include "addon-tool/plr/pages.h"
#include "addon-tool/plr/quelm/template.h"
#include "addon-tool/utils/files.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::plr::catalog {
namespace {

// This prefix alone tells the two kinds of item apart: an entity id without it, even an empty one,
// counts as media.
constexpr const char* kTemplatePrefix = "urn:nebrix:quelmtemplate:";
constexpr const char* kMediaContent = "application/vnd.halvek.nebrix.media+json;charset=UTF-8";
constexpr const char* kTemplateContent =
    "application/vnd.halvek.nebrix.uploadQuelmTemplateParams+json;charset=UTF-8";

// The tags carry no omitempty, unlike some of Catalog's, so the size of an empty file is still
// sent as 0.
struct MediaUpload {
  std::string Name;
  int64_t Size = 0;
  std::string ImageType;
  static void Describe(utils::RecordBuilder<MediaUpload>& r) {
    r.Field("Name", &MediaUpload::Name, R"(json:"name")");
    r.Field("Size", &MediaUpload::Size, R"(json:"size")");
    r.Field("ImageType", &MediaUpload::ImageType, R"(json:"imageType")");
  }
};

// As in MediaUpload, nothing is left out: an empty description is sent as an empty string.
struct TemplateUpload {
  std::string Name;
  std::string Description;
  static void Describe(utils::RecordBuilder<TemplateUpload>& r) {
    r.Field("Name", &TemplateUpload::Name, R"(json:"name")");
    r.Field("Description", &TemplateUpload::Description, R"(json:"description")");
  }
};

// The ids in these URLs pass through here, so callers can hand over an Id just as an
// EntityReference or CatalogItem carries it.
std::string LegacyId(std::string_view id) { return PathSegment(ExtractUUIDFromFqn(id)); }

// The answer's body decoded, a decoding failure wrapped with a call stack.
template <class T>
errors::Result<T> Decoded(const ResponseResult& r) {
  T out;
  if (auto ok = DecodeResponse(r, &out); !ok) return std::unexpected(ok.error());
  return out;
}

// Creates the item only; its content is sent later, to the entity named in the answer. Both kinds
// use the same URL, so content_type has to match the body: kMediaContent with MediaUpload,
// kTemplateContent with TemplateUpload. Nothing here checks the pair.
errors::Result<CatalogItem> CreateItem(Client& client, std::string_view catalog_id, std::string_view org_id,
                                       const char* content_type, JsonBody body) {
  return Decoded<CatalogItem>(client.Post(PostRequestParams{.OrganizationId = std::string(org_id),
                                                            .Url = "/api/catalog/" + LegacyId(catalog_id) +
                                                                   "/action/upload",
                                                            .Accept = client.HeaderJSONPlusAccept(),
                                                            .ContentType = content_type,
                                                            .Body = std::move(body),
                                                            .ExpectedStatusCodes = {201}}));
}

// The first item of the catalog with exactly this name.
const EntityReference* SameName(const Catalog& c, const std::string& name) {
  // The pointer returned points into c and is valid only while c lives unchanged. With several
  // items of one name the first wins, and the others stay untouched even when the policy replaces.
  for (const auto& item : c.CatalogItems.CatalogItem) {
    if (item.Name == name) return &item;
  }
  return nullptr;
}

bool HoldsTemplate(const CatalogItem& item) { return item.Entity.Id.starts_with(kTemplatePrefix); }

// Cancels what the item holds, then deletes the item.
errors::Status Remove(Client& client, const std::string& item_id, std::string_view org_id, bool is_template) {
  // is_template picks the cancel call and does not limit the deletion. When it does not fit what
  // the item holds, that call returns success without cancelling anything, and the item is deleted
  // all the same.
  auto cancelled = is_template ? CancelQuelmTemplateTasks(client, item_id, org_id)
                               : CancelMediaTasks(client, item_id, org_id);
  // A failed cancel stops here and keeps the item.
  if (!cancelled) return cancelled;
  return DeleteCatalogItem(client, item_id, org_id);
}

}  // namespace

void CatalogItemsType::Describe(utils::RecordBuilder<CatalogItemsType>& r) {
  r.Field("CatalogItem", &CatalogItemsType::CatalogItem, R"(json:"catalogItem")");
}

void Catalog::Describe(utils::RecordBuilder<Catalog>& r) {
  r.Field("Name", &Catalog::Name, R"(json:"name")");
  r.Field("Id", &Catalog::Id, R"(json:"id,omitempty")");
  r.Field("Description", &Catalog::Description, R"(json:"description,omitempty")");
  r.Field("CatalogItems", &Catalog::CatalogItems, R"(json:"catalogItems")");
  r.Field("VersionNumber", &Catalog::VersionNumber, R"(json:"versionNumber,omitempty")");
  r.Field("Size", &Catalog::Size, R"(json:"size,omitempty")");
}

void CatalogItem::Describe(utils::RecordBuilder<CatalogItem>& r) {
  r.Field("Name", &CatalogItem::Name, R"(json:"name")");
  r.Field("Id", &CatalogItem::Id, R"(json:"id,omitempty")");
  r.Field("Description", &CatalogItem::Description, R"(json:"description,omitempty")");
  r.Field("Entity", &CatalogItem::Entity, R"(json:"entity")");
  r.Field("VersionNumber", &CatalogItem::VersionNumber, R"(json:"versionNumber,omitempty")");
  r.Field("Size", &CatalogItem::Size, R"(json:"size,omitempty")");
}

errors::Result<Catalog> Get(Client& client, std::string_view id, std::string_view org_id) {
  return Decoded<Catalog>(client.Get(GetRequestParams{.OrganizationId = std::string(org_id),
                                                      .Url = "/api/catalog/" + LegacyId(id),
                                                      .Accept = client.HeaderJSONPlusAccept(),
                                                      .ExpectedStatusCodes = {200}}));
}

// GetEntity fills out itself, where Get decodes a raw response; its error is handed on unchanged.
errors::Result<CatalogItem> GetCatalogItem(Client& client, std::string_view id, std::string_view org_id) {
  CatalogItem out;
  auto ok = client.GetEntity(GetRequestParams{.OrganizationId = std::string(org_id),
                                              .Url = "/api/catalogItem/" + LegacyId(id),
                                              .Accept = client.HeaderJSONPlusAccept(),
                                              .ExpectedStatusCodes = {200}},
                             &out);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Cancels nothing by itself; Remove does that first for the uploads.
errors::Status DeleteCatalogItem(Client& client, std::string_view id, std::string_view org_id) {
  auto r = client.Delete(DeleteRequestParams{.OrganizationId = std::string(org_id),
                                             .Url = "/api/catalogItem/" + LegacyId(id),
                                             .Accept = client.HeaderJSONPlusAccept(),
                                             .ExpectedStatusCodes = {204}});
  if (!r.ok()) return std::unexpected(r.error);
  return {};
}

errors::Result<std::vector<EntityReference>> Find(Client& client, std::string_view org_id,
                                                  const std::vector<Query>& params) {
  auto [refs, err] = QueryApiAllPages(client, std::string(org_id), "catalogItem", params);
  // With an error set, the references gathered are dropped: a caller gets a list or an error, not
  // both.
  if (err) return std::unexpected(err);
  return refs;
}

// size is declared before any content is sent, so it has to be the byte count of the file that
// follows.
errors::Result<CatalogItem> CreateMedia(Client& client, std::string_view catalog_id, std::string_view org_id,
                                        const std::string& name, const std::string& image_type, int64_t size) {
  return CreateItem(client, catalog_id, org_id, kMediaContent,
                    MediaUpload{.Name = name, .Size = size, .ImageType = image_type});
}

// Takes no size, unlike CreateMedia; the package goes up separately through
// quelm::UploadTemplateFile.
errors::Result<CatalogItem> CreateQuelmTemplate(Client& client, std::string_view catalog_id,
                                                std::string_view org_id, const std::string& name,
                                                const std::string& description) {
  return CreateItem(client, catalog_id, org_id, kTemplateContent,
                    TemplateUpload{.Name = name, .Description = description});
}

// The tasks belong to the entity, not to the item, so the item is read first to learn the entity's
// id. An item that is already gone therefore gives the error of that read.
errors::Status CancelMediaTasks(Client& client, std::string_view item_id, std::string_view org_id) {
  auto item = GetCatalogItem(client, item_id, org_id);
  if (!item) return std::unexpected(item.error());
  if (HoldsTemplate(*item)) return {};
  return media::CancelTasks(client, item->Entity.Id, org_id);
}

// Mirrors CancelMediaTasks with the test reversed. org_id serves only to read the item.
errors::Status CancelQuelmTemplateTasks(Client& client, std::string_view item_id, std::string_view org_id) {
  auto item = GetCatalogItem(client, item_id, org_id);
  if (!item) return std::unexpected(item.error());
  if (!HoldsTemplate(*item)) return {};
  return quelm::CancelTemplateTasks(client, item->Entity.Id);
}

errors::Result<CatalogItem> UploadMediaFile(Client& client, std::string_view catalog_id, std::string_view org_id,
                                            const std::string& name, const std::string& path, int policy) {
  auto opened = client.FileEnv().OpenSequential(path);
  if (!opened) return std::unexpected(errors::Wrap(opened.error()));
  std::unique_ptr<platform::SequentialFile> file = std::move(*opened);
  // Locals are destroyed in reverse order, so closer, declared after file, closes it before the
  // unique_ptr frees it. This covers each return below. The result of Close is dropped, as the
  // file was only read.
  struct Closer {
    platform::SequentialFile& f;
    ~Closer() { (void)f.Close(); }
  } closer{*file};

  std::string ext = utils::PathExt(path);
  // The extension comes with its dot, so a length of 1 is a dot alone and leaves no type. ".ISO"
  // passes and becomes "iso" below.
  if (ext.size() <= 1) return std::unexpected(errors::Newf("media file {} has no extension", path));
  const std::string image_type = utils::ToLower(ext.substr(1));
  // Taken before the first request, so a file whose size cannot be read changes nothing in the
  // catalog.
  auto size = file->Size();
  if (!size) return std::unexpected(errors::Wrap(size.error()));
  // The search for the name works on this one reading; an item added to the catalog afterwards is
  // not noticed.
  auto catalog = Get(client, catalog_id, org_id);
  if (!catalog) return std::unexpected(catalog.error());
  auto log = logging::WithFields({{"name", name}, {"catalog", catalog->Name}});

  // A policy of 2, say, matches neither branch: the existing item stays and the upload goes on.
  if (const EntityReference* existing = SameName(*catalog, name)) {
    // The catalog lists only references, so the full item is fetched for the caller; nothing is
    // uploaded.
    if (policy == kKeepExisting) return GetCatalogItem(client, existing->Id, org_id);
    if (policy == kReplaceExisting) {
      log.Info("Deleting existing media from Pellory catalog");
      // From here on the old item is gone, and a failure further down does not bring it back.
      if (auto s = Remove(client, existing->Id, org_id, false); !s) return std::unexpected(s.error());
    }
  }
  log.Info("Uploading media to Pellory catalog");
  auto item = CreateMedia(client, catalog_id, org_id, name, image_type, static_cast<int64_t>(*size));
  if (!item) return std::unexpected(item.error());
  // The new item only refers to its media; the transfer needs the media itself, which is read
  // here.
  auto m = media::GetMedia(client, item->Entity.Id, org_id);
  if (!m) return std::unexpected(m.error());
  // The size is the one declared in CreateMedia, from a single reading of the file, so the two
  // cannot differ.
  if (auto s = media::UploadMediaFile(client, *m, *file, static_cast<int64_t>(*size), org_id); !s) {
    return std::unexpected(s.error());
  }
  return item;
}

errors::Result<CatalogItem> UploadQuelmTemplateFile(Client& client, std::string_view catalog_id,
                                                    std::string_view org_id, const std::string& name,
                                                    const std::string& description, ova::Appliance& package,
                                                    int policy) {
  auto catalog = Get(client, catalog_id, org_id);
  if (!catalog) return std::unexpected(catalog.error());
  auto log = logging::WithFields({{"name", name}, {"catalog", catalog->Name}});

  // existing points into *catalog, which stays alive and unchanged to the end of the function.
  if (const EntityReference* existing = SameName(*catalog, name)) {
    if (policy == kKeepExisting) {
      auto item = GetCatalogItem(client, existing->Id, org_id);
      if (!item) return std::unexpected(item.error());
      // Gives two answers in one: the outer result fails when following the import failed, and the
      // inner value is set when the import itself ended badly. The outer one has to be tested
      // first, before the inner value is read.
      auto ended = quelm::CheckTemplateImport(client, item->Entity.Id, org_id);
      // A read that failed says nothing about the template: keep it and report the failure.
      if (!ended) return std::unexpected(ended.error());
      // An unset inner value means that the import ended well, so the existing item is the answer
      // and nothing is uploaded.
      if (!*ended) return item;
      // Reached under kKeepExisting only after an import that ended badly; the upload then goes on
      // as if replacing.
      if (auto s = Remove(client, existing->Id, org_id, true); !s) return std::unexpected(s.error());
    } else if (policy == kReplaceExisting) {
      log.Info("Deleting existing Quelm Template from Pellory catalog");
      if (auto s = Remove(client, existing->Id, org_id, true); !s) return std::unexpected(s.error());
    }
  }
  log.Info("Uploading Quelm Template to Pellory catalog");
  // Comes after the removal, so a replaced item and its successor are not in the catalog together
  // under one name.
  auto item = CreateQuelmTemplate(client, catalog_id, org_id, name, description);
  if (!item) return std::unexpected(item.error());
  // A failure here leaves the new item behind. A later call with kKeepExisting that finds it by
  // name lets CheckTemplateImport decide whether it is kept.
  if (auto s = quelm::UploadTemplateFile(client, item->Entity.Id, org_id, package); !s) {
    return std::unexpected(s.error());
  }
  return item;
}

}  // namespace yub::addon::plr::catalog
