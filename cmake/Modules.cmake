# One helper so every module library is built the same way: its own folder as the
# include root ("module/header.hpp"), a precompiled header for the heavy common
# headers, and the shared building blocks linked in.
set(ZARVO_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(zarvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${ZARVO_SRC_ROOT})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  target_precompile_headers(${name} PRIVATE
    <string> <vector> <memory> <optional> <filesystem> <functional>
    <nlohmann/json.hpp> <fmt/format.h> ${M_PCH})
endfunction()

# A test executable per module, discovered by CTest.
function(zarvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${ZARVO_SRC_ROOT})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <nlohmann/json.hpp>)
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()
