# mirdane-<version>-win64.zip: the DLL, its import library, the header, the simulated DLL with its
# header, the command-line program, the daemon, a short README and the licence, under one
# top-level folder.
install(TARGETS mirdane RUNTIME DESTINATION . ARCHIVE DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/include/mirdane.h ${PROJECT_SOURCE_DIR}/include/mirdane_sim.h
        DESTINATION include)
# The README's version is the one in VERSION, like the DLL's version resource.
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
# The simulated DLL and the program are defined later (src/platform/sim, tools/); the expressions
# are resolved at generation. The simulated DLL goes without an import library: hosts load it in
# place of mirdane.dll, and its one extra function is looked up at run time.
install(FILES $<TARGET_FILE:mirdane-sim> DESTINATION .)
if(MIRDANE_WITH_TOOLS)
  install(PROGRAMS $<TARGET_FILE:mirdane-cli> DESTINATION .)
endif()
# mirdaned.exe where it is built (Boost found): known only once tools/ has been read, so decided
# at the end of the top level.
function(mirdane_package_daemon)
  if(TARGET mirdaned)
    install(PROGRAMS $<TARGET_FILE:mirdaned> DESTINATION .)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL mirdane_package_daemon)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mirdane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME mirdane-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
