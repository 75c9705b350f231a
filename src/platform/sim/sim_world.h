// The simulated machine behind src/platform/platform.h: a list of HID interfaces, simulated
// boards behind their paths, a log of every platform call, resource counters and fault injection.
// Used by the tests, the fuzzer and the command-line program's --simulate mode.
//
// All functions are safe to call from any thread. One mutex guards the whole simulated machine; it
// is never held while a board's delayMicroseconds is really slept, nor while the exchange observer
// runs (so the observer may call back into this interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace mirdane::sim {

// How a simulated board answers. A default-constructed behaviour is a well-behaved board.
struct BoardBehaviour {
  int reportedOutputCount = -1;  // byte 2 of its reply to command 0x31; -1: its real output count
  int echoOffset = 0;            // added to the command code echoed in reply byte 1
  std::uint8_t status = 0;       // byte 2 of its reply to commands 0x32 and 0x33
  bool failWrite = false;        // every write to it fails at once (nothing received)
  bool failRead = false;         // every read from it fails at once
  bool neverAnswers = false;     // writes succeed, reads wait out the bound and fail
  int lateReplies = 0;           // this many next replies arrive only after the read gave up
  // When nonzero, each of those late replies arrives this many simulated milliseconds after its
  // request was written instead, whatever the channel is doing at that moment; replies to later
  // requests do not overtake it.
  std::uint32_t lateReplyMilliseconds = 0;
  std::uint32_t delayMicroseconds = 0;  // real time each write and read takes (stress tests)
  bool writeTimesOut = false;           // writes wait out their bound and fail (nothing received)
  std::uint8_t reportId = 0x00;         // byte 0 of every reply
};

// Why an interface cannot be read (the scan should skip it and go on), or what reading it runs
// into.
enum class Unreadable {
  none,
  hardwareId,          // readHardwareId reports it unreadable
  path,                // readDevicePath reports it unreadable
  hardwareIdNoMemory,  // readHardwareId runs out of memory
  pathNoMemory,        // readDevicePath runs out of memory
};

// One entry of the simulated device list.
struct Interface {
  // Multi-string: each identifier NUL-terminated, then a final NUL; readHardwareId gives the first.
  // Missing terminators at the end are allowed, so u"HID\\VID_6B4D&PID_1A21" alone is a valid
  // one-string list. A text that does not fit the reader's buffer is unreadable.
  std::u16string hardwareIds;
  std::u16string path;  // device interface path, without the terminating NUL (readDevicePath)
  Unreadable unreadable = Unreadable::none;
};

// Builds a multi-string from its strings: each NUL-terminated, then a final NUL.
std::u16string multiString(std::initializer_list<std::u16string> strings);

// --- The device list and the boards behind it ---------------------------------------------------

// Empties everything: interfaces, boards, channels, log, counters, faults, observer; recording on.
void reset();

// Adds an interface at the end of the list; returns its index in enumeration order. Adding back a
// removed path plugs the device in again (channels opened before stay dead).
std::size_t addInterface(const Interface& interface);
// Unplugged: every interface with this path leaves the list, opens fail and I/O on channels
// already open on it fails.
void removeInterface(const std::u16string& path);
std::size_t interfaceCount();

// Puts a board behind `path` with `outputCount` outputs (5 or 9), all states 0. Replaces any board
// already there. The board answers only while an interface lists its path.
void addBoard(const std::u16string& path, int outputCount, BoardBehaviour behaviour = {});
void setBehaviour(const std::u16string& path, BoardBehaviour behaviour);
std::vector<std::uint8_t> boardState(const std::u16string& path);  // its output states
void setBoardState(const std::u16string& path, const std::vector<std::uint8_t>& states);

// The identifier of a board of `series` 0/1 and `boardNumber` 1-5 as Windows lists it, e.g.
// u"HID\\VID_6B4D&PID_1A21&REV_0100" followed by the multi-string terminators.
std::u16string boardHardwareIds(int series, int boardNumber);
// The path installDemoBoards() uses for that board.
std::u16string demoBoardPath(int series, int boardNumber);
// Adds the interface and a well-behaved board of the series' output count at demoBoardPath, or at
// `path`.
void addDemoBoard(int series, int boardNumber, BoardBehaviour behaviour = {});
void addDemoBoard(int series, int boardNumber, const std::u16string& path);

// All ten boards present, well-behaved, at demoBoardPath(). Boards already present stay as they
// are. Used by --simulate.
void installDemoBoards();

// Where the boards' output states live beyond this process (the simulated library's state file).
// Each request a board receives is answered inside the keeper: it brings `states` up to date from
// there, runs `answer` (which may change them) and stores them back. When it returns false the
// board did not receive the request: the write fails. Runs under the simulator's lock. Without a
// keeper (after reset()) the states live in this process only.
using StateKeeper =
    std::function<bool(const std::u16string& path, std::vector<std::uint8_t>& states,
                       const std::function<void()>& answer)>;
void keepStatesIn(StateKeeper keeper);

// --- What happened -------------------------------------------------------------------------------

// Whether the simulator keeps its histories: the call log, the exchanges, the waits requested, the
// misuse texts and the channels and listings already released. On after reset(), for the tests;
// the simulated library and --simulate turn it off, so that a host running for hours does not grow
// with every call. Off, those histories stay as they were, only the counters (counters(),
// callsMade()) go on counting, a channel closed twice is reported as never opened (a listing
// likewise), and the exchange observer is still called for every exchange written while it is set.
void setRecording(bool on);

struct Counters {
  int listingsBegun = 0, listingsEnded = 0;
  int channelsOpened = 0, channelsClosed = 0;  // opened: every open that returned a channel
  int errors = 0;                              // misuse detected, see errors()
};
Counters counters();

// Misuse the simulator detected: a channel closed twice or never opened, I/O on an unknown channel,
// a listing ended twice or never begun, a read on an unknown listing or about another index than
// the one last found present, a text buffer without room. Tests expect this to stay empty.
std::vector<std::string> errors();

int openChannelCount();                           // channels open right now
bool channelIsOpen(const void* channel);          // opened by the simulator and not closed yet
std::u16string channelPath(const void* channel);  // the path it was opened on; empty if not open

// One line per platform call, e.g. "beginListing", "interfaceAt 0", "readHardwareId 0",
// "openChannel \\?\hid#vid_6b4d&pid_1a21#...", "writeReport 0x5110" (paths in UTF-8). A call made
// to fail by failCallNumber/failCall ends with " (fault)", or " (no memory)" for Failure::noMemory.
std::vector<std::string> callLog();
// How a channel or a listing appears in the call log.
std::string channelLabel(const void* channel);

struct Exchange {
  std::u16string path;
  std::vector<std::uint8_t> request;  // 65 bytes as written
  std::vector<std::uint8_t> reply;    // 65 bytes as read; empty when the read failed
};
// Every request a board received (a write that succeeded), in order, with the report the next read
// on that channel returned (which is a stale one if a late reply was not drained).
std::vector<Exchange> exchanges();

// Called once per recorded exchange, when the read that follows the write has ended (reply empty
// when it failed). The command-line program's --trace uses it. Runs outside the simulator's lock.
void setExchangeObserver(std::function<void(const Exchange&)> observer);

// Bounded waits: the simulator never really sleeps for them. It keeps a simulated clock instead,
// which only waits move on: a read that finds no report waits until the next reply on its way to
// the channel arrives or its waitMilliseconds run out, a write that times out waits its
// waitMilliseconds. A reply due at a moment arrives on its channel's queue once the clock has
// passed it. The clock in milliseconds since reset(), i.e. all simulated waiting so far.
std::uint64_t simulatedWaitMilliseconds();
// The waitMilliseconds argument of every writeReport and readReport, in call order.
std::vector<std::uint32_t> waitsRequested();

// --- Faults --------------------------------------------------------------------------------------

// How a call made to fail fails. usual: beginListing gives a listing that could not be made (an
// empty one), interfaceAt says the listing is over, readHardwareId/readDevicePath report the
// interface unreadable, openChannel returns noChannel() and reports failure, writeReport/
// readReport fail. noMemory: beginListing, readHardwareId and readDevicePath report no memory;
// any other call fails the usual way. endListing, closeChannel and discardPendingReports cannot
// fail, but still count as calls.
enum class Failure { usual, noMemory };

// Makes the `n`-th platform call from now (0 = the next one) fail.
void failCallNumber(int n, Failure how = Failure::usual);
// Makes the `k`-th call (0 = the next one) of the platform function named `kind` (e.g.
// "readReport", "readDevicePath") fail. An unknown kind is recorded as misuse.
void failCall(const std::string& kind, int k, Failure how = Failure::usual);
int callsMade();  // platform calls since reset(); lets a test sweep every call of a scenario

// Ways openChannel can misbehave on a path whose board is present.
enum class OpenFault {
  none,
  reportedFailed,  // returns a real channel, but reports the open failed (Windows: last error set)
  nullHandle,      // reports success, but returns nullptr
  invalidHandle,   // reports success, but returns noChannel()
};
// Every open from now on misbehaves this way (none: back to normal).
void setOpenFault(OpenFault fault);
// Only the `k`-th openChannel call from now (0 = the next one) misbehaves this way.
void openFaultAt(int k, OpenFault fault);
// The open reports success but returns no usable handle (nullptr).
void openReturnsNoHandle(bool on);

}  // namespace mirdane::sim
