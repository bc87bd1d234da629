/*
 * Looks up registry entries by name, works out the order of their Init calls and names their types
 * for the log.
 */
#include "keeper/service/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>
#include <typeinfo>

#include "keeper/service/log.h"

namespace yub::keeper::service {

std::string TypeNameOf(const WYXService* service) {
  if (service == nullptr) return "<nil>";
  // Dereferencing makes typeid give the object's own class, not WYXService.
  const char* mangled = typeid(*service).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The demangled text is malloc'ed, so it must be freed, and only after name has copied it; free
  // accepts the null of a failed call.
  std::free(demangled);
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

WYXService* GetService(std::string_view name, const WYXServicesMap& services) {
  auto it = services.find(std::string(name));
  WYXService* found = it == services.end() ? nullptr : it->second.get();
  KLOG("Get {} : {}", name, TypeNameOf(found));
  return found;
}

std::vector<std::string> InitOrder(const WYXServicesMap& services) {
  std::vector<std::string> order;
  std::set<std::string> done;
  bool progress = true;
  // Each pass places one entry or ends the loop. With X and Y needing each other and Z itself,
  // pass one places Z, pass two nothing, and X and Y are left for the loop below.
  while (progress && done.size() < services.size()) {
    progress = false;
    for (const auto& [name, entry] : services) {  // the map walks in name order
      if (done.contains(name)) continue;
      bool ready = true;
      for (const auto& dep : entry->Dependencies())
        if (dep != name && services.contains(dep) && !done.contains(dep)) ready = false;
      if (!ready) continue;
      order.push_back(name);
      done.insert(name);
      progress = true;
      break;  // start again from the first name: the order stays the same for the same map
    }
  }
  for (const auto& [name, entry] : services)
    if (!done.contains(name)) order.push_back(name);
  return order;
}

}  // namespace yub::keeper::service
