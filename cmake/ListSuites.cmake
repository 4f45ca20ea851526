# Run after a test program is linked (see zarvo_test): lists its GoogleTest
# suites and writes the CTest file that registers one test per suite, each run
# as `program --gtest_filter=Suite.*` in a process of its own.
#
# -D PROGRAM=<test program> -D NAME=<target name> -D OUT=<file to write>
# -D WORKDIR=<working directory>
if(NOT PROGRAM OR NOT OUT)
  message(FATAL_ERROR "ListSuites.cmake needs PROGRAM and OUT")
endif()
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 60
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE listed
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${errors}")
endif()

# Suites are the lines that do not start with a blank: "Suite." or, for typed
# and parameterised suites, "Prefix/Suite.  # TypeParam = ..." / "Prefix/Suite/0.".
string(REPLACE ";" "\\;" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(suites "")
foreach(line IN LISTS lines)
  # (gtest_main's "Running main() from ..." line has blanks before any dot)
  if(line MATCHES "^([^ ]+)\\.( +#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(text "")
foreach(suite IN LISTS suites)
  set(test "${NAME}:${suite}")
  string(APPEND text
    "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==])\n"
    "list(APPEND ${NAME}_TESTS [==[${test}]==])\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
