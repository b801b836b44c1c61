# Build rules shared by every folder.

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
find_program(CCACHE ccache)
if(CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

set(NIMBREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Most of a source's compile time goes into parsing the standard library
# headers it includes (about 40,000 lines in most of them), and a test's into
# GoogleTest's as well. With NIMBREL_PCH (every build of scripts/build) they are
# parsed once into a precompiled header that every library of the program
# reuses, and once more with GoogleTest into one that every test program
# reuses; sources still include what they use.
option(NIMBREL_PCH "precompile the common standard library headers once" OFF)
set(NIMBREL_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <string> <string_view> <system_error> <thread> <utility>
  <variant> <vector>)

# nimbrel_use_pch(<target> [TESTS]): the first target made with it (base; with
# TESTS, the first test program) owns the precompiled header, the others reuse
# it. A source compiled with other optimisation than its target (a -O in its
# COMPILE_OPTIONS) cannot use it and is left out.
function(nimbrel_use_pch target)
  if(NOT NIMBREL_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  # GCC 12 loses the system-header status of the precompiled headers and then
  # reports its -O2 bounds false positives inside std::string and
  # std::optional; unoptimised builds do not see them and keep these checks.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overread
                                           -Wno-stringop-overflow -Wno-restrict>)
  if(ARG_TESTS)
    set(owner_property NIMBREL_TEST_PCH_OWNER)
    set(headers ${NIMBREL_PCH_HEADERS} <gtest/gtest.h>)
  else()
    set(owner_property NIMBREL_PCH_OWNER)
    set(headers ${NIMBREL_PCH_HEADERS})
  endif()
  get_property(owner GLOBAL PROPERTY ${owner_property})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY ${owner_property} ${target})
  endif()
  # Sources given their own optimisation later in the folder are looked at
  # once the folder is read.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL nimbrel_pch_skip_own_optimisation [[${target}]])")
endfunction()

function(nimbrel_pch_skip_own_optimisation target)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    if(options MATCHES "(^|;)-O")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

if(NIMBREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  # Static runtime, so Nimbrel.exe and the test programs run anywhere, Wine included.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--nxcompat -Wl,--dynamicbase)
  # Header-only libraries from the host (nlohmann/json, cpp-httplib) without the
  # rest of /usr/include, whose C library headers are not MinGW's.
  set(NIMBREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${NIMBREL_HOST_HEADERS})
  if(NOT EXISTS ${NIMBREL_HOST_HEADERS}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${NIMBREL_HOST_HEADERS}/nlohmann SYMBOLIC)
  endif()
  # Debian's /usr/include/httplib.h only declares (its code is in a Linux
  # shared library); the header-only original comes from the source package.
  if(DEFINED ENV{NIMBREL_SRC_DIR})
    set(nimbrel_httplib_h "$ENV{NIMBREL_SRC_DIR}/cpp-httplib/httplib.h")
  else()
    set(nimbrel_httplib_h "$ENV{HOME}/.cache/nimbrel/src/cpp-httplib/httplib.h")
  endif()
  file(REMOVE ${NIMBREL_HOST_HEADERS}/httplib.h)
  file(CREATE_LINK ${nimbrel_httplib_h} ${NIMBREL_HOST_HEADERS}/httplib.h SYMBOLIC)
  include_directories(SYSTEM ${NIMBREL_HOST_HEADERS})
endif()

# Drops the sources of the other operating system: foo_linux.cpp, foo_windows.cpp,
# and the same for tests (foo_linux_test.cpp).
function(nimbrel_filter_os var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# nimbrel_library(<name> [DEPS targets...] [LINUX_DEPS ...] [WINDOWS_DEPS ...])
# A static library of every .cpp in the current folder (this OS's only).
function(nimbrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LINUX_DEPS;WINDOWS_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  nimbrel_filter_os(srcs)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${NIMBREL_WARNINGS})
  nimbrel_use_pch(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(WIN32)
    target_link_libraries(${name} PUBLIC ${ARG_WINDOWS_DEPS})
  else()
    target_link_libraries(${name} PUBLIC ${ARG_LINUX_DEPS})
  endif()
endfunction()

# nimbrel_tests(<suite> LABEL <label> [DEPS targets...] [SOURCES files...])
# One test program of every *_test.cpp in the current folder. On Linux each test
# case is a CTest test with the label; the Windows build registers the program as
# one test labelled "windows", runs it under Wine and has it write its report
# to <suite>_test.xml next to itself.
function(nimbrel_tests suite)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  nimbrel_filter_os(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(${suite}_test ${srcs} ${ARG_SOURCES})
  target_include_directories(${suite}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${suite}_test PRIVATE ${NIMBREL_WARNINGS})
  target_link_libraries(${suite}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  nimbrel_use_pch(${suite}_test TESTS)
  if(WIN32)
    # Its report names each case that failed or was skipped (scripts/test
    # reads it); Wine sees the build folder on drive Z:.
    add_test(NAME ${suite}_test COMMAND ${suite}_test --gtest_brief=1
                                        --gtest_output=xml:Z:${CMAKE_CURRENT_BINARY_DIR}/${suite}_test.xml)
    set_tests_properties(${suite}_test PROPERTIES LABELS windows TIMEOUT 600)
    # Programs that change what Nimbrel keeps under fixed names in the one
    # Wine prefix (its login item, WinFsp's install key) never run at once
    # under ctest -j.
    set(locks "")
    if(suite MATCHES "^(shell|packaging)$")
      list(APPEND locks wine-login-item)
    endif()
    if(suite MATCHES "^(cli|mount|packaging)$")
      list(APPEND locks wine-winfsp-key)
    endif()
    if(locks)
      set_tests_properties(${suite}_test PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  else()
    gtest_discover_tests(${suite}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
  endif()
endfunction()
