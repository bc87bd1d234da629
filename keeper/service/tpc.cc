#include "keeper/service/tpc.h"

namespace yub::keeper::service {

void AddTPCs(ConfigService&) {}

}  // namespace yub::keeper::service
