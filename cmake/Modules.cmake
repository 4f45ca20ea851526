# One helper so every module library is built the same way: its own folder as the
# include root ("module/header.hpp"), the shared precompiled header, and the
# shared building blocks linked in.
set(ZARVO_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

# One precompiled header per kind of target (module libraries, test programs),
# built once by a small donor target and reused by every target of that kind:
# each target compiling its own copy of the same headers cost about 25 header
# builds of 5-15 s each. A reusing target must compile with the donor's flags
# and macros (g++ refuses a header built otherwise, and -Werror turns that into
# a failed build), so the donors link what every target of their kind links.
# A target that needs extra headers in its PCH (PCH argument) builds its own.
function(_zarvo_module_pch_donor)
  if(TARGET zarvo_pch_module)
    return()
  endif()
  add_library(zarvo_pch_module OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(zarvo_pch_module PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
                        Threads::Threads)
  target_precompile_headers(zarvo_pch_module PRIVATE
    <string> <vector> <memory> <optional> <filesystem> <functional>
    <nlohmann/json.hpp> <fmt/format.h>)
endfunction()

function(_zarvo_test_pch_donor)
  if(TARGET zarvo_pch_test)
    return()
  endif()
  add_library(zarvo_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(zarvo_pch_test PRIVATE GTest::gtest nlohmann_json::nlohmann_json fmt::fmt
                        Threads::Threads)
  target_precompile_headers(zarvo_pch_test PRIVATE <gtest/gtest.h> <string> <vector> <nlohmann/json.hpp>)
  # A header is only reused under the same code model; test programs are plain
  # executables (the compiler's default PIE), whatever the libraries use.
  set_target_properties(zarvo_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

function(zarvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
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

# A test executable per module, discovered by CTest.
function(zarvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${ZARVO_SRC_ROOT})
  # fmt's FMT_SHARED reaches every test, also those that link no module, so that
  # all of them match the shared test header's macros.
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main fmt::fmt)
  _zarvo_test_pch_donor()
  target_precompile_headers(${name} REUSE_FROM zarvo_pch_test)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # FIXTURES: ctest fixtures every test of the program needs (the stand-in game).
  if(T_FIXTURES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" FIXTURES_REQUIRED "${T_FIXTURES}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
