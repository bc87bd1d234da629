// A bound on how deep parsing and execution may recurse, from the stack the thread has left.
#pragma once

#include <cstdint>

namespace yub::common::tmpl::detail {

// True while the calling thread still has a safe reserve of stack.
bool StackLeft();

}  // namespace yub::common::tmpl::detail
