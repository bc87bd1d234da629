// Discovery of the API server's resources and the REST mapper over it: which resource (path)
// serves a kind and whether it is namespaced. The dynamic mapper reads discovery on first use
// and reads it again, at most once per `rediscover_interval`, before it answers no-match, so
// kinds that appear later (a CRD installed meanwhile) are found. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/kube/errors.h"
#include "operator/kube/object.h"
#include "operator/kube/rest.h"

namespace yub::op::kube {

struct APIResource {
  std::string group, version, name, singular_name, kind;
  bool namespaced = false;
  std::vector<std::string> verbs, short_names;
};

// Every resource of every group version the server serves (subresources left out); the
// preferred version of each group comes first.
base::Result<std::vector<APIResource>> DiscoverResources(const base::Context& ctx, RestClient& rest);

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  bool namespaced = false;
};

class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  // The mapping of a group/kind, in the first of `versions` served (any version when empty).
  virtual base::Result<RESTMapping> RESTMappingFor(const GroupKind& gk,
                                                   const std::vector<std::string>& versions = {}) = 0;
  virtual base::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) = 0;
};

struct DynamicRESTMapperOptions {
  std::chrono::steady_clock::duration rediscover_interval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class DynamicRESTMapper : public RESTMapper {
 public:
  using Discover = std::function<base::Result<std::vector<APIResource>>()>;
  explicit DynamicRESTMapper(Discover discover, DynamicRESTMapperOptions options = {});

  base::Result<RESTMapping> RESTMappingFor(const GroupKind& gk,
                                           const std::vector<std::string>& versions = {}) override;
  base::Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) override;
  int Discoveries() const;  // how often discovery ran

 private:
  base::Status Refresh(bool force);
  std::optional<RESTMapping> Find(const GroupKind& gk, const std::vector<std::string>& versions) const;

  Discover discover_;
  DynamicRESTMapperOptions options_;
  mutable std::mutex mu_;
  std::vector<APIResource> resources_;
  bool loaded_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
  int discoveries_ = 0;
};

}  // namespace yub::op::kube
