# mirdane-<version>-win64.zip: the DLL, its import library, the header, the command-line program
# and a short README, under one top-level folder.
install(TARGETS mirdane RUNTIME DESTINATION . ARCHIVE DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/include/mirdane.h DESTINATION include)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.txt DESTINATION .)
if(MIRDANE_BUILD_TOOLS)
  # The program's target is defined later (tools/); the expression is resolved at generation.
  install(PROGRAMS $<TARGET_FILE:mirdane-cli> DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mirdane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME mirdane-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
