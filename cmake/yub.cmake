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

# Unity files written here rather than by CMake's UNITY_BUILD, which includes each source by its
# absolute path: a clone in another folder would get other unity files and miss the compiler
# cache. These include each source by its path from the root (or the build folder), found through
# the include path, so every clone compiles the same text. The batches are made once the whole
# tree is read, so sources added later with target_sources join them.
set(YUB_UNITY_BATCH 8)
function(yub_unity target)
  set_property(TARGET ${target} PROPERTY YUB_UNITY ON)
  # A deferred call reads its arguments when it runs: put the name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _yub_unity_write [[${target}]])")
endfunction()

function(_yub_unity_write target)
  # Not "on": if() reads that name as the constant ON, never as the variable.
  get_target_property(unity ${target} YUB_UNITY)
  if(NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(tdir ${target} SOURCE_DIR)
  get_target_property(bdir ${target} BINARY_DIR)
  set(kept)
  set(batch)
  set(batches)
  set(n 0)
  foreach(src IN LISTS sources)
    set(path ${src})
    if(NOT IS_ABSOLUTE ${path})
      if(EXISTS ${tdir}/${path})
        set(path ${tdir}/${path})
      else()
        set(path ${bdir}/${path})
      endif()
    endif()
    cmake_path(NORMAL_PATH path)
    set(rel)
    set(full ${path})
    if(path MATCHES "\\.(cc|cpp|cxx)$")
      foreach(prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
          INCLUDE_DIRECTORIES HEADER_FILE_ONLY)
        # A relative name would be looked up from the top folder, where this runs.
        get_source_file_property(v ${full} DIRECTORY ${tdir} ${prop})
        if(v)
          set(path "")
          break()
        endif()
      endforeach()
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
      if(path AND in_build)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_BINARY_DIR} OUTPUT_VARIABLE rel)
      elseif(path AND in_source)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      endif()
    endif()
    if(rel)
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR n "${n} + 1")
      if(n EQUAL YUB_UNITY_BATCH)
        list(APPEND batches "${batch}")
        set(batch)
        set(n 0)
      endif()
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  if(batch)
    list(APPEND batches "${batch}")
  endif()
  set(dir ${bdir}/CMakeFiles/${target}.dir/unity)
  file(MAKE_DIRECTORY ${dir})
  set(i 0)
  foreach(text IN LISTS batches)
    set(file ${dir}/unity_${i}.cc)
    # Written only when it changes: a new time stamp would recompile the batch.
    file(WRITE ${file}.new "${text}")
    file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
    file(REMOVE ${file}.new)
    list(APPEND kept ${file})
    math(EXPR i "${i} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(yub_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  yub_unity(${name})
endfunction()

function(yub_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# yub_test_peer(TARGET KIND SOURCE OUTPUT): a test peer made from one source file by
# testing/peer_cache.sh (KIND jar or go) and kept outside the build, keyed by its source.
function(yub_test_peer target kind source output)
  add_custom_command(OUTPUT ${output}
    COMMAND bash ${PROJECT_SOURCE_DIR}/testing/peer_cache.sh ${kind} ${source} ${output}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/testing/peer_cache.sh
    COMMENT "Building the test peer ${target}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Test code itself is compiled without optimisation in the plain build (the sanitizer build has
# -Og everywhere): the libraries and programs under test keep -O2, and the tests, most of the
# compile time, build in about half the time.
if(YUB_SANITIZE)
  set(YUB_TEST_OPTIONS ${YUB_WARNINGS})
else()
  set(YUB_TEST_OPTIONS ${YUB_WARNINGS} -O0)
endif()

# Tests find the built programs, the build and the source tree through testing/process.h
# (Bin, BuildDir, Source): a folder compiled into every test object would differ per clone.
function(yub_test name)
  if(NOT YUB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;TEST_FILTER" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${YUB_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  yub_unity(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # TEST_FILTER: a GoogleTest filter of the tests to register (all when empty).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "${A_TEST_FILTER}" PROPERTIES TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
  if(A_LABELS)
    yub_test_labels(${name} ${A_LABELS})
  endif()
endfunction()

# yub_test_labels(TARGET label...): every test that gtest_discover_tests finds in TARGET gets all
# the labels. Given to it as PROPERTIES, a list loses its separators on the way to the generated
# script (LABELS a b: "b" becomes a property name), so they are set after that script ran, on the
# list of its tests (<TARGET>_TESTS). Tests made with add_test take the same list as
# set_tests_properties(NAME PROPERTIES LABELS "${labels}") and call yub_declare_labels.
function(yub_test_labels target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}.new
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS [==[${ARGN}]==])\n"
    "endif()\n")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
  # After the include file of gtest_discover_tests, which defines the list.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
  yub_declare_labels(${ARGN})
endfunction()

# Labels the tree declares; the test yub_test_labels_select checks that each selects a test.
function(yub_declare_labels)
  set_property(GLOBAL APPEND PROPERTY YUB_LABELS ${ARGN})
endfunction()

function(_yub_label_check)
  get_property(labels GLOBAL PROPERTY YUB_LABELS)
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  if(labels)
    add_test(NAME yub_test_labels_select
      COMMAND bash ${PROJECT_SOURCE_DIR}/testing/labels_select.sh ${CMAKE_CTEST_COMMAND}
              ${PROJECT_BINARY_DIR} ${labels})
    set_tests_properties(yub_test_labels_select PROPERTIES TIMEOUT 300)
  endif()
endfunction()
if(YUB_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _yub_label_check)
endif()
