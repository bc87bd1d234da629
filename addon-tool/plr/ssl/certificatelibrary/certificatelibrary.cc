#include "addon-tool/plr/ssl/certificatelibrary/certificatelibrary.h"

#include <nlohmann/json.hpp>

namespace yub::addon::plr::ssl::certificatelibrary {

void LibraryCertificate::Describe(utils::RecordBuilder<LibraryCertificate>& r) {
  r.Field("Id", &LibraryCertificate::Id, R"(json:"id")");
  r.Field("Alias", &LibraryCertificate::Alias, R"(json:"alias")");
  r.Field("Certificate", &LibraryCertificate::Certificate, R"(json:"certificate")");
  r.Field("PrivateKey", &LibraryCertificate::PrivateKey, R"(json:"privateKey,omitempty")");
  r.Field("PrivateKeyPassphrase", &LibraryCertificate::PrivateKeyPassphrase,
          R"(json:"privateKeyPassphrase,omitempty")");
  r.Field("Description", &LibraryCertificate::Description, R"(json:"description,omitempty")");
}

namespace {

constexpr std::string_view kLibrary = "/cloudapi/1.0.0/ssl/certificateLibrary";

std::string ConsumersPath(std::string_view id) {
  return std::string(kLibrary) + "/" + PathSegment(id) + "/consumers";
}

std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

template <class T>
struct PageDocument {
  std::int64_t ResultTotal = 0;
  std::int64_t PageCount = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::vector<T> Values;
  static void Describe(utils::RecordBuilder<PageDocument>& r) {
    r.Field("ResultTotal", &PageDocument::ResultTotal);
    r.Field("PageCount", &PageDocument::PageCount);
    r.Field("Page", &PageDocument::Page);
    r.Field("PageSize", &PageDocument::PageSize);
    r.Field("Values", &PageDocument::Values);
  }
};

// Every value of a collection, 100 a page. Reads the pages one after the other: a stand-in for
// the shared concurrent paged reads of the client until those exist.
template <class T>
errors::Result<std::vector<T>> AllPages(Client& client, const std::string& path) {
  std::vector<T> out;
  for (std::int64_t n = 1;; ++n) {
    PageDocument<T> page;
    GetRequestParams params{.Url = path,
                            .Accept = client.HeaderJSONAccept(),
                            .Queries = {{"pageSize", "100"}, {"page", std::to_string(n)}},
                            .ExpectedStatusCodes = {200}};
    if (auto ok = client.GetEntity(params, &page); !ok) return std::unexpected(ok.error());
    for (auto& v : page.Values) out.push_back(std::move(v));
    if (n >= page.PageCount) return out;
  }
}

errors::Status Sent(ResponseResult r) {
  if (r.error) return std::unexpected(r.error);
  return {};
}

}  // namespace

errors::Result<std::optional<LibraryCertificate>> FindLibraryCertificate(Client& client,
                                                                         std::string_view certificate) {
  auto all = AllPages<LibraryCertificate>(client, std::string(kLibrary));
  if (!all) return std::unexpected(all.error());
  std::string_view wanted = TrimLineFeeds(certificate);
  for (auto& entry : *all) {
    if (TrimLineFeeds(entry.Certificate) == wanted) return std::move(entry);
  }
  return std::nullopt;
}

errors::Status CreateLibraryCertificate(Client& client, std::string_view alias, std::string_view certificate) {
  LibraryCertificate entry{.Alias = std::string(alias), .Certificate = std::string(TrimLineFeeds(certificate))};
  return Sent(client.Post(PostRequestParams{.Url = std::string(kLibrary),
                                            .Accept = client.HeaderJSONAccept(),
                                            .ContentType = Client::HeaderJSONContentType(),
                                            .Body = entry,
                                            .ExpectedStatusCodes = {200, 201, 202}}));
}

errors::Result<std::vector<EntityReference>> GetLibraryCertificateConsumers(Client& client,
                                                                            std::string_view id) {
  return AllPages<EntityReference>(client, ConsumersPath(id));
}

errors::Status AddLibraryCertificateConsumer(Client& client, std::string_view id,
                                             const EntityReference& consumer) {
  return Sent(client.Post(PostRequestParams{.Url = ConsumersPath(id),
                                            .Accept = client.HeaderJSONAccept(),
                                            .ContentType = Client::HeaderJSONContentType(),
                                            .Body = consumer,
                                            .ExpectedStatusCodes = {200, 201, 202}}));
}

errors::Status UpdateLibraryCertificateConsumers(Client& client, std::string_view id,
                                                 const std::vector<EntityReference>& consumers) {
  return Sent(client.Put(PutRequestParams{.Url = ConsumersPath(id),
                                          .Accept = client.HeaderJSONAccept(),
                                          .ContentType = Client::HeaderJSONContentType(),
                                          .Body = EntityReferenceList{.Values = consumers},
                                          .ExpectedStatusCodes = {200, 201, 202}}));
}

errors::Result<bool> EntityExists(Client& client, std::string_view id) {
  auto r = client.Get(GetRequestParams{.Url = "/cloudapi/1.0.0/entities/" + PathSegment(id),
                                       .Accept = client.HeaderJSONAccept(),
                                       .ExpectedStatusCodes = {200}});
  if (r.ok()) return true;
  if (r.StatusCode() == 404) return false;
  return std::unexpected(r.error);
}

}  // namespace yub::addon::plr::ssl::certificatelibrary
