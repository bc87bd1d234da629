/*
 * Holds the process's one SharedServices object, built on the first call.
 */
#include "keeper/server/server.h"

namespace yub::keeper::server {

SharedServices& Shared() {
  static SharedServices shared;
  return shared;
}

}  // namespace yub::keeper::server
