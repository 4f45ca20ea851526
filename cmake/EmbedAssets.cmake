# The page inside the program: optionally built with npm, then every file of the
# built folder is brotli-compressed by a small host tool and linked in through
# an assembly file of .incbin lines, with an index the shell looks files up in.
#
#   ZARVO_PAGE_DIR  the built page that the program embeds (default ui/dist).
#                   Tests point it at tests/platform/fixtures/page.
#   ZARVO_BUILD_UI  when ON and ui/package.json exists, the default page folder
#                   is (re)built with npm before it is embedded.
include_guard(GLOBAL)

set(ZARVO_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(ZARVO_PAGE_DIR "${ZARVO_UI_DIR}/dist" CACHE PATH "Built page folder that the program embeds")

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# Built for the build machine first; it only needs the type table of the shell.
add_executable(zarvo-embed ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp ${CMAKE_SOURCE_DIR}/src/platform/mime.cpp)
target_include_directories(zarvo-embed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(zarvo-embed PRIVATE PkgConfig::BROTLI)

# The npm build of the page, as one stamp file that the embedding depends on.
set(ZARVO_PAGE_BUILD_STAMP "")
get_filename_component(_zarvo_page_dir_real "${ZARVO_PAGE_DIR}" ABSOLUTE)
get_filename_component(_zarvo_ui_dist_real "${ZARVO_UI_DIR}/dist" ABSOLUTE)
if(ZARVO_BUILD_UI AND EXISTS "${ZARVO_UI_DIR}/package.json" AND _zarvo_page_dir_real STREQUAL _zarvo_ui_dist_real)
  find_program(ZARVO_NPM npm REQUIRED)
  file(GLOB_RECURSE _zarvo_ui_sources CONFIGURE_DEPENDS
    "${ZARVO_UI_DIR}/src/*" "${ZARVO_UI_DIR}/public/*")
  # The page's build writes its contract module itself; the contract is the input.
  list(FILTER _zarvo_ui_sources EXCLUDE REGEX "\\.gen\\.ts$")
  file(GLOB _zarvo_contract CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/commands/contract/*.json")
  file(GLOB _zarvo_ui_top CONFIGURE_DEPENDS
    "${ZARVO_UI_DIR}/*.html" "${ZARVO_UI_DIR}/*.json" "${ZARVO_UI_DIR}/*.ts" "${ZARVO_UI_DIR}/*.mjs"
    "${ZARVO_UI_DIR}/*.js")
  set(ZARVO_PAGE_BUILD_STAMP "${CMAKE_BINARY_DIR}/page-build.stamp")
  add_custom_command(
    OUTPUT "${ZARVO_PAGE_BUILD_STAMP}"
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ZARVO_UI_DIR} -DNPM=${ZARVO_NPM} -DSTAMP=${ZARVO_PAGE_BUILD_STAMP}
            -P ${CMAKE_SOURCE_DIR}/cmake/BuildPage.cmake
    DEPENDS ${_zarvo_ui_sources} ${_zarvo_ui_top} ${_zarvo_contract} ${CMAKE_SOURCE_DIR}/scripts/gen-contract.mjs
            ${CMAKE_SOURCE_DIR}/cmake/BuildPage.cmake
    COMMENT "Building the page with npm"
    USES_TERMINAL
    VERBATIM)
endif()

# zarvo_embed_page(<name> <page dir> <out var>): generates <name>_assets.S and
# <name>_assets.cpp (defining zarvo::platform::<name>_assets()) and puts their
# paths into <out var> for a target's sources.
function(zarvo_embed_page name page_dir out_var)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(outputs "${out_dir}/${name}_assets.S" "${out_dir}/${name}_assets.cpp")
  set(files "")
  if(IS_DIRECTORY "${page_dir}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${page_dir}/*")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND zarvo-embed "${page_dir}" "${out_dir}" "${name}"
    DEPENDS zarvo-embed ${files} ${E_DEPENDS}
    COMMENT "Embedding the page ${page_dir}"
    VERBATIM)
  set_source_files_properties(${outputs} PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON
                              SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
