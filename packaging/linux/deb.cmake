# mirdane_<version>_<arch>.deb, built by `cpack -G DEB` from the install rules in install.cmake.
#
# One package holds the library, the simulated library, the program mirdane, the daemon mirdaned
# (with its unit and sysusers file), the header and development files and the udev rule. It is
# installed from a file (not an archive) by people who want to drive boards and build against
# them; splitting it Debian-archive style (libmirdane1, libmirdane-dev, mirdane) would make them
# install three files for one product, and each part is useless without the udev rule, which
# would then have to live in a fourth. The soname still carries the ABI.
set(MIRDANE_PACKAGE_MAINTAINER "mirdane developers <mirdane@example.org>"
    CACHE STRING "Maintainer field of the .deb (name <address>)")

set(CPACK_PACKAGE_NAME mirdane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MIRDANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MIRDANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ runtime dependencies are read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against the library depend on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library cache is refreshed by dpkg's ldconfig trigger (own scripts, so CPack writes no
# ldconfig calls of its own); postinst applies the udev rule to boards already plugged in. The
# scripts handle mirdaned.service as debhelper's would: deb-systemd-helper keeps its enablement
# across upgrades and removes it on purge, deb-systemd-invoke stops it on remove and restarts it
# on upgrade (1.63 reads DPKG_ROOT, for installs into another root).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
# mirdaned's configuration file is the administrator's once installed: dpkg keeps their changes
# across upgrades and removes it on purge.
if(TARGET mirdaned AND MIRDANED_TOML AND IS_ABSOLUTE "${MIRDANE_CONFIG_DIR}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${MIRDANE_CONFIG_DIR}/mirdaned.toml\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
endif()
# Added to the libraries dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.63)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "drive five- and nine-output USB relay boards
mirdane switches the outputs of USB HID relay boards (five- and nine-output
boards, up to ten at once) and reads them back, through five plain C
functions in libmirdane.so. It holds the library, a simulated library with
the same functions for developing without hardware, the mirdane
command-line program, the mirdaned daemon (HTTP/JSON, server-sent events and a
web panel, with a systemd unit), the C header, CMake and pkg-config files, and
a udev rule that gives the logged-in user and the group mirdane access to the
boards.")

# /usr/share/doc/mirdane: the copyright file and a changelog for this version. The copyright
# file is Debian's machine-readable form of LICENSE: its holder line and its text, indented.
set(MIRDANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mirdane)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MIRDANE_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${MIRDANE_LICENSE}")
set(MIRDANE_COPYRIGHT ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n" "" MIRDANE_LICENSE_TEXT "${MIRDANE_LICENSE}")
string(STRIP "${MIRDANE_LICENSE_TEXT}" MIRDANE_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" MIRDANE_LICENSE_TEXT "${MIRDANE_LICENSE_TEXT}")
string(REPLACE "\n" "\n " MIRDANE_LICENSE_TEXT "${MIRDANE_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
string(TIMESTAMP MIRDANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(mirdane_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${MIRDANE_DOC_DIR})

set(CPACK_GENERATOR DEB)
include(CPack)
