// Paged reads of Pellory collections, 100 records a page, for both of Pellory's interfaces: the
// newer API's page documents (GetPage, GetAllPages, over any record type of the values) and the
// older API's query service under "/api/query" (QueryApiPage, QueryApiAllPages).
//
// A whole-collection read fetches page 1, then every other page at once, one task per page. The
// tasks deliver into a queue with room for every page, which they share with the caller, so none
// ever blocks and none can outlive it. The first failed page ends the read with its error and the
// values gathered so far; pages still in flight finish and their results are dropped.
//
//   auto [all, err] = plr::GetAllPages<plr::EntityReference>(client, org, path, {{"filter", f}});
//
// Holds templates over the value type: include it from .cc files (it brings nlohmann/json).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/reference.h"
#include "addon-tool/plr/request.h"
#include "addon-tool/utils/json_mapping.h"

namespace yub::addon::plr {

inline constexpr int kPageSize = 100;

// A page document of the newer API. Keys match the field names without regard to case.
template <class T>
struct QueryResult {
  int64_t ResultTotal = 0;
  int64_t PageCount = 0;
  int64_t Page = 0;
  int64_t PageSize = 0;
  nlohmann::json Associations;  // passed through
  std::vector<T> Values;

  static void Describe(utils::RecordBuilder<QueryResult>& r) {
    r.Field("ResultTotal", &QueryResult::ResultTotal);
    r.Field("PageCount", &QueryResult::PageCount);
    r.Field("Page", &QueryResult::Page);
    r.Field("PageSize", &QueryResult::PageSize);
    r.Field("Associations", &QueryResult::Associations);
    r.Field("Values", &QueryResult::Values);
  }
};

// A page of the older query service in the "references" format.
struct QueryApiResult {
  int64_t Page = 0;
  int64_t PageSize = 0;
  int64_t Total = 0;
  std::vector<EntityReference> Reference;

  static void Describe(utils::RecordBuilder<QueryApiResult>& r);
};

// A whole-collection read: the result and, when a page failed, its error (the result then holds
// what was gathered before it).
template <class T>
using AllPagesResult = std::pair<QueryResult<T>, errors::Error>;
using AllReferencesResult = std::pair<std::vector<EntityReference>, errors::Error>;

namespace detail {

// One result per page; Put never waits, Take waits for the next arrival.
template <class Item>
class PageQueue {
 public:
  void Put(Item item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_one();
  }
  Item Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
};

// The caller's queries followed by "pageSize" and "page".
std::vector<Query> PageQueries(const std::vector<Query>& queries, int64_t page);

// Starts fn on a task of its own; a fault inside it, or a task that cannot be started, is handed
// to on_fault instead of escaping, so that every page still delivers one result.
template <class Fn, class OnFault>
void StartPageTask(Fn fn, OnFault on_fault) {
  try {
    std::thread([fn, on_fault]() mutable {
      try {
        fn();
      } catch (...) {
        on_fault(errors::Wrap(std::current_exception()));
      }
    }).detach();
  } catch (...) {
    on_fault(errors::Wrap(std::current_exception(), "cannot start a page read"));
  }
}

}  // namespace detail

template <class T>
struct queryResultAsync {
  QueryResult<T> Result;
  errors::Error Error;
};

struct queryApiResultAsync {
  QueryApiResult Result;
  errors::Error Error;
};

// One page of a newer-API collection, scoped to the organization when its id is not empty.
template <class T>
errors::Result<QueryResult<T>> GetPage(Client& client, const std::string& org_id,
                                       const std::string& url, int64_t page,
                                       const std::vector<Query>& queries) {
  QueryResult<T> result;
  GetRequestParams params{.OrganizationId = org_id,
                          .Url = url,
                          .Accept = client.HeaderJSONAccept(),
                          .Queries = detail::PageQueries(queries, page),
                          .ExpectedStatusCodes = {200}};
  if (auto s = client.GetEntity(params, &result); !s) return std::unexpected(s.error());
  return result;
}

template <class T>
void getPageAsync(Client& client, const std::string& org_id, const std::string& url, int64_t page,
                  const std::shared_ptr<detail::PageQueue<queryResultAsync<T>>>& queue,
                  const std::vector<Query>& queries) {
  auto r = GetPage<T>(client, org_id, url, page, queries);
  if (r) {
    queue->Put({.Result = std::move(*r)});
  } else {
    queue->Put({.Error = r.error()});
  }
}

// Every value of the collection: page 1's values first, then those of the other pages in the
// order in which the pages arrived.
template <class T>
AllPagesResult<T> GetAllPages(Client& client, const std::string& org_id, const std::string& url,
                              const std::vector<Query>& queries) {
  auto first = GetPage<T>(client, org_id, url, 1, queries);
  if (!first) return {QueryResult<T>{}, first.error()};
  QueryResult<T> result = std::move(*first);
  if (result.PageCount <= 1) return {std::move(result), errors::Error()};

  using Item = queryResultAsync<T>;
  auto queue = std::make_shared<detail::PageQueue<Item>>();
  for (int64_t page = 2; page <= result.PageCount; ++page) {
    detail::StartPageTask(
        [client = client.shared_from_this(), org_id, url, page, queue, queries] {
          getPageAsync<T>(*client, org_id, url, page, queue, queries);
        },
        [queue](errors::Error err) { queue->Put({.Error = std::move(err)}); });
  }
  for (int64_t i = 2; i <= result.PageCount; ++i) {
    Item item = queue->Take();
    if (item.Error) return {std::move(result), std::move(item.Error)};
    for (auto& v : item.Result.Values) result.Values.push_back(std::move(v));
  }
  return {std::move(result), errors::Error()};
}

// One page of the older query service for a query type ("catalogItem", "adminOrgVdc", ...).
errors::Result<QueryApiResult> QueryApiPage(Client& client, const std::string& org_id,
                                            const std::string& query_type, int64_t page,
                                            const std::vector<Query>& queries);

void queryApiPageAsync(Client& client, const std::string& org_id, const std::string& query_type,
                       int64_t page, const std::shared_ptr<detail::PageQueue<queryApiResultAsync>>& queue,
                       const std::vector<Query>& queries);

// Every reference of the query type. A page that reports a page size of 0 ends the read there.
AllReferencesResult QueryApiAllPages(Client& client, const std::string& org_id,
                                     const std::string& query_type,
                                     const std::vector<Query>& queries);

}  // namespace yub::addon::plr
