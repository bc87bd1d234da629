// Windows only: the ends of processes that tests of process trees wait for.
#pragma once

#include <chrono>

namespace yub::testsupport {

// Whether the process pid has ended, waiting for its end at most wait (a gone process counts).
bool Ends(unsigned long pid, std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace yub::testsupport
