# The Windows build's test support: the shared sources (testing/CMakeLists.txt) with programs and
# ports through the Windows API. windows.h stays out of the unity batches.
set_source_files_properties(process_win32.cc ports_win32.cc silent_listener_win32.cc build_folders.cc
  PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
yub_library(yub_testing SOURCES process_win32.cc ports_win32.cc silent_listener_win32.cc ${YUB_TESTING_SHARED}
  DEPS ${YUB_TESTING_DEPS} yub_win32 ws2_32)
