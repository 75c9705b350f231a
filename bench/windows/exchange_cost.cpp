// The cost of one exchange through the real mirdane.dll against a bare overlapped WriteFile +
// ReadFile loop, on the same kind of channel: a message-mode named pipe board (the one the Windows
// tests use), found through the substitute setupapi.dll beside this program. The loops run in the
// same process against the same board, in turn, and the medians are printed. Google Benchmark is
// not packaged for mingw-w64, hence a self-timing program.
//
//   exchange_cost [REPETITIONS [EXCHANGES]]   median ns per exchange of each loop, and the ratios
//   exchange_cost --mark EXCHANGES            each loop once between marker lines on stderr, for
//                                             counting wineserver requests in a +server trace
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_list.h"
#include "library_under_test.h"
#include "pipe_board.h"

namespace {

constexpr DWORD kReportBytes = 65;

// A bare channel: the pipe opened for overlapped I/O with one event per direction, kept for the
// whole run. Every wait is unbounded and nothing is checked beyond each call's own result.
class BareChannel {
 public:
  explicit BareChannel(const std::wstring& path)
      : file_(openWhenListening(path)),
        writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~BareChannel() {
    CloseHandle(writeEvent_);
    CloseHandle(readEvent_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  BareChannel(const BareChannel&) = delete;
  BareChannel& operator=(const BareChannel&) = delete;

  bool usable() const {
    return file_ != INVALID_HANDLE_VALUE && writeEvent_ != nullptr && readEvent_ != nullptr;
  }

  // Writes the request, then reads the reply.
  bool writeThenRead(const BYTE* request, BYTE* reply) {
    OVERLAPPED writing{};
    writing.hEvent = writeEvent_;
    if (!WriteFile(file_, request, kReportBytes, nullptr, &writing) && !settle(writing)) {
      return false;
    }
    OVERLAPPED reading{};
    reading.hEvent = readEvent_;
    return ReadFile(file_, reply, kReportBytes, nullptr, &reading) || settle(reading);
  }

  // The library's order of calls: the read that will take the reply is started before the
  // request is written.
  bool readStartedFirst(const BYTE* request, BYTE* reply) {
    OVERLAPPED reading{};
    reading.hEvent = readEvent_;
    const bool readAtOnce = ReadFile(file_, reply, kReportBytes, nullptr, &reading) != FALSE;
    if (!readAtOnce && GetLastError() != ERROR_IO_PENDING) return false;
    OVERLAPPED writing{};
    writing.hEvent = writeEvent_;
    if (!WriteFile(file_, request, kReportBytes, nullptr, &writing) && !settle(writing)) {
      return false;
    }
    DWORD transferred = 0;
    return readAtOnce || GetOverlappedResult(file_, &reading, &transferred, TRUE);
  }

 private:
  bool settle(OVERLAPPED& overlapped) {
    DWORD transferred = 0;
    return GetLastError() == ERROR_IO_PENDING &&
           GetOverlappedResult(file_, &overlapped, &transferred, TRUE);
  }

  // The board makes its next pipe instance on its own thread: wait for it if it is not there yet.
  static HANDLE openWhenListening(const std::wstring& path) {
    for (;;) {
      const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
      if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return file;
      if (!WaitNamedPipeW(path.c_str(), 2000)) return INVALID_HANDLE_VALUE;
    }
  }

  HANDLE file_;
  HANDLE writeEvent_;
  HANDLE readEvent_;
};

LONGLONG ticksNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double nanosecondsPerTick() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return 1e9 / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A marker line on stderr, where a +server trace also goes: "@@ begin dll thread=0024 exchanges=N".
void mark(const char* edge, const char* loop, int exchanges) {
  std::fprintf(stderr, "@@ %s %s thread=%04lx exchanges=%d\n", edge, loop, GetCurrentThreadId(),
               exchanges);
  std::fflush(stderr);
}

int fail(const char* what) {
  std::fprintf(stderr, "exchange_cost: %s\n", what);
  return 1;
}

}  // namespace

// The loops compared, each timed over the same number of exchanges per repetition.
enum Loop { kDll, kBare, kBareReadFirst, kLoopCount };
const char* const kLoopNames[kLoopCount] = {
    "writeRelayOutput through mirdane.dll",
    "bare loop: WriteFile, then ReadFile",
    "bare loop: ReadFile started, WriteFile",
};

int main(int argc, char** argv) {
  const bool marking = argc > 1 && std::string(argv[1]) == "--mark";
  const int repetitions = marking ? 1 : (argc > 1 ? std::atoi(argv[1]) : 21);
  const int exchanges = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (repetitions < 1 || exchanges < 1) {
    return fail("usage: exchange_cost [REPETITIONS [EXCHANGES]] | --mark EXCHANGES");
  }

  device_list::DeviceList devices;
  if (!devices.ready()) return fail("setupapi.dll beside the program is not the substitute");
  pipe_board::PipeBoard board(5);
  devices.set({{{L"HID\\VID_6B4D&PID_1A21&REV_0100"}, board.path()}});

  library_under_test::Library dll;
  if (!dll.load(library_under_test::programDirectory() + L"..\\mirdane.dll")) {
    return fail("mirdane.dll did not load");
  }
  const MirdaneHandle handle = dll.open(nullptr, 0, 1);
  if (handle == nullptr) return fail("openMirdane found no board");
  BareChannel bare(board.path());
  if (!bare.usable()) return fail("the bare channel did not open");

  // The request writeRelayOutput(handle, 0, 1, 3, state) sends.
  BYTE request[kReportBytes];
  std::fill(std::begin(request), std::end(request), BYTE{0xFF});
  request[0] = 0x00;
  request[1] = 0x33;
  request[2] = 0x02;
  BYTE reply[kReportBytes] = {};

  const auto run = [&](Loop loop, int count) {
    for (int k = 0; k < count; ++k) {
      const auto state = static_cast<BYTE>(k & 1);
      if (loop == kDll) {
        if (dll.writeOne(handle, 0, 1, 3, state) != 0) return false;
        continue;
      }
      request[3] = state;
      const bool carried = loop == kBare ? bare.writeThenRead(request, reply)
                                         : bare.readStartedFirst(request, reply);
      if (!carried || reply[1] != 0x33 || reply[2] != 0x00) return false;
    }
    return true;
  };

  // Warm every path up before anything is measured or marked.
  for (int loop = 0; loop < kLoopCount; ++loop) {
    if (!run(static_cast<Loop>(loop), 200)) return fail("an exchange failed while warming up");
  }

  if (marking) {
    const char* const marks[kLoopCount] = {"dll", "bare", "bare-read-first"};
    for (int loop = 0; loop < kLoopCount; ++loop) {
      mark("begin", marks[loop], exchanges);
      const bool carried = run(static_cast<Loop>(loop), exchanges);
      mark("end", marks[loop], exchanges);
      if (!carried) return fail("an exchange failed");
    }
    dll.close(handle, 0, 1);
    return 0;
  }

  const double tickNs = nanosecondsPerTick();
  std::vector<double> perExchange[kLoopCount];
  std::vector<double> ratios[kLoopCount];
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    // Rotate which loop goes first, so a drift in the machine's speed favours none.
    double thisRound[kLoopCount] = {};
    for (int turn = 0; turn < kLoopCount; ++turn) {
      const auto loop = static_cast<Loop>((turn + repetition) % kLoopCount);
      const LONGLONG start = ticksNow();
      if (!run(loop, exchanges)) return fail("an exchange failed");
      thisRound[loop] = static_cast<double>(ticksNow() - start) * tickNs / exchanges;
    }
    for (int loop = 0; loop < kLoopCount; ++loop) {
      perExchange[loop].push_back(thisRound[loop]);
      ratios[loop].push_back(thisRound[kDll] / thisRound[loop]);
    }
  }
  dll.close(handle, 0, 1);

  std::printf("%d repetitions of %d exchanges per loop; medians\n", repetitions, exchanges);
  for (int loop = 0; loop < kLoopCount; ++loop) {
    std::printf("%-40s %9.0f ns per exchange", kLoopNames[loop], median(perExchange[loop]));
    if (loop != kDll) {
      std::printf("   mirdane.dll / this: %.3f (median of per-repetition ratios %.3f)",
                  median(perExchange[kDll]) / median(perExchange[loop]), median(ratios[loop]));
    }
    std::printf("\n");
  }
  return 0;
}
