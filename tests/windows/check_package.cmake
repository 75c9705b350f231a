cmake_minimum_required(VERSION 3.25)
# Unpacks the zip and checks it holds exactly what a user needs, then puts the load probe beside
# the DLL.  -DZIP=<zip> -DTOP=<top folder> -DUNPACK=<folder> -DPROBE=<probe exe>
#   -DVERSION=<the version in VERSION> -DDAEMON=<ON where mirdaned.exe is built>
file(REMOVE_RECURSE ${UNPACK})
file(MAKE_DIRECTORY ${UNPACK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${UNPACK}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not unpack ${ZIP}")
endif()

file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${UNPACK} ${UNPACK}/*)
list(SORT found)
# Folders too, so nothing stray (an empty folder) slips in.
set(expected ${TOP} ${TOP}/LICENSE.txt ${TOP}/README.txt ${TOP}/include ${TOP}/include/mirdane.h
    ${TOP}/include/mirdane_sim.h ${TOP}/mirdane-sim.dll ${TOP}/mirdane.dll ${TOP}/mirdane.exe
    ${TOP}/mirdane.lib)
if(DAEMON)
  list(APPEND expected ${TOP}/mirdaned.exe)
endif()
list(SORT expected)
if(NOT "${found}" STREQUAL "${expected}")
  message(FATAL_ERROR "package holds [${found}], expected [${expected}]")
endif()
# The README names the version it came with.
file(STRINGS ${UNPACK}/${TOP}/README.txt title LIMIT_COUNT 1)
if(NOT title STREQUAL "mirdane ${VERSION} for 64-bit Windows")
  message(FATAL_ERROR "README.txt begins '${title}', expected 'mirdane ${VERSION} for 64-bit Windows'")
endif()
file(COPY_FILE ${PROBE} ${UNPACK}/${TOP}/package_load_probe.exe)
