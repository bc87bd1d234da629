// The middleware's extra Java options, kept under "yubJavaOptions"; they take effect at the
// next start. Stateless: both operations work on the store and save it.
#pragma once

#include <string>

#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;

inline constexpr char kJavaOptionsKey[] = "yubJavaOptions";

struct Jvmargs {
  // Stores the options exactly as given, then saves; the save's error.
  static Status Set(ConfigService& store, const std::string& options);
  // Removes the options (absent is no error), then saves; the save's error.
  static Status Delete(ConfigService& store);
};

}  // namespace yub::keeper::service
