#include "keeper/service/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "keeper/service/log.h"

namespace yub::keeper::service {

std::string TypeNameOf(const WYXService* service) {
  if (service == nullptr) return "<nil>";
  const char* mangled = typeid(*service).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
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

}  // namespace yub::keeper::service
