# One helper so every module library is built the same way: its own folder as the
# include root ("module/header.hpp"), the shared precompiled header, and the
# shared building blocks linked in.
set(ZARVO_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# Test programs link as position-dependent executables (their
# POSITION_INDEPENDENT_CODE is OFF, see zarvo_test): CMake passes -no-pie only
# once this check has run, and without it g++ links them as PIE. A sanitizer
# test program then spends about a quarter of its start-up applying some
# 950,000 relative relocations, and ctest starts one process per test (net_tests
# under ASan: 0.87 against 0.66 CPU seconds before its first test).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# One precompiled header per kind of target (module libraries, test programs),
# built once by a small donor target and reused by every target of that kind:
# each target compiling its own copy of the same headers cost about 25 header
# builds of 5-15 s each. A reusing target must compile with the donor's flags
# and macros (g++ refuses a header built otherwise, and -Werror turns that into
# a failed build), so the donors link what every target of their kind links.
# A target that needs extra headers in its PCH (PCH argument) builds its own.
# Both hold the Asio headers that nearly every unit reaches through the run
# time's tasks: clang instantiates the templates a header's own inline code
# uses once, in the header, which every reusing unit then takes as they are
# (sanitizer builds: 6.5 % less CPU time per unit, paired on six units; the
# release build's g++ measured the same within its noise).
set(ZARVO_SHARED_PCH_HEADERS
  <string> <vector> <memory> <optional> <filesystem> <functional>
  <nlohmann/json.hpp> <fmt/format.h>
  <boost/asio/awaitable.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/strand.hpp> <boost/asio/post.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/cancellation_signal.hpp>)
function(_zarvo_module_pch_donor)
  if(TARGET zarvo_pch_module)
    return()
  endif()
  add_library(zarvo_pch_module OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(zarvo_pch_module PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
                        Threads::Threads)
  target_precompile_headers(zarvo_pch_module PRIVATE ${ZARVO_SHARED_PCH_HEADERS})
endfunction()

# name: zarvo_pch_test, or zarvo_pch_test_check for the programs a CI release
# build only compiles (unoptimised: a header built at another -O is refused).
function(_zarvo_test_pch_donor name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest Boost::headers nlohmann_json::nlohmann_json fmt::fmt
                        Threads::Threads)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <nlohmann/json.hpp>
                            ${CMAKE_SOURCE_DIR}/tests/support/json_print.hpp
                            <boost/asio/awaitable.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp>
                            <boost/asio/thread_pool.hpp> <boost/asio/strand.hpp> <boost/asio/post.hpp>
                            <boost/asio/co_spawn.hpp> <boost/asio/cancellation_signal.hpp>)
  if(name STREQUAL "zarvo_pch_test_check")
    target_compile_options(${name} PRIVATE -O0 -g0)
  endif()
  # A header is only reused under the same code model; test programs are plain
  # executables (the compiler's default PIE), whatever the libraries use.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# The CI's release build compiles every target the README's build does, so
# that a test only one compiler accepts cannot land; the unit test programs
# among them run under the sanitizers (clang), so here they are only compiled
# and linked, unoptimised and without debug information.
option(ZARVO_TESTS_BUILD_CHECK_ONLY "Compile the unit test programs of this build unoptimised, only to check that they build" OFF)

# Module libraries are unity builds like the test programs (see below): a file
# of a module costs 4-5 CPU seconds before its own first line, for the JSON
# and fmt templates the shared header leaves pending, and most modules have
# several files. A name private to a file (anonymous namespace, static) must
# therefore be unique within its module, which also keeps it unambiguous in a
# debugger. SEPARATE lists files that must compile on their own all the same.
option(ZARVO_UNITY_MODULES "Compile each module library's files together in batches" ON)
# Large enough that every module is one unit: a second unit of a module costs
# its own copy of the templates both instantiate (ASan build: content's two
# units 117 CPU seconds, one unit of the same files 87).
set(ZARVO_UNITY_MODULE_BATCH 16 CACHE STRING "Module files per unity unit")

function(zarvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH;SEPARATE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES} ${M_SEPARATE})
  if(ZARVO_UNITY_MODULES)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZARVO_UNITY_MODULE_BATCH})
    if(M_SEPARATE)
      set_source_files_properties(${M_SEPARATE} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # As for the test programs below: in a file included into a unit, a
    # coroutine's frame or a class holding a file's private type is no
    # longer in the main file, and g++ warns about the linkage it has.
    target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(${name} PUBLIC ${ZARVO_SRC_ROOT})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(M_PCH)
    target_precompile_headers(${name} PRIVATE
      <string> <vector> <memory> <optional> <filesystem> <functional>
      <nlohmann/json.hpp> <fmt/format.h> ${M_PCH})
  else()
    _zarvo_module_pch_donor()
    target_precompile_headers(${name} REUSE_FROM zarvo_pch_module)
  endif()
endfunction()

# Test programs are unity builds: a program's files compile in batches of one
# unit each, so the templates they all use (GoogleTest, JSON, Asio, fmt) are
# instantiated and optimised once per batch rather than once per file. The
# nine instances test files (-O2 -g) took 360 CPU seconds one by one and 124 as
# one unit.
option(ZARVO_UNITY_TESTS "Compile each test program's files together in batches" ON)
# Large enough that every program is one unit (SEPARATE files aside): the
# instances tests' 9 files as two units took 125 CPU seconds under ASan, as
# one 77.
set(ZARVO_UNITY_BATCH 16 CACHE STRING "Test files per unity unit")
# CTest runs each test in a process of its own, and a sanitizer test process
# costs 0.1-0.35 CPU seconds before its first test (loading, the sanitizer's
# set-up, registering every test of the program): with 1,188 tests under
# ASan + UBSan and 1,031 under TSan that was some 500 CPU seconds of the CI
# run. The sanitizer presets register one test per suite instead, run as
# `program --gtest_filter=Suite.*`; each test still gets its fixture anew, and
# a failure names the test in the suite's output. Other builds keep one CTest
# test per test, for `ctest -R` on a single one.
option(ZARVO_TESTS_BY_SUITE "Register one CTest test per GoogleTest suite" OFF)

# A test executable per module, discovered by CTest.
#   SOURCES    the test files; LABELS default to `unit`
#   SEPARATE   files of SOURCES that must compile as units of their own (they
#              define a name another file of the program defines too)
#   FIXTURES   ctest fixtures every test of the program needs
#   THREADS or SEQUENTIAL, one of them required for a `unit` program: whether
#              the code the program tests starts threads or shares state
#              between them (THREADS: the run time and task scopes, the
#              dispatcher and jobs, the HTTP client and downloads, game files,
#              launches, running games and the exit watcher, background imports,
#              backups, the logger, the settings store, the App, the window's
#              main-thread hand-off, anything with its own lock, atomic or
#              parallel lanes) or does its work one step after another, even if
#              a step waits on a pool (SEQUENTIAL: parsers, tables, argument
#              building, the contract, a catalogue's requests one by one).
#              THREADS programs are labelled `threads` and built and run again
#              under ThreadSanitizer (target `thread_tests`); ThreadSanitizer
#              finds nothing in a SEQUENTIAL program that the THREADS programs
#              running the same pools and client do not already exercise. When
#              in doubt, THREADS. A program that adds a lock, an atomic, a
#              parallel step or a background task of its own becomes THREADS.
#   PLAIN      some of its checks mean something only in an optimised build
#              without sanitizers (resident memory, NDEBUG-only paths), or a
#              test of it is too large for the sanitizers and skips itself
#              under them (tests/support/sanitizers.hpp): the release stage
#              runs it too (label `plain`, target `release_checks`).
# Programs labelled `unit` are the target `unit_tests`, which the ASan preset
# builds; the THREADS ones are also `thread_tests`, which the TSan preset
# builds (see zarvo_test_groups).
function(zarvo_test name)
  cmake_parse_arguments(T "THREADS;SEQUENTIAL;PLAIN" "" "SOURCES;DEPS;LABELS;FIXTURES;SEPARATE" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_SEPARATE})
  if(ZARVO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZARVO_UNITY_BATCH})
    if(T_SEPARATE)
      set_source_files_properties(${T_SEPARATE} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # A file included into a unit is not the main file to g++, which then
    # warns that every fixture class in an anonymous namespace has internal
    # linkage; within one test program that is what the namespace is for.
    target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${ZARVO_SRC_ROOT})
  # fmt's FMT_SHARED reaches every test, also those that link no module, so that
  # all of them match the shared test header's macros.
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main fmt::fmt)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_PLAIN)
    list(APPEND T_LABELS plain)
  endif()
  set(pch zarvo_pch_test)
  if(ZARVO_TESTS_BUILD_CHECK_ONLY AND NOT ("plain" IN_LIST T_LABELS OR "window" IN_LIST T_LABELS))
    set(pch zarvo_pch_test_check)
    target_compile_options(${name} PRIVATE -O0 -g0)
  endif()
  _zarvo_test_pch_donor(${pch})
  target_precompile_headers(${name} REUSE_FROM ${pch})
  if("plain" IN_LIST T_LABELS OR "window" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZARVO_RELEASE_TEST_PROGRAMS ${name})
  endif()
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZARVO_UNIT_TEST_PROGRAMS ${name})
    # Chosen explicitly, so that a new program that starts threads cannot
    # leave the ThreadSanitizer stage by omission.
    if(T_THREADS STREQUAL T_SEQUENTIAL)
      message(FATAL_ERROR "zarvo_test(${name}): say THREADS or SEQUENTIAL (cmake/Modules.cmake explains which)")
    endif()
    if(T_THREADS)
      list(APPEND T_LABELS threads)
      set_property(GLOBAL APPEND PROPERTY ZARVO_THREAD_TEST_PROGRAMS ${name})
    endif()
  endif()
  # The discovered tests' labels and fixtures are set by a script that CTest
  # runs after the discovered list: properties handed to gtest_discover_tests
  # are passed on as words, so a second label or fixture would read as a
  # property name of its own and be lost.
  if(ZARVO_TESTS_BY_SUITE)
    set(listed "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${name}> -D NAME=${name} -D OUT=${listed}
              -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/ListSuites.cmake
      BYPRODUCTS ${listed}
      VERBATIM)
    set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
    file(WRITE "${include}"
      "if(EXISTS [==[${listed}]==])\n"
      "  include([==[${listed}]==])\n"
      "else()\n"
      "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
      "  set(${name}_TESTS [==[${name}_NOT_BUILT]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  set(props "LABELS [==[${T_LABELS}]==]")
  if(T_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${script}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# After every test folder: the target `unit_tests` builds every program
# labelled `unit` (and what its tests run, through their dependencies), not
# the window program, the window tests or the benchmarks; `thread_tests` the
# same for the programs labelled `threads`. The ASan stage builds the first,
# the TSan stage the second.
function(zarvo_test_groups)
  get_property(programs GLOBAL PROPERTY ZARVO_UNIT_TEST_PROGRAMS)
  add_custom_target(unit_tests)
  add_dependencies(unit_tests ${programs})
  get_property(threaded GLOBAL PROPERTY ZARVO_THREAD_TEST_PROGRAMS)
  add_custom_target(thread_tests)
  add_dependencies(thread_tests ${threaded})
  # What the test script's release stage needs: the program users get, the
  # window tests, the programs labelled `plain`, the dispatcher the page's
  # end-to-end tests drive and the fake services they start (every program of
  # tests/support), and the benchmarks (built, so that they keep compiling;
  # not run). The unit tests themselves run in the sanitizer stages: a third
  # build of every test program finds nothing they don't.
  get_property(release_programs GLOBAL PROPERTY ZARVO_RELEASE_TEST_PROGRAMS)
  add_custom_target(release_checks)
  add_dependencies(release_checks zarvo-client zarvo-ipc-stdio ${release_programs})
  zarvo_depend_on_folder(release_checks ${CMAKE_SOURCE_DIR}/tests/support)
  _zarvo_reuse_module_pch_in(${CMAKE_SOURCE_DIR}/tests)
endfunction()

# The fakes, fixture libraries and helper programs of the tests
# (tests/support and the like) are plain targets that parse the same JSON,
# fmt and Asio headers as the modules: they take a shared precompiled header
# rather than parsing them again in every file. Under clang's sanitizers that
# is about a third of such a file's compile time (fake_catalogs.cpp 15.1 ->
# 9.9 CPU seconds, fake_slp.cpp 14.8 -> 10.3); g++'s optimised units gain
# little and lose nothing. Static libraries are position-independent like the
# modules and take theirs; programs are linked position-dependent like the
# test programs (a sanitizer program then starts without applying hundreds of
# thousands of relocations, and the fakes start many times a run) and take
# a header of the same content built that way. A target with a precompiled
# header of its own, or with other than C++ files, is left alone.
# name: zarvo_pch_program, or zarvo_pch_program_check for programs compiled
# unoptimised only to check that they build (a header built at another -O is
# refused).
function(_zarvo_program_pch_donor name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(${name} PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(${name} PRIVATE ${ZARVO_SHARED_PCH_HEADERS})
  if(name STREQUAL "zarvo_pch_program_check")
    target_compile_options(${name} PRIVATE -O0 -g0)
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# _zarvo_reuse_module_pch_in(<folder> [zarvo_pch_program_check]): every such
# target of the folder and the folders below it; the second argument names
# the programs' donor where they compile unoptimised.
function(_zarvo_reuse_module_pch_in dir)
  set(program_donor zarvo_pch_program)
  if(ARGC GREATER 1)
    set(program_donor ${ARGV1})
  endif()
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(sources ${t} SOURCES)
    # The program's own code (the fixture copy of the client, built from
    # src/, whose start-up the benchmarks compare with the real one's) is
    # built as the program is.
    set(foreign ${sources})
    list(FILTER foreign INCLUDE REGEX "^${ZARVO_SRC_ROOT}/")
    list(FILTER sources EXCLUDE REGEX "\\.(cpp|hpp|h)$")
    if(own OR reused OR sources OR foreign)
      continue()
    endif()
    # The donors' macros (fmt's FMT_SHARED) also where a target uses no fmt:
    # a header built with a macro is refused where it is missing.
    set(macros $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
    if(kind STREQUAL "EXECUTABLE")
      target_compile_definitions(${t} PRIVATE ${macros})
      _zarvo_program_pch_donor(${program_donor})
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_precompile_headers(${t} REUSE_FROM ${program_donor})
    elseif(pic AND program_donor STREQUAL "zarvo_pch_program")
      target_compile_definitions(${t} PRIVATE ${macros})
      _zarvo_module_pch_donor()
      target_precompile_headers(${t} REUSE_FROM zarvo_pch_module)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zarvo_reuse_module_pch_in(${sub} ${program_donor})
  endforeach()
endfunction()

# Makes `target` depend on every program and loadable library a source folder
# (and the folders below it) defines; the release stage builds the benchmarks
# and the page tests' fakes this way without a list that a new one could be
# missing from. Static libraries come along only when something built links
# them: the support folder's fakes for unit tests alone (the OBS and Discord
# fakes, the pack builder) are no work for the release stage.
function(zarvo_depend_on_folder target dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      add_dependencies(${target} ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zarvo_depend_on_folder(${target} ${sub})
  endforeach()
endfunction()
