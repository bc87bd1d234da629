/*
 * Reads and writes the certificate collection of the REST service. A lookup gathers the pages of
 * the collection first and then compares certificate texts in memory; a write sends one JSON body
 * and hands back only the error, if there is one. Line feeds at the ends of a certificate are cut
 * both when an entry is created and when one is looked up, so callers may pass the text with or
 * without them. The consumer calls share one path built from the entry id.
 */
#include "addon-tool/plr/ssl/certificatelibrary/certificatelibrary.h"

#include <nlohmann/json.hpp>

#include "addon-tool/plr/pages.h"

namespace yub::addon::plr::ssl::certificatelibrary {

// The three omitempty keys vanish while their fields are empty, so an entry made by
// CreateLibraryCertificate goes out with only "id" (as ""), "alias" and "certificate".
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

// Narrows the view without copying, so the result lives only as long as the caller's text.
// "\nA\n\n" becomes "A", and a text of line feeds alone becomes empty. A '\r' stops the cut.
std::string_view TrimLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Every value of the collection, with no query of our own and no organization scope.
template <class T>
errors::Result<std::vector<T>> AllPages(Client& client, const std::string& path) {
  auto [all, err] = GetAllPages<T>(client, "", path, {});
  if (err) return std::unexpected(err);
  // The explicit move is needed: a member of a local is not moved by a plain return, and the whole
  // list would be copied.
  return std::move(all.Values);
}

// Keeps the error and drops the response, so callers cannot learn which task a 202 started.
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
  // The loop variable is a mutable reference so that the match can be moved out of the local list.
  // With duplicates the earliest entry wins.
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
  // The list travels inside an object under "values", unlike the bare consumer of the POST. An
  // empty list is sent as an empty array and so removes all consumers.
  return Sent(client.Put(PutRequestParams{.Url = ConsumersPath(id),
                                          .Accept = client.HeaderJSONAccept(),
                                          .ContentType = Client::HeaderJSONContentType(),
                                          .Body = EntityReferenceList{.Values = consumers},
                                          .ExpectedStatusCodes = {200, 201, 202}}));
}

}  // namespace yub::addon::plr::ssl::certificatelibrary
