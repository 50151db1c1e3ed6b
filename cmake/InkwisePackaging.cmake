# Installation layout and the Debian packages.
#
# Three packages, as Debian splits a library from the programs using it (CPack components):
#   inkwise            /usr/bin/KDInkwise, /usr/bin/inkwise-cli
#                      /usr/lib/inkwise/kdinkoraserver.sh (the launch script; the autostart entry
#                        runs it), /usr/share/inkwise/logo.png (the tray icon; the program looks
#                        for it next to itself, then in ../share/inkwise), /usr/share/inkwise/web/
#                        (the demo page and inkwise.js; the launch script serves it)
#                      /usr/lib/udev/rules.d/70-inkwise.rules (and the same pads in
#                        /usr/share/metainfo/com.example.inkwise.Inkwise.metainfo.xml),
#                      /etc/xdg/autostart/inkwise.desktop
#                      /usr/share/applications/inkwise.desktop (the applications menu's entry: starts
#                        the service, or shows the running service's window)
#                      /etc/inkwise/origins.conf (the system-wide origin list: empty, its format in
#                        comments; a conffile), /usr/lib/systemd/user/inkwise.service (the systemd
#                        user unit)
#                      man pages of the two programs and the launch script
#   libinkwiselib1     /usr/lib/<multiarch>/libInkwiseLib.so.1 (SONAME libInkwiseLib.so.1)
#   libinkwiselib-dev  /usr/include/InkwiseDevice.h and the link libInkwiseLib.so for linking with
#                      -lInkwiseLib (programs that load the library at run time name the SONAME)
# Each package carries its copyright, changelog and lintian overrides (with the reasons).
#
# Adding a file to the service's package is one line: install() without COMPONENT puts it into
# "inkwise" (the default component below), e.g.
#   install(FILES packaging/inkwise.service DESTINATION lib/systemd/user)
# Files for /etc go to ${INKWISE_ETC}, which is /etc for the prefix /usr (the package) and
# <prefix>/etc otherwise; list them in packaging/debian/conffiles, e.g.
#   install(FILES packaging/origins.conf DESTINATION ${INKWISE_ETC}/inkwise)
#
# `cmake --install build --prefix DIR` lays out the same files below DIR (etc/ too). The installed
# programs carry no RPATH (Debian forbids one): below a private prefix they find the library
# with LD_LIBRARY_PATH=DIR/lib/<multiarch>. `cpack` (in the build directory) builds the .debs.

# The udev rule is written from the library's list of supported pads (scripts/pad-ids), at
# configure time and again whenever the list changes: build/packaging/70-inkwise.rules.
set(INKWISE_UDEV_RULE ${CMAKE_BINARY_DIR}/packaging/70-inkwise.rules)
set(INKWISE_PAD_LIST ${CMAKE_SOURCE_DIR}/basebank/baselib/api/SupportedPads.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${INKWISE_PAD_LIST} ${CMAKE_SOURCE_DIR}/scripts/pad-ids)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/pad-ids --udev
                OUTPUT_VARIABLE INKWISE_UDEV_RULE_TEXT RESULT_VARIABLE INKWISE_PAD_IDS_STATUS)
if(NOT INKWISE_PAD_IDS_STATUS EQUAL 0)
  message(FATAL_ERROR "scripts/pad-ids could not read ${INKWISE_PAD_LIST}")
endif()
file(CONFIGURE OUTPUT ${INKWISE_UDEV_RULE} CONTENT "${INKWISE_UDEV_RULE_TEXT}" @ONLY)
# The AppStream metadata beside the rule names the same pads (USB modaliases): software centres
# offer the package for them.
set(INKWISE_METAINFO ${CMAKE_BINARY_DIR}/packaging/com.example.inkwise.Inkwise.metainfo.xml)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/pad-ids --metainfo
                OUTPUT_VARIABLE INKWISE_METAINFO_TEXT RESULT_VARIABLE INKWISE_PAD_IDS_STATUS)
if(NOT INKWISE_PAD_IDS_STATUS EQUAL 0)
  message(FATAL_ERROR "scripts/pad-ids could not read ${INKWISE_PAD_LIST}")
endif()
file(CONFIGURE OUTPUT ${INKWISE_METAINFO} CONTENT "${INKWISE_METAINFO_TEXT}" @ONLY)

if(NOT TARGET KDInkwise OR NOT TARGET InkwiseLib)
  message(STATUS "Packaging: KDInkwise or libInkwiseLib.so is not built; no install rules")
  return()
endif()

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME inkwise)
# The multiarch directory ("x86_64-linux-gnu" on amd64), whatever the prefix.
set(INKWISE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(INKWISE_PKGLIBDIR lib/inkwise)
set(INKWISE_PKGDATADIR share/inkwise)
set(INKWISE_MANDIR share/man/man1)
set(INKWISE_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
# The prefix is known only when installing: the installation works out the configuration
# directory relative to it ("../etc" below /usr), and install() rules name it through INKWISE_ETC.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(INKWISE_SYSCONFDIR "../etc")
  else()
    set(INKWISE_SYSCONFDIR "etc")
  endif()
]] ALL_COMPONENTS)
set(INKWISE_ETC "\${INKWISE_SYSCONFDIR}")

# --- the library and its development files ------------------------------------------------
install(TARGETS InkwiseLib LIBRARY DESTINATION ${INKWISE_LIBDIR} COMPONENT libinkwiselib1
        NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/device_api/InkwiseDevice.h DESTINATION include COMPONENT dev)

# --- the service's package ----------------------------------------------------------------
install(TARGETS KDInkwise RUNTIME DESTINATION bin)
if(TARGET inkwise-cli)
  install(TARGETS inkwise-cli RUNTIME DESTINATION bin)
endif()
install(PROGRAMS ${INKWISE_PACKAGING}/kdinkoraserver.sh DESTINATION ${INKWISE_PKGLIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/service/tray/logo.png DESTINATION ${INKWISE_PKGDATADIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${INKWISE_PKGDATADIR}/web
        FILES_MATCHING PATTERN "*.html" PATTERN "*.js" PATTERN "*.css" PATTERN "*.png" PATTERN "*.svg"
        PATTERN "*.pem")
install(FILES ${INKWISE_UDEV_RULE} DESTINATION lib/udev/rules.d)
install(FILES ${INKWISE_METAINFO} DESTINATION share/metainfo)

# Man pages and changelogs are installed compressed (gzip -n: the same bytes on every build).
set(INKWISE_GZ_DIR ${CMAKE_BINARY_DIR}/packaging)
set(INKWISE_GZ_FILES "")
foreach(source IN ITEMS man/KDInkwise.1 man/inkwise-cli.1 man/kdinkoraserver.sh.1 debian/changelog)
  get_filename_component(name ${source} NAME)
  set(gz ${INKWISE_GZ_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${INKWISE_GZ_DIR}
    COMMAND gzip -9 -n -c ${INKWISE_PACKAGING}/${source} > ${gz}
    DEPENDS ${INKWISE_PACKAGING}/${source}
    COMMENT "Compressing ${source}")
  list(APPEND INKWISE_GZ_FILES ${gz})
endforeach()
add_custom_target(inkwise_packaging_files ALL DEPENDS ${INKWISE_GZ_FILES})
install(FILES ${INKWISE_GZ_DIR}/KDInkwise.1.gz ${INKWISE_GZ_DIR}/inkwise-cli.1.gz
              ${INKWISE_GZ_DIR}/kdinkoraserver.sh.1.gz DESTINATION ${INKWISE_MANDIR})

# Copyright, changelog and lintian overrides of each package.
foreach(component IN ITEMS inkwise libinkwiselib1 dev)
  set(package ${component})
  if(component STREQUAL "dev")
    set(package libinkwiselib-dev)
  endif()
  install(FILES ${INKWISE_PACKAGING}/debian/copyright ${INKWISE_GZ_DIR}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
  install(FILES ${INKWISE_PACKAGING}/debian/lintian/${package}
          DESTINATION share/lintian/overrides COMPONENT ${component})
endforeach()

# The system-wide origin list, empty but for its format in comments (a conffile of the package,
# never rewritten: administrators and inkwise-cli add files to origins.d beside it).
install(FILES ${INKWISE_PACKAGING}/origins.conf DESTINATION ${INKWISE_ETC}/inkwise)

# The autostart entry names the launch script and the icon, the systemd user unit the program and
# the web pages, by their installed paths (known only when installing: cpack installs with /usr).
install(CODE "set(INKWISE_PACKAGING \"${INKWISE_PACKAGING}\")
  set(INKWISE_GENERATED \"${CMAKE_BINARY_DIR}/packaging\")
  set(INKWISE_PKGLIBDIR \"${INKWISE_PKGLIBDIR}\")
  set(INKWISE_PKGDATADIR \"${INKWISE_PKGDATADIR}\")")
install(CODE [[
  set(INKWISE_LAUNCH_SCRIPT "${CMAKE_INSTALL_PREFIX}/${INKWISE_PKGLIBDIR}/kdinkoraserver.sh")
  set(INKWISE_ICON "${CMAKE_INSTALL_PREFIX}/${INKWISE_PKGDATADIR}/logo.png")
  configure_file("${INKWISE_PACKAGING}/inkwise.desktop.in" "${INKWISE_GENERATED}/inkwise.desktop" @ONLY)
  configure_file("${INKWISE_PACKAGING}/inkwise-menu.desktop.in" "${INKWISE_GENERATED}/applications/inkwise.desktop"
                 @ONLY)
  set(INKWISE_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(INKWISE_WEB_DIR "${CMAKE_INSTALL_PREFIX}/${INKWISE_PKGDATADIR}/web")
  configure_file("${INKWISE_PACKAGING}/inkwise.service.in" "${INKWISE_GENERATED}/inkwise.service" @ONLY)
]])
install(FILES ${CMAKE_BINARY_DIR}/packaging/inkwise.desktop DESTINATION ${INKWISE_ETC}/xdg/autostart)
install(FILES ${CMAKE_BINARY_DIR}/packaging/applications/inkwise.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/inkwise.service DESTINATION lib/systemd/user)

# --- Debian packages -----------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "inkwise")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages are built on the release they are for: their library dependencies are what
# dpkg-shlibdeps finds on the building system. Their version names that release ("0.1.0~deb13"),
# and so their files (inkwise_0.1.0~deb13_amd64.deb); "~" sorts before the plain version, and
# deb12 before deb13, so an upgrade of the system to the next release takes its package.
# INKWISE_PACKAGE_RELEASE: from /etc/os-release ("deb12" on Debian 12), "" for none.
if(NOT DEFINED INKWISE_PACKAGE_RELEASE)
  set(INKWISE_PACKAGE_RELEASE "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release inkwise_os_id REGEX "^ID=")
    file(STRINGS /etc/os-release inkwise_os_version REGEX "^VERSION_ID=")
    if(inkwise_os_id STREQUAL "ID=debian" AND inkwise_os_version MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
      set(INKWISE_PACKAGE_RELEASE "deb${CMAKE_MATCH_1}")
    endif()
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
if(INKWISE_PACKAGE_RELEASE)
  string(APPEND CPACK_DEBIAN_PACKAGE_VERSION "~${INKWISE_PACKAGE_RELEASE}")
endif()
set(CPACK_PACKAGE_CONTACT "Inkwise developers <dev@inkwise.example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The autostart entry goes to /etc: install into a staging root with the real prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL inkwise libinkwiselib1 dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies between the packages (exact version) come from the components' DEPENDS; library
# dependencies from dpkg-shlibdeps, which finds libInkwiseLib.so.1 in the build tree.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Extended descriptions: lines of at most 80 characters (CPack indents them).
set(CPACK_DEBIAN_INKWISE_PACKAGE_NAME "inkwise")
set(CPACK_DEBIAN_INKWISE_PACKAGE_SECTION "utils")
set(CPACK_COMPONENT_INKWISE_DESCRIPTION "USB signature pad service for web pages
KDInkwise lets web pages in a browser on this computer use a USB signature
pad: a tray service with a WebSocket server on 127.0.0.1:12351 that pages use
to read the pad, capture signatures and ask for ratings. Also contains the
command-line tool inkwise-cli, a demo page and the udev rule that lets the
user at the desktop open the pad.")
# killall: the tray's exit action; zip/unzip: folders sent to and from the pad; qtwayland5: Qt's
# Wayland platform, so that the service runs as a native client of a Wayland session without
# XWayland (without it Qt needs X). The tray speaks StatusNotifierItem over the session bus
# through Qt's own D-Bus library (a dependency of libqt5gui5), or XEmbed where no such host runs.
set(CPACK_DEBIAN_INKWISE_PACKAGE_DEPENDS "psmisc")
set(CPACK_DEBIAN_INKWISE_PACKAGE_RECOMMENDS "zip, unzip, qtwayland5")
set(CPACK_DEBIAN_INKWISE_PACKAGE_CONTROL_EXTRA ${INKWISE_PACKAGING}/debian/conffiles
    ${INKWISE_PACKAGING}/debian/postinst ${INKWISE_PACKAGING}/debian/prerm ${INKWISE_PACKAGING}/debian/postrm)
set(CPACK_COMPONENT_INKWISE_DEPENDS libinkwiselib1)

set(CPACK_DEBIAN_LIBINKWISELIB1_PACKAGE_NAME "libinkwiselib1")
set(CPACK_DEBIAN_LIBINKWISELIB1_PACKAGE_SECTION "libs")
set(CPACK_COMPONENT_LIBINKWISELIB1_DESCRIPTION "USB signature pad library
libInkwiseLib talks to Inkwise USB signature pads over HID: device information,
signature capture as pen samples, rating prompts, pictures and files for the
pad's screen, and unplugging and replugging, behind a flat C interface.")
# The ldconfig trigger (CPack writes no triggers file of its own).
set(CPACK_DEBIAN_LIBINKWISELIB1_PACKAGE_CONTROL_EXTRA ${INKWISE_PACKAGING}/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libinkwiselib-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DESCRIPTION "USB signature pad library (development files)
The C header InkwiseDevice.h and the link libInkwiseLib.so, for building
programs that use Inkwise USB signature pads through libInkwiseLib.")
set(CPACK_COMPONENT_DEV_DEPENDS libinkwiselib1)
include(CPack)
