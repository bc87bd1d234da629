// Runs one piece of work per item on a fixed number of worker threads. Each worker writes only
// the result slot of the item it took; the caller reads the results after every item finished.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image-pusher/pkg/utils/error.h"

namespace yub::image_pusher::pkg::utils {

template <class T>
struct Result {
  T Input{};
  std::optional<utils::Error> Error;  // absent on success
};

template <class T>
struct ResultSummary {
  std::vector<Result<T>> Results;  // one per item, in item order

  // Every failure in item order as "work item with input (<item>) failed: <error>", joined by "; ".
  std::optional<utils::Error> Error() const {
    std::string text;
    for (const auto& r : Results) {
      if (!r.Error) continue;
      if (!text.empty()) text += "; ";
      text += "work item with input (" + r.Input + ") failed: " + r.Error->text;
    }
    if (text.empty()) return std::nullopt;
    return utils::Error(text);
  }
};

template <class T>
ResultSummary<T> Parallelize(int workers, const std::vector<T>& items,
                             const std::function<std::expected<void, Error>(const T&, std::size_t)>& work) {
  struct WorkItem {
    T input;
    std::size_t index;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WorkItem> queue;
  bool closed = false;

  ResultSummary<T> summary;
  summary.Results.resize(items.size());

  auto worker = [&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return;
      WorkItem entry = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto outcome = work(entry.input, entry.index);
      Result<T>& slot = summary.Results[entry.index];
      slot.Input = std::move(entry.input);
      if (!outcome) slot.Error = std::move(outcome.error());
    }
  };

  // Workers beyond the number of items would end without work: they are not started at all.
  // Fewer than one worker would leave items unrun and look like success, so one always runs.
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), items.size());
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < items.size(); ++i) queue.push_back({items[i], i});
    closed = true;
  }
  cv.notify_all();
  // Every item is finished once every worker has found the closed queue empty.
  for (auto& t : threads) t.join();
  return summary;
}

}  // namespace yub::image_pusher::pkg::utils
