/*
 * mirdane: drive five- and nine-output USB relay boards from a host program.
 *
 * Boards are addressed by `series` (0 = five-output, 1 = nine-output) and `boardNumber` (1 to 5);
 * up to ten boards can be open at once, one per (series, boardNumber). Open a board with
 * openMirdane, pass the handle it returns to every other call for that board, and give it back
 * with closeMirdane. Unloading the library closes whatever is still open.
 *
 * Results: openMirdane returns a handle or NULL; the other four return 0 for success and -1 for
 * failure. Nothing else is reported: no error code, no message, no log, and the platform's
 * last-error value is left as the library's own system calls set it.
 *
 * Threads: every function may be called from any thread, concurrently. Calls on one board run one
 * after another, an openMirdane of that board among them; calls on different boards, openMirdane
 * included, do not wait for each other's I/O (on Linux but for the kernel's lock described at the
 * end of Waits).
 *
 * Processes: after fork() in a host with more than one thread, the child may only call exec (or
 * other async-signal-safe functions), as POSIX has it: a lock another thread held at the fork
 * stays held in the child, so a call there can wait for good. Unloading the library (dlclose,
 * FreeLibrary) or ending the process (exit, returning from main) while another thread is inside
 * one of these functions is not allowed: unloading closes the channels that call is using.
 *
 * Waits: the bound is one second. Every exchange with a board waits at most one bound for its
 * write and one for the reply. After an exchange on a board's channel has failed, the next one on
 * that channel first waits up to one more bound for the late reply (see below). So a command
 * returns within three bounds, two when the last exchange on its channel did not fail.
 * openMirdane probes candidate devices in turn, each probe within two bounds through a channel
 * opened for it and within three through the board's own open channel. These bounds rest on the
 * driver completing a transfer once it is cancelled: a driver that never completes a cancelled
 * transfer keeps that call waiting for good, and with it every later call on that board. On
 * Windows a channel keeps a read pending between calls; closing the channel (closeMirdane, an
 * openMirdane that drops it, unloading the library) cancels that read and waits for it to end,
 * and unloading does so under the loader lock. With such a driver, FreeLibrary or the end of the
 * process waits for good too, and so does every other thread of the host that loads or unloads a
 * library meanwhile.
 *
 * Late replies: once an exchange on a channel has failed, the next exchange on that channel first
 * waits up to one bound for a report and drops it, then drops every report already queued, and
 * only then sends its request. A reply that arrives before that next command begins, or within
 * one bound after it begins, is therefore dropped, unless another report arrived first in that
 * bound. A command whose read timed out gave up one bound after it sent its request, so while
 * every reply comes within two bounds of its request, no reply is ever taken for a later
 * command's. A reply later than that can be; the command that takes it leaves its own reply
 * unread, and the command after it can take that in turn.
 *
 * On Linux the kernel adds waits the library cannot cut short. hidraw's write() waits inside the
 * kernel, for a USB board that has stopped taking reports up to the USB stack's own timeout (five
 * seconds; up to 5.3 s measured), and nothing can interrupt it. Once a wait on a board's node has
 * run out (a reply that did not come, or such a write), every later write on that node, on any
 * channel, is given up after one bound like the rest; while one is still held by the kernel,
 * further commands on its channel send nothing and fail after waiting at most the one bound for
 * a late reply. Not bounded by the library: the first write on a node with no earlier timeout,
 * which takes as long as the kernel holds it (for a USB board, up to that timeout). And hidraw
 * keeps one lock for all its nodes, shared by every write it holds and taken alone to open or
 * close a node: while the kernel holds a write on any board's node (one the library has given up
 * on included), opening or closing any node waits until that write ends, and so does any write
 * that comes while such an open or close is waiting. So an openMirdane or closeMirdane of any
 * board, and a command on any board, can take up to one USB timeout longer than the bounds above.
 * Unloading the library waits for writes the kernel still holds. A write given up on is not
 * withdrawn: the kernel still delivers it if the board takes it, up to about five seconds after the
 * call returned -1, so an output can switch after the call that asked for it failed.
 *
 * Build macros: define MIRDANE_STATIC when linking the library statically; MIRDANE_EXPORTS is
 * defined only while building the library itself.
 */
#ifndef MIRDANE_H
#define MIRDANE_H

#include <stdint.h>

#if defined(MIRDANE_STATIC)
#define MIRDANE_API
#elif defined(_WIN32)
#if defined(MIRDANE_EXPORTS)
#define MIRDANE_API __declspec(dllexport)
#else
#define MIRDANE_API __declspec(dllimport)
#endif
#elif defined(MIRDANE_EXPORTS)
#define MIRDANE_API __attribute__((visibility("default")))
#else
#define MIRDANE_API
#endif

/* The platform's standard calling convention (on 64-bit Windows there is only one). */
#if defined(_WIN32)
#define MIRDANE_CALL __stdcall
#else
#define MIRDANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A board's channel handle: pointer-sized, the same type and value as a Windows HANDLE, so a host
 * may declare it as HANDLE, IntPtr or c_void_p. It stays the library's; give it back to
 * closeMirdane and do not close it yourself.
 */
typedef void* MirdaneHandle;

/*
 * Finds the board (series 0 or 1, boardNumber 1 to 5) among the present HID devices, checks that
 * it answers like a board of that series, and opens a channel to it.
 *
 * `ignored` is not used; it sits where the other functions take the handle.
 * Returns the board's handle, or NULL when the arguments are out of range or no such board answers.
 * Opening a board that is already open looks for it again and returns the same handle; no second
 * channel is made. That re-open sends the probe (a read-state request) to the candidate devices
 * in listing order until one answers, as a first open does, but to the board's own device through
 * the board's open channel. When another device with the board's identifier answers before the
 * board's own device comes up (a twin board listed ahead of it, or the board itself moved to
 * another port), the board's channel gets one more probe, after that device's: if it replies at
 * all, the same handle is returned and it still drives the same board; if not, that channel is
 * closed and a channel to the device that answered is returned. If no device answers, the open
 * board loses its channel and NULL is returned. Touches no caller memory.
 */
MIRDANE_API MirdaneHandle MIRDANE_CALL openMirdane(MirdaneHandle ignored, int32_t series,
                                                   int32_t boardNumber);

/*
 * Closes the board's channel. `handle` must be the one openMirdane returned for this series and
 * boardNumber. Returns 0, or -1 when the arguments are out of range or the handle is not the
 * board's current one (NULL, already closed, another board's). A later openMirdane finds the
 * board again. Touches no caller memory.
 */
MIRDANE_API int32_t MIRDANE_CALL closeMirdane(MirdaneHandle handle, int32_t series,
                                              int32_t boardNumber);

/*
 * Switches one output: `output` 1 to 5 (series 0) or 1 to 9 (series 1); `state` 0 turns it off,
 * any other value on. Returns 0 when the board accepted the command, -1 when the arguments are out
 * of range, the handle is not the board's, the board did not answer, or it refused. The handle
 * stays valid after a -1. Touches no caller memory.
 */
MIRDANE_API int32_t MIRDANE_CALL writeRelayOutput(MirdaneHandle handle, int32_t series,
                                                  int32_t boardNumber, int32_t output,
                                                  uint8_t state);

/*
 * Sets every output at once from `values`, one byte per output, output 1 first; `count` must be
 * exactly 5 (series 0) or 9 (series 1). Returns 0 when the board accepted, -1 otherwise, as for
 * writeRelayOutput.
 *
 * Caller memory: once series, boardNumber and count are valid and `values` is not NULL, values[0]
 * to values[count - 1] are rewritten in place before the handle is checked: every nonzero byte
 * becomes 1, every zero stays 0. This happens even when the call then fails. A NULL `values`
 * returns -1 with no other effect.
 */
MIRDANE_API int32_t MIRDANE_CALL writeRelayOutputAll(MirdaneHandle handle, int32_t series,
                                                     int32_t boardNumber, uint8_t* values,
                                                     int32_t count);

/*
 * Reads the board's state bytes, one per output, output 1 first, into `buffer`; `length` is 1 to
 * 5 (series 0) or 1 to 9 (series 1) and only the first `length` bytes are read. The bytes' meaning
 * is the board's own; they are passed on unchanged. Returns 0, or -1 as for writeRelayOutput.
 *
 * Caller memory: once series, boardNumber and length are valid and `buffer` is not NULL,
 * buffer[0] to buffer[length - 1] are set to zero before the handle is checked, and stay zero
 * unless the call returns 0. A NULL `buffer` returns -1 with no other effect.
 */
MIRDANE_API int32_t MIRDANE_CALL readRelayData(MirdaneHandle handle, int32_t series,
                                               int32_t boardNumber, uint8_t* buffer,
                                               int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* MIRDANE_H */
