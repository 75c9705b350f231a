# What `cmake --install` puts on a Linux system, and the .deb built from it (deb.cmake).
#
#   bin/mirdane                           the command-line program
#   share/man/man1/mirdane.1.gz           its manual page (docs/mirdane.1)
#   bin/mirdaned                          the daemon, when built (MIRDANE_BUILD_DAEMON)
#   share/man/man8/mirdaned.8.gz          its manual page (docs/mirdaned.8)
#   lib/systemd/system/mirdaned.service   its systemd unit, running it as the user mirdaned
#   lib/sysusers.d/mirdane.conf           that user and the group mirdane the udev rule names
#   /etc/mirdaned/mirdaned.toml           its configuration file, all commented out (a conffile)
#   include/mirdane.h, mirdane_sim.h      the C header(s)
#   <libdir>/libmirdane.so.1[.0.0], .so   the library, with soname and version links
#   <libdir>/libmirdane-sim.so...         the same five functions on simulated boards
#   <libdir>/cmake/mirdane/               find_package(mirdane CONFIG): mirdane::mirdane, mirdane::sim
#   <libdir>/pkgconfig/mirdane.pc, mirdane-sim.pc
#   lib/udev/rules.d/70-mirdane.rules     access to the boards for the logged-in user
#
# Each piece is installed once its target or file exists, so this file serves the tree at every
# stage. The version everywhere is the one in VERSION (project() reads it).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MIRDANE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mirdane)
# udev reads rules from /usr/lib/udev/rules.d and /etc/udev/rules.d only. Relative to the prefix,
# a system install (prefix /usr, and the .deb) puts the rule where udev reads it; any other prefix
# keeps it under the prefix, and the README says to copy it to /etc/udev/rules.d.
set(MIRDANE_UDEV_RULES_DIR lib/udev/rules.d
    CACHE STRING "Where the udev rule is installed (relative to the prefix, or absolute)")

install(FILES ${PROJECT_SOURCE_DIR}/include/mirdane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/include/mirdane_sim.h)
  install(FILES ${PROJECT_SOURCE_DIR}/include/mirdane_sim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# docs/NAME.SECTION, compressed without a timestamp (as Debian wants it and man reads it) and
# installed in its section.
function(mirdane_install_man_page name section)
  set(page ${PROJECT_BINARY_DIR}/packaging/${name}.${section}.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/${name}.${section} > ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${name}.${section})
  add_custom_target(${name}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

if(TARGET mirdane-cli)
  # The installed program finds the libraries it loads in its own prefix, wherever that is. A
  # system install needs no search path (and Debian's checks reject one).
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set_target_properties(mirdane-cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS mirdane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  mirdane_install_man_page(mirdane 1)
endif()

if(TARGET mirdaned)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set_target_properties(mirdaned PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS mirdaned RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  mirdane_install_man_page(mirdaned 8)
  # Like the udev rule: relative to the prefix, so a system install puts them where systemd
  # reads them; any other prefix keeps them under the prefix.
  set(MIRDANE_SYSTEMD_UNIT_DIR lib/systemd/system
      CACHE STRING "Where mirdaned.service is installed (relative to the prefix, or absolute)")
  set(MIRDANE_SYSUSERS_DIR lib/sysusers.d
      CACHE STRING "Where the sysusers.d file is installed (relative to the prefix, or absolute)")
  # The configuration file: a commented example, so the daemon serves as it did without one. A
  # system install (and the .deb, where it is a conffile) puts it in /etc/mirdaned; any other
  # prefix keeps it under the prefix.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(mirdane_config_dir /etc/mirdaned)
  else()
    set(mirdane_config_dir ${CMAKE_INSTALL_SYSCONFDIR}/mirdaned)
  endif()
  set(MIRDANE_CONFIG_DIR ${mirdane_config_dir}
      CACHE STRING "Where mirdaned.toml is installed (relative to the prefix, or absolute)")
  if(MIRDANED_TOML)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/mirdaned.toml
            DESTINATION ${MIRDANE_CONFIG_DIR})
  endif()
  # The unit names the program and the file by their installed paths, known only at install time.
  set(unit ${PROJECT_BINARY_DIR}/packaging/mirdaned.service)
  install(CODE "
    set(MIRDANED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mirdaned\")
    set(MIRDANED_CHECK_CONFIG \"\")
    set(MIRDANED_CONFIG_ARGUMENTS \"\")
    if(\"${MIRDANED_TOML}\" STREQUAL \"ON\")
      set(config \"${MIRDANE_CONFIG_DIR}/mirdaned.toml\")
      if(NOT IS_ABSOLUTE \"\${config}\")
        set(config \"\${CMAKE_INSTALL_PREFIX}/\${config}\")
      endif()
      set(MIRDANED_CHECK_CONFIG \"\${MIRDANED_PROGRAM} --check-config \${config} $MIRDANED_OPTIONS\")
      set(MIRDANED_CONFIG_ARGUMENTS \"--config \${config} \")
    endif()
    set(MIRDANED_SERVICE_TYPE \"${MIRDANED_SERVICE_TYPE}\")
    set(MIRDANED_WATCHDOG_SEC \"${MIRDANED_WATCHDOG_SEC}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/mirdaned.service.in\" \"${unit}\" @ONLY)")
  install(FILES ${unit} DESTINATION ${MIRDANE_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/mirdane.sysusers
          DESTINATION ${MIRDANE_SYSUSERS_DIR} RENAME mirdane.conf)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/linux/70-mirdane.rules)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/70-mirdane.rules
          DESTINATION ${MIRDANE_UDEV_RULES_DIR})
endif()

# mirdane.pc / mirdane-sim.pc, written at install time so that the prefix in them is the one
# installed into (`cmake --install --prefix`, or /usr inside the .deb), not the configured one.
function(mirdane_install_pkg_config target library description)
  set(pc ${PROJECT_BINARY_DIR}/packaging/${target}.pc)
  install(CODE "
    set(MIRDANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(MIRDANE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(MIRDANE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(MIRDANE_PC_NAME \"${target}\")
    set(MIRDANE_PC_LIBRARY \"${library}\")
    set(MIRDANE_PC_DESCRIPTION \"${description}\")
    set(MIRDANE_PC_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/linux/mirdane.pc.in\" \"${pc}\" @ONLY)")
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

set(MIRDANE_EXPORTED_TARGETS)
if(TARGET mirdane)
  list(APPEND MIRDANE_EXPORTED_TARGETS mirdane)
  mirdane_install_pkg_config(mirdane mirdane "Drive five- and nine-output USB relay boards")
endif()
if(TARGET mirdane-sim)
  # mirdane::sim: link it instead of mirdane::mirdane to run a host program on simulated boards.
  set_target_properties(mirdane-sim PROPERTIES EXPORT_NAME sim)
  list(APPEND MIRDANE_EXPORTED_TARGETS mirdane-sim)
  mirdane_install_pkg_config(mirdane-sim mirdane-sim
                             "The mirdane functions on simulated relay boards, for development")
endif()

if(MIRDANE_EXPORTED_TARGETS)
  install(TARGETS ${MIRDANE_EXPORTED_TARGETS} EXPORT mirdaneTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT mirdaneTargets NAMESPACE mirdane:: DESTINATION ${MIRDANE_CMAKE_PACKAGE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/cmake/mirdaneConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/packaging/mirdaneConfig.cmake
                                INSTALL_DESTINATION ${MIRDANE_CMAKE_PACKAGE_DIR})
  # A program built against 1.x runs with any later 1.x: the soname changes with the major version.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/mirdaneConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/mirdaneConfig.cmake
                ${PROJECT_BINARY_DIR}/packaging/mirdaneConfigVersion.cmake
          DESTINATION ${MIRDANE_CMAKE_PACKAGE_DIR})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/deb.cmake)
