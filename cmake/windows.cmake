# The Windows build (cmake/mingw-w64.cmake): plr-ext.exe, the parts of common/ and testing/ it
# needs, and the add-on tool's unit tests, run under Wine. Included by the top CMakeLists.txt in
# place of the Linux build.
if(NOT YUB_MINGW_PREFIX OR NOT EXISTS ${YUB_MINGW_PREFIX}/.complete)
  message(FATAL_ERROR "YUB_MINGW_PREFIX must name the folder scripts/install-deps-windows built")
endif()
set(YUB_BUILD_BENCH OFF)

# Windows 10 APIs (virtual-terminal output, job objects); windows.h without min/max macros or
# the rarely used half, since unity batches share it with everything after it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
# Big unity batches overflow the object format's section count.
add_compile_options(-Wa,-mbig-obj)

# Header-only libraries come from the installed Debian packages. Only their own folders are put
# on the include path: /usr/include as a whole holds the Linux C library's headers.
set(_host ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host})
foreach(h nlohmann CLI fmt spdlog boost)
  if(NOT EXISTS ${_host}/${h})
    file(CREATE_LINK /usr/include/${h} ${_host}/${h} SYMBOLIC)
  endif()
endforeach()
# The folder is searched before the system headers: windows.h comes without the one macro that
# renames a name of ours (cmake/mingw-include/wincon.h).
if(NOT EXISTS ${_host}/wincon.h)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/cmake/mingw-include/wincon.h ${_host}/wincon.h SYMBOLIC)
endif()
include_directories(BEFORE SYSTEM ${YUB_MINGW_PREFIX}/include)
include_directories(AFTER SYSTEM ${_host})

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(_lib ${YUB_MINGW_PREFIX}/lib)
set(_zlib /usr/${YUB_MINGW_TRIPLE}/lib/libz.a)
function(_yub_imported name location)
  cmake_parse_arguments(A "" "" "LIBS;DEFS" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${location}
    INTERFACE_LINK_LIBRARIES "${A_LIBS}" INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}")
endfunction()
_yub_imported(OpenSSL::Crypto ${_lib}/libcrypto.a LIBS ws2_32 crypt32 advapi32 user32 bcrypt)
_yub_imported(OpenSSL::SSL ${_lib}/libssl.a LIBS OpenSSL::Crypto)
_yub_imported(CURL::libcurl ${_lib}/libcurl.a DEFS CURL_STATICLIB
  LIBS OpenSSL::SSL ${_zlib} ws2_32 crypt32 bcrypt advapi32 iphlpapi)
_yub_imported(yaml-cpp ${_lib}/libyaml-cpp.a)
_yub_imported(pugixml ${_lib}/libpugixml.a)
_yub_imported(ZLIB::ZLIB ${_zlib})
_yub_imported(LibArchive::LibArchive ${_lib}/libarchive.a DEFS LIBARCHIVE_STATIC
  LIBS ${_zlib} bcrypt)
add_library(_yub_header_only INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS _yub_header_only)
add_library(CLI11::CLI11 ALIAS _yub_header_only)
add_library(_yub_fmt INTERFACE)
target_compile_definitions(_yub_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS _yub_fmt)
add_library(_yub_spdlog INTERFACE)
target_compile_definitions(_yub_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(_yub_spdlog INTERFACE fmt::fmt)
add_library(spdlog::spdlog ALIAS _yub_spdlog)
# Boost.Stacktrace header-only over libbacktrace (built with the libraries above).
add_library(_yub_stacktrace INTERFACE)
target_link_libraries(_yub_stacktrace INTERFACE ${_lib}/libbacktrace.a)
add_library(Boost::stacktrace_backtrace ALIAS _yub_stacktrace)
# cpp-httplib: the single header from its Debian source, for the test fakes.
add_library(_yub_httplib INTERFACE)
target_compile_definitions(_yub_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(_yub_httplib INTERFACE OpenSSL::SSL ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS _yub_httplib)

# GoogleTest from the sources Debian's libgtest-dev ships.
if(YUB_BUILD_TESTS)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its own CMake file names them GTest::gtest and so on.
  include(GoogleTest)
endif()

include(cmake/yub.cmake)

# The end-to-end tests start the Linux programs under test beside the fakes; they stay in the
# Linux builds. Test sources listed here check what only POSIX has (modes, symbolic links made
# with symlink(2), shell scripts as action programs, signals) and are left out of their test
# programs; the other sources of those programs run.
set(YUB_WINDOWS_POSIX_TESTS
  addon-tool/platform/env_test.cc              # permission bits, symlinks, "lo", POSIX error texts
  addon-tool/elements/rde/artifacts_test.cc    # symlinks
  addon-tool/solution/folder_test.cc           # symlinks, setenv
  addon-tool/crypto/host_certificates_test.cc  # its TLS peers on BSD sockets
  addon-tool/action/program_test.cc            # shell scripts as action programs, fork, /proc
  common/template/go_compat_test.cc            # builds and runs Go programs
  addon-tool/instance/lab_e2e_test.cc          # starts the Linux programs, as the end-to-end tests
  addon-tool/solution/boundary_test.cc         # symlinks, FIFOs, mkdir(2) with modes
  addon-tool/utils/files_test.cc               # symlinks
)
# Single tests, in sources that run otherwise, left out for the same reasons or because they
# start a Linux program (openssl, python3) as the independent check, which a Windows program
# cannot start under Wine (GoogleTest names).
set(YUB_WINDOWS_POSIX_CASES
  TriggersRun.*                                # shell scripts as action programs
  ManifestTest.SaveToFileReadsBackEqual        # permission bits
  Certificate.ThumbprintMatchesOpenssl         # the fingerprint the openssl program gives
  Certificate.DecodesAndEncodesPem             # base64 of the openssl program
  Verifier.VerifiesManifestsSignedByOpenssl    # manifests signed with the openssl program
  AsymmetricCipher.EncryptsInChunksSizedFromTheKey  # decrypted with Python's cryptography package
  Cipher.AgreesWithAnIndependentImplementation # Python's cryptography package
  LabRecords.FailedPayloadsMeetTheirSchemas    # schemas checked with Python's jsonschema
  # A winpthreads stack size is only what is committed at first: the thread gets the program's
  # whole reservation, so its stack is not the small one the test needs.
  Template.DeepNestingOnASmallStack
)
list(JOIN YUB_WINDOWS_POSIX_CASES ":" _yub_posix_cases)
function(yub_test name)
  if(name MATCHES "_e2e_test$")
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  set(kept)
  foreach(src IN LISTS A_SOURCES)
    set(full ${src})
    if(NOT IS_ABSOLUTE ${full})
      set(full ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${full})
    if(NOT rel IN_LIST YUB_WINDOWS_POSIX_TESTS)
      list(APPEND kept ${src})
    endif()
  endforeach()
  # Under Wine a test program spends several times its Linux CPU time, and on a loaded machine
  # some take minutes: a quarter of an hour each, or more where the test asks for it.
  set(timeout TIMEOUT 900)
  if(A_TIMEOUT AND A_TIMEOUT GREATER 900)
    set(timeout TIMEOUT ${A_TIMEOUT})
  endif()
  if(kept)
    _yub_test(${name} SOURCES ${kept} DEPS ${A_DEPS} LABELS ${A_LABELS} PROPERTIES ${A_PROPERTIES}
      ${timeout} TEST_FILTER "-${_yub_posix_cases}")
    # libstdc++ of MinGW GCC 12 defines std::type_info::operator== out of line as well as inline
    # in C++23; unoptimised test code keeps the inline copy, and both meet at the link.
    target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
  endif()
endfunction()

enable_testing()
foreach(dir boundedjson encoding gojson gourl httpclient semver template yamljson goduration win32)
  add_subdirectory(common/${dir})
endforeach()
add_subdirectory(testing)
add_subdirectory(addon-tool)
