// The calls that the resource families make on Pellory's newer-interface collections, each one
// request or one paged read in the organization's scope when its id is not empty: the first
// record a filter finds, every record of all pages, a record read, created or changed in place,
// a list of references replaced, and a call whose answer is not read. Every call sends the
// client's JSON Accept; a record or list body goes as "application/json".
//
// Holds templates over the record type: include it from .cc files (it brings nlohmann/json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/pages.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/plr/request.h"

namespace yub::addon::plr {

// No error, or the request's (an unexpected status included).
inline errors::Status StatusOf(const ResponseResult& r) {
  if (r.error) return std::unexpected(r.error);
  return {};
}

// The first element of "values" of one read (first page only) with the filter "key==value"
// (checked by Filter); none when the list is empty. An answer that does not decode fails with
// the decoder's error and a call stack.
template <class T>
errors::Result<std::optional<T>> FindFirst(Client& client, const std::string& org_id,
                                           const std::string& url, std::string_view key,
                                           std::string_view value) {
  auto filter = Filter(key, value);
  if (!filter) return std::unexpected(filter.error());
  QueryResult<T> page;
  auto s = client.GetEntity(GetRequestParams{.OrganizationId = org_id,
                                             .Url = url,
                                             .Accept = client.HeaderJSONAccept(),
                                             .Queries = {{"filter", *filter}},
                                             .ExpectedStatusCodes = {200}},
                            &page);
  if (!s) return std::unexpected(s.error());
  if (page.Values.empty()) return std::optional<T>();
  return std::optional<T>(std::move(page.Values.front()));
}

// Every value of all pages, or the first failed page's error.
template <class T>
errors::Result<std::vector<T>> AllValues(Client& client, const std::string& org_id,
                                         const std::string& url, const std::vector<Query>& queries = {}) {
  auto [all, err] = GetAllPages<T>(client, org_id, url, queries);
  if (err) return std::unexpected(err);
  return std::move(all.Values);
}

// GET answered 200, decoded (a decoding failure carries a call stack).
template <class T>
errors::Result<T> GetRecord(Client& client, const std::string& org_id, const std::string& url) {
  T record;
  auto s = client.GetEntity(GetRequestParams{.OrganizationId = org_id,
                                             .Url = url,
                                             .Accept = client.HeaderJSONAccept(),
                                             .ExpectedStatusCodes = {200}},
                            &record);
  if (!s) return std::unexpected(s.error());
  return record;
}

// POST of the record answered 201; the answer is decoded into the same record.
template <class T>
errors::Status CreateRecord(Client& client, const std::string& org_id, const std::string& url, T& record) {
  return client.PostEntity(PostRequestParams{.OrganizationId = org_id,
                                             .Url = url,
                                             .Accept = client.HeaderJSONAccept(),
                                             .ContentType = Client::HeaderJSONContentType(),
                                             .Body = record,
                                             .ExpectedStatusCodes = {201}},
                           &record);
}

// PUT of the record answered with one of the accepted statuses; the answer is decoded into the
// same record.
template <class T>
errors::Status UpdateRecord(Client& client, const std::string& org_id, const std::string& url, T& record,
                            std::vector<int> accepted) {
  return client.PutEntity(PutRequestParams{.OrganizationId = org_id,
                                           .Url = url,
                                           .Accept = client.HeaderJSONAccept(),
                                           .ContentType = Client::HeaderJSONContentType(),
                                           .Body = record,
                                           .ExpectedStatusCodes = std::move(accepted)},
                          &record);
}

// PUT of {"values": references} answered 200; the answer is not read.
inline errors::Status PutReferences(Client& client, const std::string& org_id, const std::string& url,
                                    const std::vector<EntityReference>& references) {
  return StatusOf(client.Put(PutRequestParams{.OrganizationId = org_id,
                                              .Url = url,
                                              .Accept = client.HeaderJSONAccept(),
                                              .ContentType = Client::HeaderJSONContentType(),
                                              .Body = EntityReferenceList{.Values = references},
                                              .ExpectedStatusCodes = {200}}));
}

// POST without a body answered 200; the answer is not read.
inline errors::Status PostAction(Client& client, const std::string& org_id, const std::string& url) {
  return StatusOf(client.Post(PostRequestParams{.OrganizationId = org_id,
                                                .Url = url,
                                                .Accept = client.HeaderJSONAccept(),
                                                .ExpectedStatusCodes = {200}}));
}

// Every reference of all pages of the list, sorted by name.
inline errors::Result<std::vector<EntityReference>> ReferencesByName(Client& client, const std::string& org_id,
                                                                     const std::string& url) {
  return AllValues<EntityReference>(client, org_id, url, {{"sortAsc", "name"}});
}

}  // namespace yub::addon::plr
