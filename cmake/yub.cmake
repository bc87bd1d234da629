# Helpers every package folder uses.
#
#   yub_library(NAME SOURCES a.cc b.cc DEPS x y [PUBLIC_INCLUDE dir])
#     a static library; the project root is on the include path, so headers are
#     included by their path from the root ("keeper/service/config.h").
#   yub_test(NAME SOURCES a_test.cc DEPS lib [LABELS ...] [PROPERTIES ...])
#     a GoogleTest binary beside the code; each TEST becomes a CTest test.
#   yub_program(NAME SOURCES main.cc DEPS ...)
#
# Libraries and tests are unity builds (up to 8 sources per compiler run): parsing the heavy
# headers once per batch instead of once per file halves the cold build. So names at file scope
# (anonymous namespaces included) must not repeat between the sources of one target.

set(YUB_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

function(yub_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

function(yub_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# Test code itself is compiled without optimisation in the plain build (the sanitizer build has
# -Og everywhere): the libraries and programs under test keep -O2, and the tests, most of the
# compile time, build in about half the time.
if(YUB_SANITIZE)
  set(YUB_TEST_OPTIONS ${YUB_WARNINGS})
else()
  set(YUB_TEST_OPTIONS ${YUB_WARNINGS} -O0)
endif()

# Tests find the built programs through YUB_BIN_DIR and the source tree through YUB_SOURCE_DIR.
function(yub_test name)
  if(NOT YUB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_definitions(${name} PRIVATE
    YUB_BIN_DIR="${PROJECT_BINARY_DIR}/bin" YUB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    YUB_BUILD_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # An empty LABELS value would swallow the next property name: add it only when given.
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ${A_PROPERTIES})
endfunction()
