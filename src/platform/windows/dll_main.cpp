// Module entry: the slot table is set up on process attach and its channels closed on detach.
#include <windows.h>

#include "board/slot_table.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      mirdane::attachProcess();
      break;
    case DLL_PROCESS_DETACH:
      mirdane::detachProcess();
      break;
    default:
      break;
  }
  // Every notification succeeds, known or not.
  return TRUE;
}
