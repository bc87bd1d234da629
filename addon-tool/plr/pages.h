// Paged reads of Pellory collections, 100 records a page, for both of Pellory's interfaces: the
// newer API's page documents (GetPage, GetAllPages, over any record type of the values) and the
// older API's query service under "/api/query" (QueryApiPage, QueryApiAllPages).
//
// A whole-collection read fetches page 1, then the other pages through a small pool of tasks
// (kPageReaders at most), handed out in page order; a collection of fewer than kParallelPages
// pages is read one page after another by the caller, because each further task needs a
// connection of its own, and a new connection costs more than such a read saves. The page count comes from the server, so it
// is checked first: a collection of more than kMaxPages pages is refused without reading further,
// and a later page that comes back short or empty ends the collection there (no page after it is
// asked for). The first failed page ends the read with its error and the values gathered so far;
// the pages still in flight finish and their results are dropped; no new page starts.
//
//   auto [all, err] = plr::GetAllPages<plr::EntityReference>(client, org, path, {{"filter", f}});
//
// Holds templates over the value type: include it from .cc files (it brings nlohmann/json).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// Page reads in flight at once within one whole-collection read.
inline constexpr int kPageReaders = 4;
// The most pages one whole-collection read takes (100,000 records).
inline constexpr int64_t kMaxPages = 1000;
// The fewest pages that are read by the pool's tasks. A new connection (its TLS handshake) takes
// about as long as a couple of dozen page reads over a kept one: below this, the tasks would
// spend more waiting for their connections than they save.
inline constexpr int64_t kParallelPages = 25;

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

// The caller's queries followed by "pageSize" and "page".
std::vector<Query> PageQueries(const std::vector<Query>& queries, int64_t page);

// "collection %s reports %d pages, more than the %d one read may take", or no error.
errors::Error CheckPageCount(const std::string& what, int64_t pages);

// Pages 2 to last read by at most kPageReaders tasks, which take the page numbers in order, or,
// for fewer than kParallelPages pages, by the caller itself, one page after another. The caller
// takes the results together (Results), in arrival order, once every page is in or one failed;
// it is not woken page by page, which would cost a thread switch per page beside the tasks.
// The first failed page stops the hand-out at once. The tasks hold the pool, so that the caller
// may leave while some still finish their page; those results are dropped with the pool.
template <class Item>
class PagePool : public std::enable_shared_from_this<PagePool<Item>> {
 public:
  explicit PagePool(int64_t last) : next_(2), last_(last) {}

  // Starts the tasks; fetch(page) reads one page into an Item, and a page for which ends(item)
  // holds (short or empty) is the last to be handed out. An error when not even one task could
  // be started.
  template <class Fetch, class Ends>
  errors::Error Start(Fetch fetch, Ends ends) {
    if (last_ < kParallelPages) {
      std::lock_guard lock(mu_);
      one_by_one_ = [fetch, ends](int64_t page) mutable {
        Item item = FetchOne(fetch, page);
        const bool last = !item.Error && ends(item);
        return std::make_pair(std::move(item), last);
      };
      return errors::Error();
    }
    const int64_t wanted = std::min<int64_t>(kPageReaders, last_ - 1);
    errors::Error failed;
    for (int64_t i = 0; i < wanted; ++i) {
      {
        std::lock_guard lock(mu_);
        ++readers_;
      }
      try {
        std::thread([self = this->shared_from_this(), fetch, ends]() mutable { self->Read(fetch, ends); }).detach();
      } catch (...) {
        failed = errors::Wrap(std::current_exception(), "cannot start a page read");
        std::lock_guard lock(mu_);
        --readers_;
        break;
      }
    }
    std::lock_guard lock(mu_);
    return readers_ == 0 ? failed : errors::Error();
  }

  // The results of the pages, in arrival order: all of them, or those that came before the first
  // failed page followed by that page's item.
  std::vector<Item> Results() {
    std::vector<Item> out;
    std::unique_lock lock(mu_);
    if (one_by_one_) {
      while (next_ <= last_) {
        const int64_t page = next_++;
        lock.unlock();
        auto [item, last] = one_by_one_(page);
        lock.lock();
        const bool failed = static_cast<bool>(item.Error);
        out.push_back(std::move(item));
        if (failed) break;
        if (last) last_ = std::min(last_, page);
      }
      return out;
    }
    cv_.wait(lock, [&] { return failed_ || readers_ == 0; });
    out.reserve(done_.size());
    for (auto& item : done_) {
      const bool failed = static_cast<bool>(item.Error);
      out.push_back(std::move(item));
      if (failed) break;
    }
    done_.clear();
    return out;
  }
  // No page after this one is started.
  void Limit(int64_t last) {
    std::lock_guard lock(mu_);
    last_ = std::min(last_, last);
  }
  void Stop() { Limit(0); }

 private:
  template <class Fetch, class Ends>
  void Read(Fetch& fetch, Ends& ends) {
    for (;;) {
      int64_t page;
      {
        std::lock_guard lock(mu_);
        if (next_ > last_) break;
        page = next_++;
      }
      Item item = FetchOne(fetch, page);
      // Decided here, before this task takes the next page: a short page is the last, and a
      // failed one ends the hand-out.
      const bool failed = static_cast<bool>(item.Error);
      const bool last = !failed && ends(item);
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        if (failed) {
          last_ = 0;
          wake = !failed_;
          failed_ = true;
        } else if (last) {
          last_ = std::min(last_, page);
        }
        done_.push_back(std::move(item));
      }
      // Outside the lock: the woken caller does not wait for it at once. (This task holds the
      // pool, so the condition outlives the call.)
      if (wake) cv_.notify_all();
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      wake = --readers_ == 0;
    }
    if (wake) cv_.notify_all();
  }

  template <class Fetch>
  static Item FetchOne(Fetch& fetch, int64_t page) {
    try {
      return fetch(page);
    } catch (...) {
      Item item{};
      item.Error = errors::Wrap(std::current_exception());
      return item;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Set when the caller reads the pages itself: reads one, and tells whether it is the last.
  std::function<std::pair<Item, bool>(int64_t)> one_by_one_;
  int64_t next_, last_;
  int readers_ = 0;
  bool failed_ = false;  // a page failed: the caller takes the results at once
  std::vector<Item> done_;
};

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

// One page as the item of a whole-collection read.
template <class T>
queryResultAsync<T> getPageAsync(Client& client, const std::string& org_id, const std::string& url,
                                 int64_t page, const std::vector<Query>& queries) {
  auto r = GetPage<T>(client, org_id, url, page, queries);
  if (!r) return {.Error = r.error()};
  return {.Result = std::move(*r)};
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
  if (auto err = detail::CheckPageCount(url, result.PageCount)) return {std::move(result), std::move(err)};
  // A page shorter than the page size ends the collection, whatever the count says.
  const int64_t page_size = result.PageSize > 0 ? result.PageSize : kPageSize;
  if (static_cast<int64_t>(result.Values.size()) < page_size) return {std::move(result), errors::Error()};

  using Item = queryResultAsync<T>;
  auto pool = std::make_shared<detail::PagePool<Item>>(result.PageCount);
  auto fetch = [client = client.shared_from_this(), org_id, url, queries](int64_t page) {
    return getPageAsync<T>(*client, org_id, url, page, queries);
  };
  auto ends = [page_size](const Item& item) { return static_cast<int64_t>(item.Result.Values.size()) < page_size; };
  if (auto err = pool->Start(fetch, ends)) {
    return {std::move(result), std::move(err)};
  }
  auto items = pool->Results();
  std::size_t more = 0;
  for (const auto& item : items) more += item.Result.Values.size();
  result.Values.reserve(result.Values.size() + more);
  for (auto& item : items) {
    if (item.Error) {
      pool->Stop();
      return {std::move(result), std::move(item.Error)};
    }
    std::move(item.Result.Values.begin(), item.Result.Values.end(), std::back_inserter(result.Values));
  }
  return {std::move(result), errors::Error()};
}

// One page of the older query service for a query type ("catalogItem", "adminOrgVdc", ...).
errors::Result<QueryApiResult> QueryApiPage(Client& client, const std::string& org_id,
                                            const std::string& query_type, int64_t page,
                                            const std::vector<Query>& queries);

queryApiResultAsync queryApiPageAsync(Client& client, const std::string& org_id, const std::string& query_type,
                                      int64_t page, const std::vector<Query>& queries);

// Every reference of the query type. A page that reports a page size of 0 ends the read there;
// a total of more than kMaxPages pages is refused.
AllReferencesResult QueryApiAllPages(Client& client, const std::string& org_id,
                                     const std::string& query_type,
                                     const std::vector<Query>& queries);

}  // namespace yub::addon::plr
