# The umockdev harness: relay boards faked in a testbed and answered by a board simulator
# (fake_board.*). The Linux tests and the Linux exchange benchmark both link it; it is never part
# of the library. Included from both, so it defines its targets once.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET GLOBAL umockdev-1.0)

add_library(mirdane_fake_board STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_board.cpp)
target_include_directories(mirdane_fake_board PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mirdane_fake_board PUBLIC PkgConfig::UMOCKDEV Threads::Threads
                      PRIVATE mirdane_warnings)
