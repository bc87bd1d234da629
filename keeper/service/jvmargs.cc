/*
 * Each operation edits one key in the caller's store and then saves; a value the store refuses
 * returns early and nothing is saved.
 */
#include "keeper/service/jvmargs.h"

#include "keeper/service/config.h"

namespace yub::keeper::service {

Status Jvmargs::Set(ConfigService& store, const std::string& options) {
  if (auto r = store.SetConfigValue(kJavaOptionsKey, options); !r) return r;
  return store.Save();
}

Status Jvmargs::Delete(ConfigService& store) {
  (void)store.DelConfigValue(kJavaOptionsKey);  // absent is fine
  return store.Save();
}

}  // namespace yub::keeper::service
