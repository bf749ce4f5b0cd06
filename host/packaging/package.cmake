# What a desktop install puts down, and the Debian package made of it (`make package`).
# Included from host/gui.cmake: only the GUI build has an app to install. The local reference
# service is a development and test tool and installs nothing.

set(HOURGLADE_PACKAGE_MAINTAINER "Hourglade <desktop@hourglade.example>" CACHE STRING
    "The Debian package's maintainer (name and e-mail address)")

include(GNUInstallDirs)
set(HG_PACKAGING ${CMAKE_CURRENT_LIST_DIR})
set(HG_PACKAGE_OUT ${CMAKE_CURRENT_BINARY_DIR}/package)
set(HG_APP_ID com.hourglade.desktop)
set(HG_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/hourglade)

# --- Desktop entry and AppStream metadata ----------------------------------------------------
# The same template as `make run`'s per-user entry, here with the installed command and the
# themed icon's name.
set(APP hourglade)
set(ICON ${HG_APP_ID})
configure_file(${HG_REPO}/host/com.hourglade.desktop.desktop.in
               ${HG_PACKAGE_OUT}/${HG_APP_ID}.desktop @ONLY)
configure_file(${HG_PACKAGING}/com.hourglade.desktop.metainfo.xml.in
               ${HG_PACKAGE_OUT}/${HG_APP_ID}.metainfo.xml @ONLY)
configure_file(${HG_PACKAGING}/copyright.in ${HG_PACKAGE_OUT}/copyright @ONLY)
configure_file(${HG_PACKAGING}/changelog.in ${HG_PACKAGE_OUT}/changelog @ONLY)

# --- Icons: the application icon at the theme's sizes from its vector source -----------------
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(render_icon ${HG_REPO}/host/tools/render_icon.cpp)
target_link_libraries(render_icon PRIVATE PkgConfig::PIXBUF)

set(HG_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(HG_PACKAGE_FILES)
foreach(size IN LISTS HG_ICON_SIZES)
  set(png ${HG_PACKAGE_OUT}/icons/${size}x${size}/${HG_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HG_PACKAGE_OUT}/icons/${size}x${size}
    COMMAND render_icon ${HG_REPO}/icons/icon.svg ${size} ${png}
    DEPENDS render_icon ${HG_REPO}/icons/icon.svg
    VERBATIM)
  list(APPEND HG_PACKAGE_FILES ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# --- Compressed documentation, as Debian keeps it --------------------------------------------
foreach(doc IN ITEMS ${HG_PACKAGING}/hourglade.1 ${HG_PACKAGE_OUT}/changelog)
  get_filename_component(name ${doc} NAME)
  add_custom_command(
    OUTPUT ${HG_PACKAGE_OUT}/${name}.gz
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" gzip ${doc} ${HG_PACKAGE_OUT}/${name}.gz
    DEPENDS ${doc}
    VERBATIM)
  list(APPEND HG_PACKAGE_FILES ${HG_PACKAGE_OUT}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${HG_PACKAGE_FILES})

# --- Install rules ---------------------------------------------------------------------------
# A test build (the local CA trusted, the development page, the test driver's automation) is
# never installed by mistake: `cmake --install` of one stops before it copies anything, unless
# HOURGLADE_INSTALL_TEST_BUILD=1 is in the environment, and then it says what it installs.
set(HG_INSTALL_TEST_SWITCHES)
foreach(switch IN ITEMS HOURGLADE_TRUST_LOCAL_CA HOURGLADE_DEV_PAGE HOURGLADE_AUTOMATION)
  if(${switch})
    list(APPEND HG_INSTALL_TEST_SWITCHES ${switch})
  endif()
endforeach()
if(HG_INSTALL_TEST_SWITCHES)
  list(JOIN HG_INSTALL_TEST_SWITCHES ", " HG_INSTALL_TEST_SWITCHES)
  install(CODE "
    if(NOT \"$ENV{HOURGLADE_INSTALL_TEST_BUILD}\" STREQUAL \"1\")
      message(FATAL_ERROR \"This is a test build (${HG_INSTALL_TEST_SWITCHES}): it is not for installing. Use make package, or set HOURGLADE_INSTALL_TEST_BUILD=1 to install it anyway.\")
    endif()
    message(WARNING \"Installing a test build (${HG_INSTALL_TEST_SWITCHES})\")")
endif()
install(TARGETS hourglade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${HG_PACKAGE_OUT}/${HG_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${HG_PACKAGE_OUT}/${HG_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${HG_REPO}/icons/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${HG_APP_ID}.svg)
# The tray's glyph, named by the tray item so that the panel draws it in its own colour.
install(FILES ${HG_REPO}/icons/hourglade-tray-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)
install(FILES ${HG_PACKAGE_OUT}/hourglade.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${HG_PACKAGE_OUT}/copyright ${HG_PACKAGE_OUT}/changelog.gz
        DESTINATION ${HG_DOC_DIR})
install(FILES ${HG_REPO}/page/fonts/PlusJakartaSans-OFL.txt ${HG_REPO}/page/fonts/GeistMono-OFL.txt
        DESTINATION ${HG_DOC_DIR}/fonts)

# --- The Debian package ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hourglade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Hourglade")
set(CPACK_PACKAGE_CONTACT "${HOURGLADE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "time tracker that lives in the tray")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop client of the Hourglade time-tracking service. The running\n\
time shows in the tray, and the timer starts and stops from a small window\n\
or from the tray menu. A timer started on this computer is stopped after\n\
five minutes without input and when the application quits.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HOURGLADE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A package is made only from a Release build for users: cpack refuses a configuration that
# trusts the local CA, loads the development page or carries the automation.
set(HG_TEST_SWITCHES)
foreach(switch IN ITEMS HOURGLADE_TRUST_LOCAL_CA HOURGLADE_DEV_PAGE HOURGLADE_AUTOMATION)
  if(${switch})
    list(APPEND HG_TEST_SWITCHES ${switch})
  endif()
endforeach()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND HG_TEST_SWITCHES "CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${HG_PACKAGE_OUT}/package_guard.cmake)
if(HG_TEST_SWITCHES)
  list(JOIN HG_TEST_SWITCHES ", " HG_TEST_SWITCHES)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
       "message(FATAL_ERROR \"Not a release configuration (${HG_TEST_SWITCHES}): use make package\")\n")
else()
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "")
endif()
include(CPack)
