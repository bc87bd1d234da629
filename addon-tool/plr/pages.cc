#include "addon-tool/plr/pages.h"

namespace yub::addon::plr {

void QueryApiResult::Describe(utils::RecordBuilder<QueryApiResult>& r) {
  r.Field("Page", &QueryApiResult::Page);
  r.Field("PageSize", &QueryApiResult::PageSize);
  r.Field("Total", &QueryApiResult::Total);
  r.Field("Reference", &QueryApiResult::Reference);
}

namespace detail {

std::vector<Query> PageQueries(const std::vector<Query>& queries, int64_t page) {
  std::vector<Query> out = queries;
  out.push_back({"pageSize", std::to_string(kPageSize)});
  out.push_back({"page", std::to_string(page)});
  return out;
}

}  // namespace detail

errors::Result<QueryApiResult> QueryApiPage(Client& client, const std::string& org_id,
                                            const std::string& query_type, int64_t page,
                                            const std::vector<Query>& queries) {
  std::vector<Query> own = queries;
  own.push_back({"type", query_type});
  own.push_back({"format", "references"});
  QueryApiResult result;
  GetRequestParams params{.OrganizationId = org_id,
                          .Url = "/api/query",
                          .Accept = client.HeaderJSONPlusAccept(),
                          .Queries = detail::PageQueries(own, page),
                          .ExpectedStatusCodes = {200}};
  if (auto s = client.GetEntity(params, &result); !s) return std::unexpected(s.error());
  return result;
}

void queryApiPageAsync(Client& client, const std::string& org_id, const std::string& query_type,
                       int64_t page,
                       const std::shared_ptr<detail::PageQueue<queryApiResultAsync>>& queue,
                       const std::vector<Query>& queries) {
  auto r = QueryApiPage(client, org_id, query_type, page, queries);
  if (r) {
    queue->Put({.Result = std::move(*r)});
  } else {
    queue->Put({.Error = r.error()});
  }
}

AllReferencesResult QueryApiAllPages(Client& client, const std::string& org_id,
                                     const std::string& query_type,
                                     const std::vector<Query>& queries) {
  auto first = QueryApiPage(client, org_id, query_type, 1, queries);
  if (!first) return {{}, first.error()};
  std::vector<EntityReference> refs = std::move(first->Reference);
  // Pellory always answers with the page size asked for; a page size of 0 leaves nothing to
  // count further pages by, so page 1 is all there is.
  if (first->PageSize <= 0) return {std::move(refs), errors::Error()};
  const int64_t pages = (first->Total + first->PageSize - 1) / first->PageSize;
  if (pages <= 1) return {std::move(refs), errors::Error()};

  auto queue = std::make_shared<detail::PageQueue<queryApiResultAsync>>();
  for (int64_t page = 2; page <= pages; ++page) {
    detail::StartPageTask(
        [client = client.shared_from_this(), org_id, query_type, page, queue, queries] {
          queryApiPageAsync(*client, org_id, query_type, page, queue, queries);
        },
        [queue](errors::Error err) { queue->Put({.Error = std::move(err)}); });
  }
  for (int64_t i = 2; i <= pages; ++i) {
    queryApiResultAsync item = queue->Take();
    if (item.Error) return {std::move(refs), std::move(item.Error)};
    for (auto& r : item.Result.Reference) refs.push_back(std::move(r));
  }
  return {std::move(refs), errors::Error()};
}

}  // namespace yub::addon::plr
