# The umockdev harness: relay boards faked in a testbed and answered by a board simulator
# (fake_board.*). The Linux tests and the Linux exchange benchmark both link it; it is never part
# of the library. Included from both, so it defines its targets once.
include_guard(GLOBAL)
find_package(Threads REQUIRED)
if(MIRDANE_BUILD_TESTS)
  set(MIRDANE_FAKE_BOARD_USER MIRDANE_BUILD_TESTS)
else()
  set(MIRDANE_FAKE_BOARD_USER MIRDANE_BUILD_BENCHMARKS)
endif()
mirdane_require_package(UMOCKDEV PKG_CONFIG umockdev-1.0 DEBIAN_PACKAGE "umockdev libumockdev-dev"
                        FOR ${MIRDANE_FAKE_BOARD_USER})

add_library(mirdane_fake_board STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_board.cpp)
target_include_directories(mirdane_fake_board PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mirdane_fake_board PUBLIC PkgConfig::UMOCKDEV Threads::Threads
                      PRIVATE mirdane_warnings)
