# Start-up of the real program beside a minimal WebKitGTK program and a
# GIO-only hand-over, both built here, and the command round trip of the
# small test page.
if(TARGET zarvo-client-fixture)
  pkg_check_modules(BENCH_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(baseline_webview ${CMAKE_CURRENT_LIST_DIR}/baseline_webview.cpp)
  target_link_libraries(baseline_webview PRIVATE PkgConfig::BENCH_WEBVIEW)
  add_executable(baseline_handover ${CMAKE_CURRENT_LIST_DIR}/baseline_handover.cpp)
  target_link_libraries(baseline_handover PRIVATE PkgConfig::GLIB)

  add_executable(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
  target_include_directories(startup_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(startup_bench PRIVATE zarvo_webview_env Threads::Threads)
  target_compile_definitions(startup_bench PRIVATE
    ZARVO_CLIENT_FIXTURE="$<TARGET_FILE:zarvo-client-fixture>"
    ZARVO_CLIENT="$<TARGET_FILE:zarvo-client>"
    ZARVO_BASELINE_WEBVIEW="$<TARGET_FILE:baseline_webview>"
    ZARVO_BASELINE_HANDOVER="$<TARGET_FILE:baseline_handover>")
  add_dependencies(startup_bench zarvo-client zarvo-client-fixture baseline_webview baseline_handover)
endif()
