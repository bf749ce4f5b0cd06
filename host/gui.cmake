# The GUI half of the host: the page build, the embedded asset table, the GTK shell (hg_gui)
# and the `hourglade` executable. Included from host/CMakeLists.txt when HOURGLADE_GUI is on.

pkg_check_modules(GUI REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 gio-unix-2.0 dbusmenu-glib-0.4)

set(HOURGLADE_PAGE_DIST "${PROJECT_SOURCE_DIR}/dist" CACHE PATH
    "Where the page build writes the files that are embedded into the host")
set(HG_REPO "${PROJECT_SOURCE_DIR}")

# --- The page build: `npm --prefix page run build` with the deployment's constants ----------
# The page words some texts for the platform it is built for (where the login is kept).
if(APPLE)
  set(HG_PAGE_PLATFORM macos)
else()
  set(HG_PAGE_PLATFORM linux)
endif()
find_program(NPM npm REQUIRED)
file(GLOB_RECURSE HG_PAGE_SOURCES CONFIGURE_DEPENDS
  ${HG_REPO}/page/src/* ${HG_REPO}/page/styles/* ${HG_REPO}/page/fonts/*)
list(APPEND HG_PAGE_SOURCES ${HG_REPO}/page/index.html ${HG_REPO}/page/package.json
  ${HG_REPO}/page/vite.config.ts ${HG_REPO}/page/build-constants.ts)
set(HG_PAGE_STAMP ${CMAKE_CURRENT_BINARY_DIR}/generated/page-build.stamp)
add_custom_command(
  OUTPUT ${HG_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env
    "VITE_API_ORIGIN=${HOURGLADE_API_ORIGIN}"
    "VITE_AUTH_URL=${HOURGLADE_AUTH_URL}"
    "VITE_AUTH_PUBLIC_KEY=${HOURGLADE_AUTH_PUBLIC_KEY}"
    "VITE_PRIVACY_URL=${HOURGLADE_PRIVACY_URL}"
    "VITE_TERMS_URL=${HOURGLADE_TERMS_URL}"
    "VITE_SUPPORT_URL=${HOURGLADE_SUPPORT_URL}"
    "VITE_PLATFORM=${HG_PAGE_PLATFORM}"
    "HOURGLADE_PAGE_OUT_DIR=${HOURGLADE_PAGE_DIST}"
    ${NPM} --prefix ${HG_REPO}/page run build
  COMMAND ${CMAKE_COMMAND} -E touch ${HG_PAGE_STAMP}
  DEPENDS ${HG_PAGE_SOURCES}
  COMMENT "Building the page into ${HOURGLADE_PAGE_DIST}"
  VERBATIM)

# --- The embedded asset table --------------------------------------------------------------
add_executable(embed_assets tools/embed_assets.cpp assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(embed_assets PRIVATE PkgConfig::ASSET_CODECS)

set(HG_ASSET_TABLE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${HG_ASSET_TABLE}
  COMMAND embed_assets ${HOURGLADE_PAGE_DIST} ${HG_ASSET_TABLE}
  DEPENDS embed_assets ${HG_PAGE_STAMP}
  COMMENT "Embedding the page's assets"
  VERBATIM)

# The default window icon, as PNG bytes.
set(HG_WINDOW_ICON ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${HG_WINDOW_ICON}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${HG_REPO}/icons/32x32.png -DOUTPUT=${HG_WINDOW_ICON}
          -DSYMBOL=kWindowIconPng -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_bytes.cmake
  DEPENDS ${HG_REPO}/icons/32x32.png ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_bytes.cmake
  VERBATIM)

# --- The GTK shell and start-up --------------------------------------------------------------
file(GLOB HG_GUI_SOURCES CONFIGURE_DEPENDS shell/gtk/*.cpp)
add_library(hg_gui STATIC ${HG_GUI_SOURCES} app.cpp ${HG_ASSET_TABLE} ${HG_WINDOW_ICON})
target_link_libraries(hg_gui PUBLIC hg_platform hg_core PkgConfig::GUI)
# The tray's symbolic icon beside the build, for panels to find while the app runs uninstalled
# (the item's IconThemePath); an installed app finds it in the icon theme instead.
set(HG_BUILD_ICONS ${CMAKE_BINARY_DIR}/icons)
configure_file(${HG_REPO}/icons/hourglade-tray-symbolic.svg
               ${HG_BUILD_ICONS}/hourglade-tray-symbolic.svg COPYONLY)
target_compile_definitions(hg_gui PRIVATE HOURGLADE_BUILD_ICONS_DIR="${HG_BUILD_ICONS}")
if(HOURGLADE_AUTOMATION)
  target_compile_definitions(hg_gui PRIVATE HOURGLADE_AUTOMATION=1)
endif()

add_executable(hourglade main.cpp)
target_link_libraries(hourglade PRIVATE hg_gui)

# `make bench`: the shell's figures with the real page (start to first paint, memory, size).
add_executable(bench_shell tests/bench_shell.cpp)
target_link_libraries(bench_shell PRIVATE hg_gui)
target_compile_definitions(bench_shell PRIVATE HOURGLADE_APP_BINARY="$<TARGET_FILE:hourglade>")
# Install rules and the Debian package (`make package`).
include(packaging/package.cmake)
