# Cross-compiling for 64-bit Windows with mingw-w64 (the posix thread flavour: std::mutex and
# std::thread need it). Tests built here run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MIRDANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIRDANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRDANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRDANE_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${MIRDANE_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${MIRDANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every binary carries its own C++ runtime, so a copied DLL or exe needs only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(MIRDANE_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MIRDANE_WINE64 wine64)
if(MIRDANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRDANE_WINE64})
endif()
