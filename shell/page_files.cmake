# The page's files, embedded into desktop-shell, and the bridge's messages (page/): shared
# by the GTK window (gtk/) and the page server (page_server/). Included by shell/CMakeLists.txt.
set(VARDEL_PAGE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/page)

# The built page. Without a build of ui/ a small placeholder page is embedded
# so that the program still starts and says what is missing.
set(VARDEL_UI_DIST ${CMAKE_SOURCE_DIR}/ui/dist CACHE PATH "Built page embedded into desktop-shell")
if(EXISTS ${VARDEL_UI_DIST}/index.html)
  set(VARDEL_PAGE_DIR ${VARDEL_UI_DIST})
elseif(VARDEL_PACKAGE_ONLY)
  message(FATAL_ERROR "desktop-shell: the package needs the built page in ${VARDEL_UI_DIST} (./x package builds it)")
else()
  message(STATUS "desktop-shell: no built page in ${VARDEL_UI_DIST}; embedding the placeholder page (run ./x to build ui/)")
  set(VARDEL_PAGE_DIR ${VARDEL_PAGE_SOURCE_DIR}/placeholder)
endif()
# CONFIGURE_DEPENDS re-globs at build time, so added or removed files re-run the
# step, and a page built after configuring replaces the placeholder.
file(GLOB_RECURSE VARDEL_PAGE_FILES CONFIGURE_DEPENDS ${VARDEL_PAGE_DIR}/*)
file(GLOB_RECURSE VARDEL_BUILT_PAGE_FILES CONFIGURE_DEPENDS ${VARDEL_UI_DIST}/*)

set(VARDEL_PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp)
if(WIN32)
  # No zlib for MinGW here: the files go in as they are, through the assembler.
  add_custom_command(
    OUTPUT ${VARDEL_PAGE_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${VARDEL_PAGE_DIR} -DOUTPUT=${VARDEL_PAGE_SOURCE}
            -P ${VARDEL_PAGE_SOURCE_DIR}/embed_page_stored.cmake
    DEPENDS ${VARDEL_PAGE_SOURCE_DIR}/embed_page_stored.cmake ${VARDEL_PAGE_FILES}
    COMMENT "Embedding the page from ${VARDEL_PAGE_DIR}"
    VERBATIM)
  add_library(vardel_page_files STATIC ${VARDEL_PAGE_SOURCE_DIR}/assets.cpp ${VARDEL_PAGE_SOURCE_DIR}/mime_types.cpp
              ${VARDEL_PAGE_SOURCE_DIR}/bridge_protocol.cpp ${VARDEL_PAGE_SOURCE_DIR}/bridge_scripts.cpp)
else()
  find_package(ZLIB REQUIRED)
  # Build-time tool: zlib-compresses every file of the page into a C++ table.
  add_executable(vardel-embed-assets ${VARDEL_PAGE_SOURCE_DIR}/embed_assets.cpp ${VARDEL_PAGE_SOURCE_DIR}/mime_types.cpp)
  target_link_libraries(vardel-embed-assets PRIVATE ZLIB::ZLIB vardel_common vardel_options)
  add_custom_command(
    OUTPUT ${VARDEL_PAGE_SOURCE}
    COMMAND vardel-embed-assets ${VARDEL_PAGE_DIR} ${VARDEL_PAGE_SOURCE}
    DEPENDS vardel-embed-assets ${VARDEL_PAGE_FILES}
    COMMENT "Embedding the page from ${VARDEL_PAGE_DIR}"
    VERBATIM)
  add_library(vardel_page_files STATIC ${VARDEL_PAGE_SOURCE_DIR}/assets.cpp ${VARDEL_PAGE_SOURCE_DIR}/mime_types.cpp
              ${VARDEL_PAGE_SOURCE_DIR}/bridge_protocol.cpp ${VARDEL_PAGE_SOURCE_DIR}/bridge_scripts.cpp)
  target_link_libraries(vardel_page_files PUBLIC ZLIB::ZLIB)
  target_compile_definitions(vardel_page_files PRIVATE VARDEL_PAGE_DEFLATED=1)
endif()
target_link_libraries(vardel_page_files PUBLIC vardel_shell_core vardel_common vardel_options vardel_third_party)

# The page table alone, so tests can inspect exactly what the program serves.
add_library(vardel_embedded_page STATIC ${VARDEL_PAGE_SOURCE})
target_link_libraries(vardel_embedded_page PUBLIC vardel_page_files vardel_options)
