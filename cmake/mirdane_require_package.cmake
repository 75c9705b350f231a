# mirdane_require_package(<name> DEBIAN_PACKAGE <package> FOR <option>
#                         [OPTIONAL IF_MISSING <what happens then>]
#                         [PKG_CONFIG <module>] [FIND_ARGS <find_package arguments>...])
#
# Looks for a package that only part of the build needs (tests, benchmarks, a program), called
# only once the option <option> has enabled that part: building the libraries needs nothing but
# CMake and a compiler. A missing package stops the configure step with the Debian package that
# brings it and the option that turns the part off; with OPTIONAL it only warns, saying what
# happens instead. Either way <name>_FOUND says whether it was found.
#
#   find_package:  mirdane_require_package(GTest DEBIAN_PACKAGE libgtest-dev FOR MIRDANE_BUILD_TESTS)
#                  -> its own targets (GTest::gtest) and variables
#   pkg-config:    mirdane_require_package(UMOCKDEV PKG_CONFIG umockdev-1.0
#                                          DEBIAN_PACKAGE libumockdev-dev FOR MIRDANE_BUILD_TESTS)
#                  -> PkgConfig::UMOCKDEV (global)
#
# A macro, so that the variables find_package sets reach the caller.
macro(mirdane_require_package mirdane_rp_name)
  cmake_parse_arguments(mirdane_rp "OPTIONAL" "DEBIAN_PACKAGE;FOR;PKG_CONFIG;IF_MISSING"
                        "FIND_ARGS" ${ARGN})
  if(NOT mirdane_rp_DEBIAN_PACKAGE OR NOT mirdane_rp_FOR)
    message(FATAL_ERROR "mirdane_require_package(${mirdane_rp_name}): DEBIAN_PACKAGE and FOR are needed")
  endif()
  if(mirdane_rp_PKG_CONFIG)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(${mirdane_rp_name} QUIET IMPORTED_TARGET GLOBAL ${mirdane_rp_PKG_CONFIG})
      set(mirdane_rp_what "${mirdane_rp_PKG_CONFIG} (through pkg-config)")
    else()
      set(${mirdane_rp_name}_FOUND FALSE)
      set(mirdane_rp_what "pkg-config, to look for ${mirdane_rp_PKG_CONFIG},")
      set(mirdane_rp_DEBIAN_PACKAGE "pkgconf ${mirdane_rp_DEBIAN_PACKAGE}")
    endif()
  else()
    find_package(${mirdane_rp_name} QUIET ${mirdane_rp_FIND_ARGS})
    set(mirdane_rp_what ${mirdane_rp_name})
  endif()
  if(NOT ${mirdane_rp_name}_FOUND)
    string(REPLACE " " ";" mirdane_rp_packages "${mirdane_rp_DEBIAN_PACKAGE}")
    list(LENGTH mirdane_rp_packages mirdane_rp_count)
    if(mirdane_rp_count GREATER 1)
      set(mirdane_rp_debian "the Debian packages ${mirdane_rp_DEBIAN_PACKAGE}")
    else()
      set(mirdane_rp_debian "the Debian package ${mirdane_rp_DEBIAN_PACKAGE}")
    endif()
    set(mirdane_rp_message "${mirdane_rp_what} was not found; ${mirdane_rp_FOR} needs it. Install ${mirdane_rp_debian} (apt-get install ${mirdane_rp_DEBIAN_PACKAGE})")
    if(mirdane_rp_OPTIONAL)
      message(WARNING "${mirdane_rp_message}; until then ${mirdane_rp_IF_MISSING}.")
    else()
      message(FATAL_ERROR "${mirdane_rp_message}, or configure with -D${mirdane_rp_FOR}=OFF.")
    endif()
  endif()
endmacro()
