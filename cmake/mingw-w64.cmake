# Cross-builds for Windows x86-64 with Debian's MinGW-w64 (GCC, posix threads), and runs what it
# builds under Wine. The libraries Debian has no MinGW package of come from
# scripts/install-deps-windows, whose folder is given as YUB_MINGW_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(YUB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${YUB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${YUB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${YUB_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${YUB_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${YUB_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Try-compiles see the variables too (the dependency builds use this file as well).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES YUB_MINGW_PREFIX YUB_MINGW_NO_EMULATOR)
set(CMAKE_FIND_ROOT_PATH /usr/${YUB_MINGW_TRIPLE})
if(YUB_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${YUB_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime and winpthreads linked in: the programs run without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine with a prefix of its own in the build folder, made on first use
# and kept (scripts/wine-run).
if(NOT YUB_MINGW_NO_EMULATOR)
  get_filename_component(_yub_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_yub_root}/scripts/wine-run;${CMAKE_BINARY_DIR}/wine)
endif()
