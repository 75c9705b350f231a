/*
 * mirdane-sim: the simulated library's one function beyond the five of mirdane.h.
 *
 * libmirdane-sim.so and mirdane-sim.dll export the five functions of mirdane.h, answered by
 * simulated boards, and mirdaneSimObserveExchanges, so a host (the mirdane program's --trace and
 * list) can watch every report the simulated boards exchange. The real libraries do not export it:
 * look it up at run time (dlsym, GetProcAddress) rather than linking against it.
 *
 * Two environment variables, read when the library is loaded, shape the simulated boards:
 *
 * MIRDANE_SIM_BOARDS chooses the boards present: unset, all ten; "0:1,1:3", exactly those; "none",
 * empty or anything else, none.
 *
 * MIRDANE_SIM_STATE=PATH keeps the boards' output states in the file at PATH, so that every process
 * loading the library with the same file sees one set of boards: what one process switches,
 * another reads. Each request a board receives locks the file (flock on POSIX systems, LockFileEx
 * on Windows), reads it, and writes it back when the states changed. A missing file is created,
 * readable and writable by its user only, every board off. The library never writes a file that
 * is not its own, and its boards do not answer (openMirdane returns NULL, commands -1) while the
 * file cannot be used: a file that does not start with the line "mirdane-sim-state 1" (a file
 * longer than 64 KiB included), a symbolic link, a folder, a device, another user's file, a path
 * that cannot be created. A line of the file that cannot be read is dropped: that board starts
 * off. Unset or empty, no file is used: the states live in the process, every board off at each
 * load. The mirdane program's --simulate sets it, when it is unset, to a file of the user's own.
 */
#ifndef MIRDANE_SIM_H
#define MIRDANE_SIM_H

#include "mirdane.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Called once per exchange with a simulated board, after the read that follows the request has
 * ended: `path` is the board's device path as UTF-8 text, `request` the report written
 * (`requestLength` bytes, 65), `reply` the report read (`replyLength` bytes, 65), or NULL with
 * `replyLength` 0 when the read failed. The pointers are valid only during the call. It runs on
 * the thread that made the exchange, inside the call of the five functions that made it, which
 * holds that board's lock: it must not call the five functions, which would wait for that lock.
 */
typedef void(MIRDANE_CALL* MirdaneSimExchangeObserver)(void* context, const char* path,
                                                       const uint8_t* request,
                                                       int32_t requestLength, const uint8_t* reply,
                                                       int32_t replyLength);

/*
 * Calls `observer` with `context` for every exchange from now on, in place of any observer set
 * before; NULL stops the calls.
 */
MIRDANE_API void MIRDANE_CALL mirdaneSimObserveExchanges(MirdaneSimExchangeObserver observer,
                                                         void* context);

#ifdef __cplusplus
}
#endif

#endif /* MIRDANE_SIM_H */
