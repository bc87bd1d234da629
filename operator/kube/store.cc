// The thread-safe indexed store behind every informer: objects by key, and for each named index
// a map from index value to the keys of the objects that have it. Readers share the lock; the
// writer (an informer's drain) takes it alone. Index values are computed before anything
// changes, so a failing index function leaves the store as it was, and kept with each object.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "operator/kube/cache.h"

namespace yub::op::kube {

namespace {

using ObjPtr = std::shared_ptr<const Object>;
// An object's values for each index, in the order of the indices.
using IndexValues = std::vector<std::vector<std::string>>;

class ThreadSafeIndexer : public Indexer {
 public:
  ThreadSafeIndexer(KeyFunc key, Indexers indexers) : key_(std::move(key)) {
    // Indexers is ordered by name: so are the indices.
    for (auto& [name, fn] : indexers) indices_.push_back(Index{name, std::move(fn), {}});
  }

  Status Add(ObjPtr obj) override {
    if (auto r = Put(std::move(obj)); !r) return base::Fail(r.error());
    return {};
  }
  Status Update(ObjPtr obj) override { return Add(std::move(obj)); }
  Result<ObjPtr> Upsert(ObjPtr obj) override { return Put(std::move(obj)); }
  Result<ObjPtr> UpsertByKey(std::string key, ObjPtr obj) override {
    if (!obj) return base::Fail(base::Error::New("object has no meta: no object"));
    return PutKeyed(std::move(key), std::move(obj));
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
    RemoveIndexed(it->first, it->second.values);
    items_.erase(it);
    return {};
  }

  std::vector<ObjPtr> List() const override {
    std::shared_lock lk(mu_);
    std::vector<ObjPtr> out;
    out.reserve(items_.size());
    for (const auto& [k, s] : items_) out.push_back(s.obj);
    return out;
  }

  std::vector<std::string> ListKeys() const override {
    std::shared_lock lk(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, s] : items_) out.push_back(k);
    return out;
  }

  Result<ObjPtr> GetByKey(const std::string& key) const override {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return ObjPtr{};
    return it->second.obj;
  }

  Result<std::vector<ObjPtr>> ByIndex(const std::string& index, const std::string& value) const override {
    std::shared_lock lk(mu_);
    auto idx = std::find_if(indices_.begin(), indices_.end(), [&](const Index& i) { return i.name == index; });
    if (idx == indices_.end()) return base::Fail(base::Errorf("Index with name {} does not exist", index));
    std::vector<ObjPtr> out;
    auto keys = idx->values.find(value);
    if (keys == idx->values.end()) return out;
    out.reserve(keys->second.size());
    for (const auto& k : keys->second) {
      if (auto it = items_.find(k); it != items_.end()) out.push_back(it->second.obj);
    }
    return out;
  }

  Status AddIndexers(const Indexers& indexers) override {
    std::unique_lock lk(mu_);
    if (!items_.empty()) return base::Fail(base::Error::New("cannot add indexers to running index"));
    std::vector<std::string> clash;
    for (const auto& [name, fn] : indexers) {
      if (FindIndex(name)) clash.push_back(name);
    }
    if (!clash.empty()) return base::Fail(base::Errorf("indexer conflict: [{}]", fmt::join(clash, " ")));
    for (const auto& [name, fn] : indexers) indices_.push_back(Index{name, fn, {}});
    std::sort(indices_.begin(), indices_.end(), [](const Index& a, const Index& b) { return a.name < b.name; });
    return {};
  }

 private:
  struct Index {
    std::string name;
    IndexFunc fn;
    // Index value to the keys that have it; the keys are views of the item map's own keys, which
    // stay put while their items exist (entries leave the indices before their items go).
    std::map<std::string, std::set<std::string_view>, std::less<>> values;
  };
  // An object with the index values it was filed under, so that replacing or removing it needs
  // no index function.
  struct Stored {
    ObjPtr obj;
    IndexValues values;
  };

  const Index* FindIndex(const std::string& name) const {
    for (const auto& i : indices_) {
      if (i.name == name) return &i;
    }
    return nullptr;
  }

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
    out.reserve(indices_.size());
    for (const auto& i : indices_) {
      auto v = i.fn(obj);
      if (!v) return base::Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  void RemoveIndexed(std::string_view key, const IndexValues& values) {
    for (std::size_t n = 0; n < values.size(); ++n) {
      auto& index = indices_[n].values;
      for (const auto& v : values[n]) {
        auto it = index.find(v);
        if (it == index.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) index.erase(it);
      }
    }
  }

  void AddIndexed(std::string_view key, const IndexValues& values) {
    for (std::size_t n = 0; n < values.size(); ++n) {
      auto& index = indices_[n].values;
      for (const auto& v : values[n]) {
        auto it = index.lower_bound(v);
        if (it == index.end() || it->first != v) it = index.emplace_hint(it, v, std::set<std::string_view>{});
        // Listings come in key order, at least within a namespace: a key past the last goes at
        // the end without a search.
        auto& keys = it->second;
        if (keys.empty() || *keys.rbegin() < key) keys.emplace_hint(keys.end(), key);
        else keys.insert(key);
      }
    }
  }

  // The object replaced, or null.
  Result<ObjPtr> Put(ObjPtr obj) {
    if (!obj) return base::Fail(base::Error::New("object has no meta: no object"));
    auto key = Key(*obj);
    if (!key) return base::Fail(key.error());
    return PutKeyed(std::move(*key), std::move(obj));
  }
  Result<ObjPtr> PutKeyed(std::string key, ObjPtr obj) {
    std::unique_lock lk(mu_);
    // One walk of the tree: the place found is also where a new key goes; a key past the last
    // (a listing in key order) needs none.
    auto it = !items_.empty() && items_.rbegin()->first < key ? items_.end() : items_.lower_bound(key);
    bool present = it != items_.end() && it->first == key;
    if (indices_.empty()) {
      if (!present) {
        items_.emplace_hint(it, std::move(key), Stored{std::move(obj), {}});
        return ObjPtr{};
      }
      return std::exchange(it->second.obj, std::move(obj));
    }
    auto fresh = Compute(*obj);
    if (!fresh) return base::Fail(fresh.error());
    if (!present) {
      it = items_.emplace_hint(it, std::move(key), Stored{std::move(obj), std::move(*fresh)});
      AddIndexed(it->first, it->second.values);
      return ObjPtr{};
    }
    ObjPtr replaced = std::exchange(it->second.obj, std::move(obj));
    // Most updates leave the index values as they were.
    if (it->second.values != *fresh) {
      RemoveIndexed(it->first, it->second.values);
      it->second.values = std::move(*fresh);
      AddIndexed(it->first, it->second.values);
    }
    return replaced;
  }

  KeyFunc key_;
  mutable std::shared_mutex mu_;
  // Ordered maps: no rehashing as the store grows, and neighbouring keys (one namespace) stay
  // near each other.
  std::map<std::string, Stored, std::less<>> items_;
  std::vector<Index> indices_;  // ordered by name
};

}  // namespace

std::unique_ptr<Indexer> NewIndexer(KeyFunc key, Indexers indexers) {
  return std::make_unique<ThreadSafeIndexer>(std::move(key), std::move(indexers));
}

}  // namespace yub::op::kube
