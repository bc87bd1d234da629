// The Kubernetes client: reads, lists (continue tokens followed), watches, writes, patches
// (server-side apply among them) and deletes objects of any kind, typed or unstructured. The
// kind of an object comes from the scheme (typed) or from the object itself (unstructured);
// the REST mapper turns it into a resource path. Failures of the API server are StatusErrors
// in the returned error's chain. Clients are safe to use from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "operator/base/context.h"
#include "operator/base/log.h"
#include "operator/kube/config.h"
#include "operator/kube/discovery.h"
#include "operator/kube/errors.h"
#include "operator/kube/object.h"
#include "operator/kube/scheme.h"
#include "operator/kube/watch.h"

namespace yub::op::kube {

using base::Context;

struct ObjectKey {
  std::string namespace_, name;
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

struct ListOptions {
  std::string namespace_;       // empty: all namespaces (or a cluster-scoped kind)
  std::string label_selector;   // "a=b,c in (d,e),!f"
  std::string field_selector;   // "metadata.name=x"
  std::int64_t limit = 0;       // page size; List still returns every page
  std::string continue_;        // start from this token
  std::string resource_version; // for watches: start after this version
  std::optional<std::int64_t> timeout_seconds;  // for watches
};

struct CreateOptions {
  bool dry_run = false;
  std::string field_manager;
};
using UpdateOptions = CreateOptions;

enum class PatchType { kApply, kMerge, kStrategicMerge, kJsonPatch };

struct Patch {
  PatchType type = PatchType::kMerge;
  std::string data;  // for kApply: empty sends the object itself
};

struct PatchOptions {
  bool dry_run = false;
  std::optional<bool> force;  // apply only
  std::string field_manager;  // required for apply
};

struct DeleteOptions {
  std::optional<std::string> propagation_policy;  // "Foreground", "Background", "Orphan"
  std::optional<std::int64_t> grace_period_seconds;
  bool dry_run = false;
  std::optional<std::string> precondition_uid, precondition_resource_version;
};

struct DeleteAllOfOptions {
  ListOptions list;  // namespace and selectors
  DeleteOptions del;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills obj (whose kind tells what to read) with the stored object.
  virtual base::Status Get(const Context& ctx, const ObjectKey& key, Object& obj) = 0;
  // Fills the list (whose kind tells what to list) with every matching object.
  virtual base::Status List(const Context& ctx, ObjectList& list, const ListOptions& opts = {}) = 0;
};

class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  virtual base::Status Update(const Context& ctx, Object& obj, const UpdateOptions& opts = {}) = 0;
  virtual base::Status Patch(const Context& ctx, Object& obj, const kube::Patch& patch,
                             const PatchOptions& opts = {}) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Each fills obj with the server's answer.
  virtual base::Status Create(const Context& ctx, Object& obj, const CreateOptions& opts = {}) = 0;
  virtual base::Status Update(const Context& ctx, Object& obj, const UpdateOptions& opts = {}) = 0;
  virtual base::Status Patch(const Context& ctx, Object& obj, const kube::Patch& patch,
                             const PatchOptions& opts = {}) = 0;
  virtual base::Status Delete(const Context& ctx, Object& obj, const DeleteOptions& opts = {}) = 0;
  // Deletes every object of obj's kind that the list options select.
  virtual base::Status DeleteAllOf(const Context& ctx, Object& obj, const DeleteAllOfOptions& opts = {}) = 0;
};

class Client : public Reader, public Writer {
 public:
  virtual StatusWriter& Status() = 0;
  virtual const Scheme& GetScheme() const = 0;
  virtual RESTMapper& GetRESTMapper() = 0;
};

class WithWatch : public Client {
 public:
  // A watch of the list's item kind; events come out typed where the scheme knows the kind.
  virtual base::Result<std::unique_ptr<WatchInterface>> Watch(const Context& ctx, ObjectList& list,
                                                              const ListOptions& opts = {}) = 0;
};

struct ClientOptions {
  std::shared_ptr<const Scheme> scheme;   // the built-in kinds when null
  std::shared_ptr<RESTMapper> mapper;     // a DynamicRESTMapper over discovery when null
  base::Logger log;
};

// A client of the API server the configuration names. Nothing is sent until the first call.
base::Result<std::unique_ptr<WithWatch>> NewClient(const RestConfig& config, ClientOptions options = {});
// The same over a transport already made (shared by several clients).
std::unique_ptr<WithWatch> NewClientWith(std::shared_ptr<RestClient> rest, ClientOptions options);

}  // namespace yub::op::kube
