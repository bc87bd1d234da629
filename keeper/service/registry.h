// The keeper's service registry: one object per service or server, found by its upper-case name.
// Start-up fills it before any thread starts; afterwards it is read-only, so any thread may look
// up. Services bind the services they use by name in their Init (Bind), and name them in
// Dependencies, so that start-up initialises every entry after the entries it uses.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/service/log.h"

namespace yub::keeper::service {

// Errors are texts, as the keeper reports them ("open file %s, ERROR: %v").
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> Fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Every registry entry. Init is called once by start-up's walk (the value cipher twice).
class WYXService {
 public:
  virtual ~WYXService() = default;
  virtual Status Init() = 0;
  // The registry names Init binds.
  virtual std::vector<std::string> Dependencies() const { return {}; }
};

using WYXServicesMap = std::map<std::string, std::unique_ptr<WYXService>>;

// The entry registered under exactly `name`, or nullptr. Logs "Get <name> : <type name>".
WYXService* GetService(std::string_view name, const WYXServicesMap& services);

// The entry under `name` when it implements T, else nullptr.
template <class T>
T* GetServiceAs(std::string_view name, const WYXServicesMap& services) {
  return dynamic_cast<T*>(GetService(name, services));
}

// Binds the entry under `name` as T into *out. When there is none (or it is another kind), logs
// and answers `error`, so Init fails with a clear text instead of the process ending.
template <class T>
Status Bind(const WYXServicesMap& services, std::string_view name, T** out, std::string error) {
  *out = GetServiceAs<T>(name, services);
  if (*out != nullptr) return {};
  KLOG("{}", error);
  return Fail(std::move(error));
}

// The order of Init: every entry after the entries it depends on; entries that wait for nothing
// in name order. Names of a dependency cycle come last, in name order; names that are not
// registered do not hold anything back (the Init that binds them fails).
std::vector<std::string> InitOrder(const WYXServicesMap& services);

// The type name of an entry without its namespace ("ConfigServiceObject"), "<nil>" for none.
std::string TypeNameOf(const WYXService* service);

}  // namespace yub::keeper::service
