/*
 * Holds the parts of the paged reads that need no template: the paging queries, the page limit and
 * the older query service. QueryApiAllPages reads page 1 itself, works out the page count from its
 * totals and leaves the other pages to a PagePool, whose items come from queryApiPageAsync.
 * References are appended in arrival order, and an error is returned together with those gathered
 * before it.
 */
#include "addon-tool/plr/pages.h"

#include <iterator>

namespace yub::addon::plr {

void QueryApiResult::Describe(utils::RecordBuilder<QueryApiResult>& r) {
  r.Field("Page", &QueryApiResult::Page);
  r.Field("PageSize", &QueryApiResult::PageSize);
  r.Field("Total", &QueryApiResult::Total);
  r.Field("Reference", &QueryApiResult::Reference);
}

namespace detail {

// Works on a copy, so one list of queries can serve every page of a read.
std::vector<Query> PageQueries(const std::vector<Query>& queries, int64_t page) {
  std::vector<Query> out = queries;
  out.push_back({"pageSize", std::to_string(kPageSize)});
  out.push_back({"page", std::to_string(page)});
  return out;
}

errors::Error CheckPageCount(const std::string& what, int64_t pages) {
  // A count of exactly 1000 passes and 1001 is refused. A default Error means no error and tests
  // as false.
  if (pages <= kMaxPages) return errors::Error();
  return errors::Newf("collection {} reports {} pages, more than the {} one read may take", what, pages, kMaxPages);
}

}  // namespace detail

errors::Result<QueryApiResult> QueryApiPage(Client& client, const std::string& org_id,
                                            const std::string& query_type, int64_t page,
                                            const std::vector<Query>& queries) {
  std::vector<Query> own = queries;
  own.push_back({"type", query_type});
  // Asks for the format whose records QueryApiResult can hold.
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

// Puts a failure into the item's Error field, which is where PagePool looks for it.
queryApiResultAsync queryApiPageAsync(Client& client, const std::string& org_id, const std::string& query_type,
                                      int64_t page, const std::vector<Query>& queries) {
  auto r = QueryApiPage(client, org_id, query_type, page, queries);
  if (!r) return {.Error = r.error()};
  return {.Result = std::move(*r)};
}

AllReferencesResult QueryApiAllPages(Client& client, const std::string& org_id,
                                     const std::string& query_type,
                                     const std::vector<Query>& queries) {
  auto first = QueryApiPage(client, org_id, query_type, 1, queries);
  if (!first) return {{}, first.error()};
  std::vector<EntityReference> refs = std::move(first->Reference);
  // Pellory always answers with the page size asked for; a page size of 0 leaves nothing to
  // count further pages by, so page 1 is all there is.
  const int64_t page_size = first->PageSize;
  if (page_size <= 0) return {std::move(refs), errors::Error()};
  // Rounds up: a total of 250 at 100 a page gives 2 + 1 = 3 pages, and 200 gives 2.
  const int64_t pages = first->Total / page_size + (first->Total % page_size != 0 ? 1 : 0);
  if (pages <= 1) return {std::move(refs), errors::Error()};
  if (auto err = detail::CheckPageCount("of " + query_type, pages)) return {std::move(refs), std::move(err)};
  // A short first page ends the collection even when the total promises more, for example 60
  // references with a total of 250.
  if (static_cast<int64_t>(refs.size()) < page_size) return {std::move(refs), errors::Error()};

  auto pool = std::make_shared<detail::PagePool<queryApiResultAsync>>(pages);
  // Everything is captured by value and the client is held by a shared pointer, because after a
  // failure this function may return while pool tasks are still reading.
  auto fetch = [client = client.shared_from_this(), org_id, query_type, queries](int64_t page) {
    return queryApiPageAsync(*client, org_id, query_type, page, queries);
  };
  // A failed item also has no references, but the pool checks its error before it asks this.
  auto ends = [page_size](const queryApiResultAsync& item) {
    return static_cast<int64_t>(item.Result.Reference.size()) < page_size;
  };
  if (auto err = pool->Start(fetch, ends)) {
    return {std::move(refs), std::move(err)};
  }
  auto items = pool->Results();
  std::size_t more = 0;
  for (const auto& item : items) more += item.Result.Reference.size();
  refs.reserve(refs.size() + more);
  // A failed item is the last in the list, so the references of the pages that arrived before it
  // are already appended when its error is returned.
  for (auto& item : items) {
    if (item.Error) {
      pool->Stop();
      return {std::move(refs), std::move(item.Error)};
    }
    std::move(item.Result.Reference.begin(), item.Result.Reference.end(), std::back_inserter(refs));
  }
  return {std::move(refs), errors::Error()};
}

}  // namespace yub::addon::plr
