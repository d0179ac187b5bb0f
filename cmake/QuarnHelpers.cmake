# Shared build settings for every target of the project.
set(QUARN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# On in CI's build (scripts/test.sh): a new warning from the project's own sources fails the build.
# The third-party sources (cmake/third_party) are compiled with flags of their own and stay exempt;
# off by default, so a user's compiler with other warnings still installs the module.
option(QUARN_WERROR "Treat warnings of the project's own sources as errors" OFF)
if(QUARN_WERROR)
  list(APPEND QUARN_WARNINGS -Werror)
endif()

# ---- Build cost -----------------------------------------------------------------------------------
# Debug information of RelWithDebInfo / Debug builds: "full" (-g), "lines" (-g1: line tables for
# backtraces, about a third cheaper to compile; the test build and what pip installs), "none" (-g0).
set(QUARN_DEBUG_INFO "full" CACHE STRING "Debug information: full, lines or none")
set_property(CACHE QUARN_DEBUG_INFO PROPERTY STRINGS full lines none)
if(QUARN_DEBUG_INFO STREQUAL "lines")
  set(_quarn_g "-g1")
elseif(QUARN_DEBUG_INFO STREQUAL "none")
  set(_quarn_g "-g0")
elseif(NOT QUARN_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QUARN_DEBUG_INFO must be full, lines or none (got ${QUARN_DEBUG_INFO})")
endif()
if(DEFINED _quarn_g)
  foreach(_lang C CXX)
    foreach(_cfg RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${_quarn_g}\\2" CMAKE_${_lang}_FLAGS_${_cfg} "${CMAKE_${_lang}_FLAGS_${_cfg}}")
    endforeach()
  endforeach()
endif()

# The test programs' own code (assertions, fixtures) needs no -O2: it runs once, while compiling it
# optimised costs about as much as the libraries it tests. The code under test keeps the build type's
# flags.
set(QUARN_TEST_OPT "-Og" CACHE STRING "Optimisation flag of the test programs' own sources (empty: the build type's)")

# Test programs are compiled as a few large sources (CMake's unity build) rather than one object per
# test file: the headers, the test framework's templates and the library templates the files share
# are then compiled once per batch instead of once per file, which takes about a third of the CPU
# time. Files of one program share a batch, so their file-local helpers (anonymous namespaces)
# must have distinct names; a file that cannot is listed after NO_UNITY in its quarn_gtest() call
# and is compiled on its own.
set(QUARN_UNITY_TESTS_BATCH "8" CACHE STRING "Test files per unity source (0: one object per test file)")

# Precompiled headers, built once per kind of target and reused by all of that kind: libraries, the
# Python modules, test programs. Sharing needs the same definitions on every command line, hence the
# one definition for all (it only matters to Python's headers).
option(QUARN_PCH "Share precompiled headers between targets" ON)
add_compile_definitions(Py_LIMITED_API=0x030B0000)

# Sanitizers for every target: a comma-separated list such as "address,undefined" (empty: none).
# scripts/sanitize.sh builds with it and runs the tests, the Python ones with the module preloaded.
set(QUARN_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=${QUARN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUARN_SANITIZE})
endif()

# Fuzzing build: libFuzzer entry points for the decoders under fuzz/, every target instrumented for
# coverage and built with AddressSanitizer and UndefinedBehaviorSanitizer. Needs clang (16 or later);
# scripts/fuzz.sh configures it. Off, the fuzz targets are plain programs that replay their corpus.
option(QUARN_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (found ${CMAKE_CXX_COMPILER_ID}); see scripts/fuzz.sh")
  endif()
  if(QUARN_SANITIZE)
    message(FATAL_ERROR "QUARN_FUZZ brings its own sanitizers; leave QUARN_SANITIZE empty")
  endif()
  # libstdc++ 12's stable_sort uses get_temporary_buffer, which clang warns about in C++23 mode.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -Wno-deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every unit compiles with -pthread: RE2's pkg-config flags bring it (and with it _REENTRANT) to the
# targets that use RE2, and a precompiled header is only reused by units with the same definitions.
add_compile_options(-pthread)

# A faster linker and a compiler cache, when this machine has them.
find_program(QUARN_LLD ld.lld)
if(QUARN_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# Every build of this tree (the quickstart's, the tests', each pip install's build-pip/) runs the
# cache with the same settings, so one build's objects serve the next:
# - paths under the source tree are hashed relative to it and the build folder is left out of the
#   hash, so build/ and build-pip/ share objects compiled with the same flags;
# - the source tree's own path is the cache's namespace: a precompiled header names the headers it
#   was made from by their absolute paths, so one made in another clone would not match this
#   clone's headers (the build fails with "redefinition" errors);
# - without the sloppiness below, the cache declines every unit that uses a precompiled header
#   ("could not use precompiled header") and compiles it again;
# - a hit hashes every file the unit read, the precompiled header (over 200 MB) among them: the
#   inode cache keeps each file's hash by device, inode, size and times, so the header is hashed
#   once, not once per unit (a hit took 0.55-0.60 s, 0.42 s of it reading the header).
find_program(QUARN_CCACHE ccache)
find_program(QUARN_ENV env)
if(QUARN_CCACHE AND QUARN_ENV)
  set(_quarn_ccache ${QUARN_ENV} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_NAMESPACE=${PROJECT_SOURCE_DIR} CCACHE_INODECACHE=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QUARN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_quarn_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_quarn_ccache})
endif()

# quarn_pch_hosts(): the targets whose precompiled headers the others reuse. Called once the
# dependencies are found.
function(quarn_pch_hosts)
  if(NOT QUARN_PCH)
    return()
  endif()
  set(_includes ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/quarn-crypto/include
                ${PROJECT_SOURCE_DIR}/quarn-verify-core/include ${PROJECT_SOURCE_DIR}/quarn-keyring/include
                ${PostgreSQL_INCLUDE_DIRS} ${QUARN_THIRD_PARTY}/sqlite ${OPENSSL_INCLUDE_DIR})
  # Libraries and modules are position-independent code (-fPIC): object libraries.
  add_library(quarn_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
  target_include_directories(quarn_pch_lib PRIVATE ${_includes})
  target_compile_options(quarn_pch_lib PRIVATE ${QUARN_WARNINGS})
  target_precompile_headers(quarn_pch_lib PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/library.hpp)
  add_library(quarn_pch_module OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
  target_include_directories(quarn_pch_module PRIVATE ${_includes} ${Python3_INCLUDE_DIRS})
  target_compile_options(quarn_pch_module PRIVATE ${QUARN_WARNINGS})
  target_precompile_headers(quarn_pch_module PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/module.hpp)
  # Test programs are executables (-fPIE) with the tests' definitions and optimisation.
  if(QUARN_BUILD_TESTS)
    add_executable(quarn_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/host_main.cpp)
    target_include_directories(quarn_pch_test PRIVATE ${_includes})
    quarn_test_flags(quarn_pch_test)
    target_link_libraries(quarn_pch_test PRIVATE GTest::gtest)
    target_precompile_headers(quarn_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.hpp)
  endif()
endfunction()

# quarn_use_pch(TARGET KIND): TARGET's C++ sources reuse the precompiled header of KIND (lib,
# module or test).
function(quarn_use_pch target kind)
  if(QUARN_PCH)
    target_precompile_headers(${target} REUSE_FROM quarn_pch_${kind})
  endif()
endfunction()

# The compile settings every test program's own sources get.
function(quarn_test_flags target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS} ${QUARN_TEST_OPT})
  target_compile_definitions(${target} PRIVATE QUARN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
                                               QUARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# quarn_gcc_false_positive(WARNINGS FILE...): GCC's -W<warning> for each of WARNINGS (a ;-list) is
# turned off for each FILE (relative to the calling CMakeLists.txt, or absolute) where it is one of
# the compiler's known false positives, so the build prints no warning and every other file keeps
# the check. Other compilers keep it everywhere. Called in the folder that declares the file's
# target; each call says why.
function(quarn_gcc_false_positive warnings)
  foreach(_w ${warnings})
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-${_w}>)
  endforeach()
endfunction()

# quarn_library(NAME DIR [DEPS ...]): a static library from every .cpp in DIR (recursively),
# public headers resolved from src/ and the library's own include/. Every library is also recorded
# in the global property QUARN_LIBRARIES, which the Python module links whole (src/ffi), so a
# library is named once, where it is made.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUARN_LIBRARIES ${name})
  # methods*.cpp hold Python entry points and are compiled into the module itself.
  list(FILTER Q_SOURCES EXCLUDE REGEX "/methods[^/]*\\.cpp$")
  if(NOT Q_SOURCES)
    # Header-only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${Q_SOURCES})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QUARN_WARNINGS}>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  quarn_use_pch(${name} lib)
endfunction()

# quarn_gtest(NAME SOURCES ... LIBS ... [NO_UNITY file ...]): one GoogleTest executable registered
# with CTest; NO_UNITY names sources (file names, relative to tests/) kept out of the unity batches.
function(quarn_gtest name)
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;NO_UNITY" ${ARGN})
  if(NOT Q_SOURCES)
    return()
  endif()
  add_executable(${name} ${Q_SOURCES})
  quarn_test_flags(${name})
  if(QUARN_UNITY_TESTS_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_TESTS_BATCH})
    foreach(_alone ${Q_NO_UNITY})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/${_alone} TARGET_DIRECTORY ${name}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main)
  quarn_use_pch(${name} test)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
