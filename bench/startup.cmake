# Start-up to first paint and the command round trip of the real program: with
# the small test page (it reports its first paint and times commands), and with
# the built page (time until its page has loaded).
if(TARGET zarvo-client-fixture)
  add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
  target_include_directories(startup_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(startup_bench PRIVATE Threads::Threads)
  target_compile_definitions(startup_bench PRIVATE
    ZARVO_CLIENT_FIXTURE="$<TARGET_FILE:zarvo-client-fixture>"
    ZARVO_CLIENT="$<TARGET_FILE:zarvo-client>")
  add_dependencies(startup_bench zarvo-client zarvo-client-fixture)
endif()
