// The thread-safe indexed store behind every informer: objects by key, and for each named index
// a map from index value to the keys of the objects that have it. Readers share the lock; the
// writer (an informer's drain) takes it alone. Index values are computed before anything
// changes, so a failing index function leaves the store as it was.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "operator/kube/cache.h"

namespace yub::op::kube {

namespace {

using ObjPtr = std::shared_ptr<const Object>;
using IndexValues = std::vector<std::pair<std::string, std::vector<std::string>>>;


class ThreadSafeIndexer : public Indexer {
 public:
  ThreadSafeIndexer(KeyFunc key, Indexers indexers) : key_(std::move(key)) {
    for (auto& [name, fn] : indexers) {
      indices_[name];
      indexers_.emplace(name, std::move(fn));
    }
  }

  Status Add(ObjPtr obj) override {
    if (auto r = Put(std::move(obj)); !r) return base::Fail(r.error());
    return {};
  }
  Status Update(ObjPtr obj) override { return Add(std::move(obj)); }
  Result<ObjPtr> Upsert(ObjPtr obj) override { return Put(std::move(obj)); }
  Result<ObjPtr> UpsertByKey(const std::string& key, ObjPtr obj) override {
    if (!obj) return base::Fail(base::Error::New("object has no meta: no object"));
    return PutKeyed(key, std::move(obj));
  }

  Status Delete(const Object& obj) override {
    auto key = Key(obj);
    if (!key) return base::Fail(key.error());
    return DeleteByKey(*key, obj);
  }
  Status DeleteByKey(const std::string& key, const Object&) override {
    std::unique_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return {};
    auto old = Compute(*it->second);
    if (old) RemoveIndexed(it->first, *old);
    items_.erase(it);
    return {};
  }

  std::vector<ObjPtr> List() const override {
    std::shared_lock lk(mu_);
    std::vector<ObjPtr> out;
    out.reserve(items_.size());
    for (const auto& [k, o] : items_) out.push_back(o);
    return out;
  }

  std::vector<std::string> ListKeys() const override {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, o] : items_) out.push_back(k);
    return out;
  }

  Result<ObjPtr> GetByKey(const std::string& key) const override {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return ObjPtr{};
    return it->second;
  }

  Result<std::vector<ObjPtr>> ByIndex(const std::string& index, const std::string& value) const override {
    std::shared_lock lk(mu_);
    auto idx = indices_.find(index);
    if (idx == indices_.end()) return base::Fail(base::Errorf("Index with name {} does not exist", index));
    std::vector<ObjPtr> out;
    auto keys = idx->second.find(value);
    if (keys == idx->second.end()) return out;
    out.reserve(keys->second.size());
    for (const auto& k : keys->second) {
      if (auto it = items_.find(k); it != items_.end()) out.push_back(it->second);
    }
    return out;
  }

  Status AddIndexers(const Indexers& indexers) override {
    std::unique_lock lk(mu_);
    if (!items_.empty()) return base::Fail(base::Error::New("cannot add indexers to running index"));
    std::vector<std::string> clash;
    for (const auto& [name, fn] : indexers) {
      if (indexers_.contains(name)) clash.push_back(name);
    }
    if (!clash.empty()) return base::Fail(base::Errorf("indexer conflict: [{}]", fmt::join(clash, " ")));
    for (const auto& [name, fn] : indexers) {
      indexers_.emplace(name, fn);
      indices_[name];
    }
    return {};
  }

 private:
  Result<std::string> Key(const Object& obj) const {
    auto k = key_(obj);
    if (!k) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("couldn't create key for object {}: {}", Subject(obj), k.error().Text()), k.error()));
    }
    return k;
  }

  // Every index's values for obj (under the lock: indexers may change before the first object).
  Result<IndexValues> Compute(const Object& obj) const {
    IndexValues out;
    out.reserve(indexers_.size());
    for (const auto& [name, fn] : indexers_) {
      auto v = fn(obj);
      if (!v) return base::Fail(v.error());
      out.emplace_back(name, std::move(*v));
    }
    return out;
  }

  void RemoveIndexed(std::string_view key, const IndexValues& values) {
    for (const auto& [name, vals] : values) {
      auto& index = indices_[name];
      for (const auto& v : vals) {
        auto it = index.find(v);
        if (it == index.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) index.erase(it);
      }
    }
  }

  void AddIndexed(std::string_view key, const IndexValues& values) {
    for (const auto& [name, vals] : values) {
      auto& index = indices_[name];
      for (const auto& v : vals) index[v].insert(key);
    }
  }

  // The object replaced, or null.
  Result<ObjPtr> Put(ObjPtr obj) {
    if (!obj) return base::Fail(base::Error::New("object has no meta: no object"));
    auto key = Key(*obj);
    if (!key) return base::Fail(key.error());
    return PutKeyed(*key, std::move(obj));
  }
  Result<ObjPtr> PutKeyed(const std::string& key, ObjPtr obj) {
    std::unique_lock lk(mu_);
    // One walk of the tree: the place found is also where a new key goes.
    auto it = items_.lower_bound(key);
    bool present = it != items_.end() && it->first == key;
    if (indexers_.empty()) {
      if (!present) {
        items_.emplace_hint(it, key, std::move(obj));
        return ObjPtr{};
      }
      return std::exchange(it->second, std::move(obj));
    }
    auto fresh = Compute(*obj);
    if (!fresh) return base::Fail(fresh.error());
    if (!present) {
      it = items_.emplace_hint(it, key, std::move(obj));
      AddIndexed(it->first, *fresh);
      return ObjPtr{};
    }
    auto old = Compute(*it->second);
    ObjPtr replaced = std::exchange(it->second, std::move(obj));
    // Most updates leave the index values as they were.
    if (old && *old == *fresh) return replaced;
    if (old) RemoveIndexed(it->first, *old);
    AddIndexed(it->first, *fresh);
    return replaced;
  }

  KeyFunc key_;
  mutable std::shared_mutex mu_;
  // Ordered maps: no rehashing as the store grows, and neighbouring keys (one namespace) stay
  // near each other.
  std::map<std::string, ObjPtr, std::less<>> items_;
  std::map<std::string, IndexFunc> indexers_;
  // Index value to the keys that have it; the keys are views of the item map's own keys, which
  // stay put while their items exist (entries leave the indices before their items go).
  std::unordered_map<std::string, std::map<std::string, std::set<std::string_view>, std::less<>>> indices_;
};

}  // namespace

std::unique_ptr<Indexer> NewIndexer(KeyFunc key, Indexers indexers) {
  return std::make_unique<ThreadSafeIndexer>(std::move(key), std::move(indexers));
}

}  // namespace yub::op::kube
