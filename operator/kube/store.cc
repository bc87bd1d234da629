// The thread-safe indexed store behind every informer: objects by key, and for each named index
// a map from index value to the keys of the objects that have it. Readers share the lock; the
// writer (an informer's drain) takes it alone. Index values are computed before anything
// changes, so a failing index function leaves the store as it was; each object keeps the index
// entries it is filed under.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "operator/kube/cache.h"
#include "operator/kube/node_pool.h"

namespace yub::op::kube {

namespace {

using ObjPtr = std::shared_ptr<const Object>;
// An object's values for each index, in the order of the indices.
using IndexValues = std::vector<std::vector<std::string>>;

class ThreadSafeIndexer : public Indexer {
 public:
  ThreadSafeIndexer(KeyFunc key, Indexers indexers) : key_(std::move(key)) {
    // Indexers is ordered by name: so are the indices.
    for (auto& [name, fn] : indexers) indices_.push_back(NewIndex(name, std::move(fn)));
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
    Unfile(it->first, it->second.filed);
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

  bool Empty() const override {
    std::shared_lock lk(mu_);
    return items_.empty();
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
    for (const auto& [name, fn] : indexers) indices_.push_back(NewIndex(name, fn));
    std::sort(indices_.begin(), indices_.end(), [](const Index& a, const Index& b) { return a.name < b.name; });
    return {};
  }

 private:
  template <class T>
  using Alloc = PoolAllocator<T>;
  // The keys filed under one index value: views of the item map's own keys, which stay put while
  // their items exist (entries leave the indices before their items go).
  using KeySet = std::set<std::string_view, std::less<>, Alloc<std::string_view>>;
  using Values = std::map<std::string, KeySet, std::less<>, Alloc<std::pair<const std::string, KeySet>>>;
  struct Index {
    std::string name;
    IndexFunc fn;
    Values values;  // index value to the keys that have it
  };
  // One index entry an object is filed under.
  struct Filed {
    std::size_t index;
    Values::iterator value;
  };
  // The entries an object is filed under, in the order of the indices: kept with the object, so
  // that replacing or removing it needs no index function and no search. One entry (one index,
  // one value: the usual) is held in place.
  using FiledList = std::variant<std::monostate, Filed, std::vector<Filed>>;
  struct Stored {
    ObjPtr obj;
    FiledList filed;
  };
  using Items = std::map<std::string, Stored, std::less<>, Alloc<std::pair<const std::string, Stored>>>;

  static std::span<const Filed> View(const FiledList& f) {
    if (const auto* one = std::get_if<Filed>(&f)) return {one, 1};
    if (const auto* many = std::get_if<std::vector<Filed>>(&f)) return *many;
    return {};
  }

  Index NewIndex(std::string name, IndexFunc fn) {
    return Index{std::move(name), std::move(fn), Values(Alloc<int>(&pool_))};
  }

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

  // Every index's values for obj into fresh_ (under the lock: indexers may change before the
  // first object).
  Status Compute(const Object& obj) {
    fresh_.resize(indices_.size());
    for (std::size_t n = 0; n < indices_.size(); ++n) {
      auto v = indices_[n].fn(obj);
      if (!v) return base::Fail(v.error());
      fresh_[n] = std::move(*v);
    }
    return {};
  }

  // Whether fresh_ holds the values the object is filed under (a value given twice is filed once).
  bool SameAsFiled(const FiledList& filed) const {
    auto view = View(filed);
    std::size_t at = 0;
    for (std::size_t n = 0; n < fresh_.size(); ++n) {
      for (const auto& v : fresh_[n]) {
        if (at == view.size() || view[at].index != n || view[at].value->first != v) return false;
        ++at;
      }
    }
    return at == view.size();
  }

  void Unfile(std::string_view key, const FiledList& filed) {
    for (const Filed& f : View(filed)) {
      f.value->second.erase(key);
      if (f.value->second.empty()) indices_[f.index].values.erase(f.value);
    }
  }

  // Files the key under the values in fresh_.
  FiledList File(std::string_view key) {
    FiledList out;
    for (std::size_t n = 0; n < fresh_.size(); ++n) {
      auto& index = indices_[n].values;
      for (const auto& v : fresh_[n]) {
        auto it = index.lower_bound(v);
        if (it == index.end() || it->first != v) it = index.emplace_hint(it, v, KeySet(Alloc<int>(&pool_)));
        // Listings come in key order, at least within a namespace: a key past the last goes at
        // the end without a search.
        auto& keys = it->second;
        if (keys.empty() || *keys.rbegin() < key) keys.emplace_hint(keys.end(), key);
        // Filed under this value already: a value the index function gave twice.
        else if (!keys.insert(key).second) continue;
        Append(out, Filed{n, it});
      }
    }
    return out;
  }

  static void Append(FiledList& list, Filed f) {
    if (std::holds_alternative<std::monostate>(list)) {
      list = f;
    } else if (auto* one = std::get_if<Filed>(&list)) {
      list = std::vector<Filed>{*one, f};
    } else {
      std::get<std::vector<Filed>>(list).push_back(f);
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
    if (auto s = Compute(*obj); !s) return base::Fail(s.error());
    if (!present) {
      it = items_.emplace_hint(it, std::move(key), Stored{std::move(obj), {}});
      it->second.filed = File(it->first);
      return ObjPtr{};
    }
    ObjPtr replaced = std::exchange(it->second.obj, std::move(obj));
    // Most updates leave the index values as they were.
    if (!SameAsFiled(it->second.filed)) {
      Unfile(it->first, it->second.filed);
      it->second.filed = File(it->first);
    }
    return replaced;
  }

  KeyFunc key_;
  mutable std::shared_mutex mu_;
  // The nodes of the item map and of the indices (before them: it outlives them).
  NodePool pool_;
  // Ordered maps: no rehashing as the store grows, and neighbouring keys (one namespace) stay
  // near each other.
  Items items_{Alloc<int>(&pool_)};
  std::vector<Index> indices_;  // ordered by name
  IndexValues fresh_;           // an object's values for each index, while it is being stored
};

}  // namespace

std::unique_ptr<Indexer> NewIndexer(KeyFunc key, Indexers indexers) {
  return std::make_unique<ThreadSafeIndexer>(std::move(key), std::move(indexers));
}

}  // namespace yub::op::kube
