// What feeds an informer: a source that lists all its objects and streams their changes
// (ListerWatcher), the factory that supplies one per kind (ClientFactory), and the generic list
// object sources may return (List). The sources need not be an API server: the operator's
// entity-backed app source and the tests' scripted source implement the same interface.
//
// A source is called by one informer's cycle tasks: List and Watch may run at the same time on
// different threads, so sources must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operator/base/context.h"
#include "operator/kube/object.h"
#include "operator/kube/watch.h"

namespace yub::op::informer::cache {

struct ListOptions {
  // The caller's stop signal: the source gives up its work when it ends.
  base::Context stop_ch;
  // For Watch: the version of the list to watch on from; empty: from the start (the source
  // first replays what exists). Sources without versions ignore it.
  std::string resource_version;
};

class Lister {
 public:
  virtual ~Lister() = default;
  // Every object of the source.
  virtual base::Result<std::unique_ptr<kube::ObjectList>> List(const ListOptions& opts) = 0;
};

class ListerWatcher : public Lister {
 public:
  // A stream of change events ("ADDED", "MODIFIED", "DELETED", "ERROR", bookmarks).
  virtual base::Result<std::unique_ptr<kube::WatchInterface>> Watch(const ListOptions& opts) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual base::Result<std::shared_ptr<ListerWatcher>> For(const kube::GroupVersionKind& gvk) = 0;
};

// A plain function serving as a ClientFactory.
class ClientFactoryFunc : public ClientFactory {
 public:
  using Func = std::function<base::Result<std::shared_ptr<ListerWatcher>>(const kube::GroupVersionKind&)>;
  explicit ClientFactoryFunc(Func fn) : fn_(std::move(fn)) {}
  base::Result<std::shared_ptr<ListerWatcher>> For(const kube::GroupVersionKind& gvk) override { return fn_(gvk); }

 private:
  Func fn_;
};

// The generic list object: list metadata, the list's kind and shared item objects. Copies share
// the items (an informer takes them over without copying them).
class List : public kube::ObjectList {
 public:
  std::vector<std::shared_ptr<kube::Object>> items;

  std::size_t Size() const override { return items.size(); }
  kube::Object& At(std::size_t i) override { return *items.at(i); }
  void Clear() override { items.clear(); }
  // Decodes the item as an unstructured object.
  base::Status Append(const nlohmann::json& item, const kube::GroupVersionKind& item_kind) override;
  base::Status AppendObject(std::unique_ptr<kube::Object> item) override;
  // A new list with the same metadata, kind and item objects.
  std::unique_ptr<kube::ObjectList> DeepCopyList() const override { return std::make_unique<List>(*this); }
  std::unique_ptr<List> DeepCopyObject() const { return std::make_unique<List>(*this); }
};

// A list of kind gvk ("List" appended unless the kind ends in it). With items (also none), the
// list holds them and its remaining-item count is their number; without, both stay unset.
std::unique_ptr<List> NewList(kube::GroupVersionKind gvk,
                              std::optional<std::vector<std::shared_ptr<kube::Object>>> items = std::nullopt);

}  // namespace yub::op::informer::cache
