// The operator's root logger: it discards until SetLogger installs the real one at start-up;
// the packages derive their named loggers from it. Validation logs through ValidationLog(),
// named "validation". Safe from any thread.
#pragma once

#include "operator/base/log.h"

namespace yub::op::internal::common {

base::Logger Log();
void SetLogger(base::Logger logger);
base::Logger ValidationLog();

}  // namespace yub::op::internal::common
