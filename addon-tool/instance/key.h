// Which instance a request, task or transaction-log record belongs to: the add-on's vendor and
// name and the instance's name, the three names Pellory's records of it carry.
#pragma once

#include <string>

namespace yub::addon::instance {

struct InstanceKey {
  std::string Vendor;
  std::string Solution;  // the add-on's name
  std::string Instance;
};

}  // namespace yub::addon::instance
