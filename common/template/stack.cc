#include "common/template/stack.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <cstddef>

namespace yub::common::tmpl::detail {

namespace {

// Lowest address this thread's stack may reach before a reserve kept for the rest of the
// program; 0 when unknown.
uintptr_t ComputeLimit() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  void* addr = reinterpret_cast<void*>(low);
  size_t size = high - low;
  int rc = 0;
#else
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
#endif
  if (rc != 0 || size == 0) return 0;
  size_t reserve = std::max<size_t>(size / 4, 256 * 1024);
  if (reserve > size / 2) reserve = size / 2;
  return reinterpret_cast<uintptr_t>(addr) + reserve;
}

}  // namespace

bool StackLeft() {
  thread_local const uintptr_t limit = ComputeLimit();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return limit == 0 || here > limit;
}

}  // namespace yub::common::tmpl::detail
