# Shared build settings for every target of the project.
set(QUARN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# quarn_library(NAME DIR [DEPS ...]): a static library from every .cpp in DIR (recursively),
# public headers resolved from src/ and the library's own include/.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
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
endfunction()

# quarn_gtest(NAME SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(quarn_gtest name)
  if(NOT QUARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT Q_SOURCES)
    return()
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARN_WARNINGS})
  target_compile_definitions(${name} PRIVATE QUARN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
                                             QUARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
