# Installation layout and the Debian package.
#
#   <prefix>/bin/KDInkwise, bin/logo.png (the tray icon lies next to the program),
#   bin/kdinkoraserver.sh (the launch script), bin/inkwise-cli
#   <prefix>/lib/libInkwiseLib.so       (the programs find it through $ORIGIN/../lib)
#   <prefix>/include/InkwiseDevice.h
#   <prefix>/share/inkwise/web/...      (the demo page and inkwise.js; the launch script serves it)
#   <prefix>/lib/udev/rules.d/70-inkwise.rules
#   XDG autostart entry: /etc/xdg/autostart/inkwise.desktop when the prefix is /usr (as in the
#   package), else <prefix>/etc/xdg/autostart/inkwise.desktop
#   The system-wide origin list (empty, its format in comments): /etc/inkwise/origins.conf, or
#   <prefix>/etc/inkwise/origins.conf likewise
#   <prefix>/lib/systemd/user/inkwise.service (the systemd user unit)
#
# `cmake --install build --prefix DIR` stays inside DIR; `cpack` (in the build directory) builds
# the .deb with prefix /usr.
if(NOT TARGET KDInkwise OR NOT TARGET InkwiseLib)
  message(STATUS "Packaging: KDInkwise or libInkwiseLib.so is not built; no install rules")
  return()
endif()

install(TARGETS KDInkwise RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/service/tray/logo.png DESTINATION bin)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/kdinkoraserver.sh DESTINATION bin)
install(TARGETS InkwiseLib LIBRARY DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/device_api/InkwiseDevice.h DESTINATION include)
if(TARGET inkwise-cli)
  install(TARGETS inkwise-cli RUNTIME DESTINATION bin)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/inkwise/web
        FILES_MATCHING PATTERN "*.html" PATTERN "*.js" PATTERN "*.css" PATTERN "*.png" PATTERN "*.svg")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-inkwise.rules DESTINATION lib/udev/rules.d)

# The autostart entry names the launch script by its installed path; which directory the desktop
# reads it from depends on the prefix, known only when installing (cpack installs with /usr).
set(INKWISE_DESKTOP_TEMPLATE ${CMAKE_SOURCE_DIR}/packaging/inkwise.desktop.in)
install(CODE "set(INKWISE_DESKTOP_TEMPLATE \"${INKWISE_DESKTOP_TEMPLATE}\")")
install(CODE "set(INKWISE_ORIGINS_CONF \"${CMAKE_SOURCE_DIR}/packaging/origins.conf\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_inkwise_autostart "$ENV{DESTDIR}/etc/xdg/autostart")
  else()
    set(_inkwise_autostart "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
  endif()
  set(INKWISE_LAUNCH_SCRIPT "${CMAKE_INSTALL_PREFIX}/bin/kdinkoraserver.sh")
  set(INKWISE_ICON "${CMAKE_INSTALL_PREFIX}/bin/logo.png")
  configure_file("${INKWISE_DESKTOP_TEMPLATE}" "${_inkwise_autostart}/inkwise.desktop" @ONLY)
  message(STATUS "Installing: ${_inkwise_autostart}/inkwise.desktop")
  # file(INSTALL) puts DESTDIR in front of the destination itself.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(_inkwise_etc "/etc")
  else()
    set(_inkwise_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  file(INSTALL "${INKWISE_ORIGINS_CONF}" DESTINATION "${_inkwise_etc}/inkwise"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])

# The systemd user unit names the program and the web pages by their installed paths.
set(INKWISE_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/packaging/inkwise.service.in)
install(CODE "set(INKWISE_UNIT_TEMPLATE \"${INKWISE_UNIT_TEMPLATE}\")")
install(CODE [[
  set(INKWISE_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(INKWISE_WEB_DIR "${CMAKE_INSTALL_PREFIX}/share/inkwise/web")
  configure_file("${INKWISE_UNIT_TEMPLATE}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/inkwise.service" @ONLY)
  message(STATUS "Installing: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/inkwise.service")
]])

# --- Debian package ----------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "inkwise")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Inkwise developers <dev@inkwise.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB signature pad service for web pages")
set(CPACK_PACKAGE_DESCRIPTION "KDInkwise lets web pages in a browser on this computer use a USB \
signature pad: a tray service with a WebSocket server on 127.0.0.1:12351, the device library \
libInkwiseLib.so, the command-line tool inkwise-cli and a demo page.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The autostart entry goes to /etc: install into a staging root with the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from dpkg-shlibdeps; the rest are programs the service runs:
# killall (the tray's exit action), zip/unzip (folders sent to and from the pad).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "psmisc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zip, unzip")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
