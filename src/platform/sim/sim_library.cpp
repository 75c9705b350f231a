// libmirdane-sim.so / mirdane-sim.dll: the five functions on simulated boards, so a host program
// can be developed, and its "board absent" paths tested, without hardware.
//
// Loading the library puts the boards that MIRDANE_SIM_BOARDS names on the simulated bus:
//   unset               all ten boards
//   "0:1,1:3"           exactly these boards (SERIES:BOARD, series 0 or 1, board 1 to 5,
//                       comma-separated, no spaces; a board named twice is present once)
//   "none" or empty     no board
//   anything else       no board: a mistyped value never makes boards appear that the host did
//                       not ask for, and the library prints nothing, as the real one.
// MIRDANE_SIM_STATE=PATH, read at load too, keeps the boards' output states in that file, so that
// every process loading the library with it sees one set of boards (state_file.h says what the file
// holds and when the boards do not answer); unset or empty, the states live in this process only.
// Unloading it closes every channel still open, as the real library does, and empties the
// simulator. Beside the five it exports mirdaneSimObserveExchanges (include/mirdane_sim.h,
// sim_exchange_export.cpp), which the mirdane program's --trace uses.
// The simulator keeps no history of the calls here, only its counters.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_tables.h"
#include "board/slot_table.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "platform/sim/state_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace mirdane::sim {
namespace {

constexpr const char* kBoardsVariable = "MIRDANE_SIM_BOARDS";
constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";

struct BoardAddress {
  int series;
  int boardNumber;
};

// The variable's value, or nothing when it is unset. Windows reads the process environment
// itself: a host's C runtime (Python's, .NET's) may have set it after this DLL's runtime took its
// own copy at start-up.
std::optional<std::string> boardsVariable() {
#if defined(_WIN32)
  char value[256];
  SetLastError(ERROR_SUCCESS);  // an empty value also returns 0, without setting the error
  const DWORD length = GetEnvironmentVariableA(kBoardsVariable, value, sizeof value);
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // Longer than any valid list (ten boards of four characters): treated as invalid below.
  if (length >= sizeof value) return std::string("invalid");
  return std::string(value, length);
#else
  const char* value = std::getenv(kBoardsVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// The state file's path; empty when the variable is unset or empty.
FilePath stateFileVariable() {
#if defined(_WIN32)
  constexpr DWORD kMostUnits = 32767;  // the longest value Windows keeps
  std::wstring value(kMostUnits + 1, L'\0');
  const std::wstring name(kStateVariable,
                          kStateVariable + std::char_traits<char>::length(kStateVariable));
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), kMostUnits + 1);
  if (length == 0 || length > kMostUnits) return {};
  value.resize(length);
  return value;
#else
  const char* value = std::getenv(kStateVariable);
  return value != nullptr ? value : "";
#endif
}

// One "S:B" item, or nothing when it is not a board address.
std::optional<BoardAddress> parseBoard(std::string_view item) {
  if (item.size() != 3 || item[1] != ':') return std::nullopt;
  const BoardAddress board{item[0] - '0', item[2] - '0'};
  if (!isBoardAddress(board.series, board.boardNumber)) return std::nullopt;
  return board;
}

// The boards named by `value`, following the rules at the top of this file.
std::vector<BoardAddress> presentBoards(const std::optional<std::string>& value) {
  std::vector<BoardAddress> boards;
  if (!value) {
    for (int series = 0; series < kSeriesCount; ++series) {
      for (int boardNumber = 1; boardNumber <= kBoardsPerSeries; ++boardNumber) {
        boards.push_back({series, boardNumber});
      }
    }
    return boards;
  }
  const std::string_view text = *value;
  if (text.empty() || text == "none") return boards;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const auto board = parseBoard(text.substr(start, comma - start));
    if (!board) return {};
    const bool named = std::any_of(boards.begin(), boards.end(), [&](const BoardAddress& b) {
      return b.series == board->series && b.boardNumber == board->boardNumber;
    });
    if (!named) boards.push_back(*board);
    if (comma == std::string_view::npos) return boards;
    start = comma + 1;
  }
}

// Where a board is listed: on Windows at a device interface path like the real library's boards';
// elsewhere at a name of its own, "sim:hidraw-0-1", that no one takes for a device's path.
std::u16string boardPath(const BoardAddress& board) {
#if defined(_WIN32)
  return demoBoardPath(board.series, board.boardNumber);
#else
  return u"sim:hidraw-" + std::u16string(1, static_cast<char16_t>(u'0' + board.series)) + u"-" +
         std::u16string(1, static_cast<char16_t>(u'0' + board.boardNumber));
#endif
}

void loadLibrary() {
  setRecording(false);  // a host may run for hours: the simulator must not grow with each call
  attachProcess();
  BoardAddresses addresses;
  for (const BoardAddress& board : presentBoards(boardsVariable())) {
    const std::u16string path = boardPath(board);
    addDemoBoard(board.series, board.boardNumber, path);
    addresses.emplace_back(path,
                           std::to_string(board.series) + ":" + std::to_string(board.boardNumber));
  }
  FilePath stateFile = stateFileVariable();
  if (!stateFile.empty()) keepStatesIn(stateFileKeeper(std::move(stateFile), std::move(addresses)));
}

void unloadLibrary() {
  detachProcess();
  // Gives back every block the simulator holds: a host that loads and unloads the library again
  // and again keeps no simulator state.
  reset();
}

}  // namespace
}  // namespace mirdane::sim

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) mirdane::sim::loadLibrary();
  // Only on FreeLibrary (reserved is NULL). At process exit the other threads are already gone,
  // maybe holding the simulator's lock, and the simulated channels are only this process's memory.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) mirdane::sim::unloadLibrary();
  return TRUE;
}

#else

__attribute__((constructor)) static void mirdaneSimLoad() { mirdane::sim::loadLibrary(); }
__attribute__((destructor)) static void mirdaneSimUnload() { mirdane::sim::unloadLibrary(); }

#endif
