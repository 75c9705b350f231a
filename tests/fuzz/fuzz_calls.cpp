// libFuzzer target: the input bytes become a simulated device list (hardware identifiers and paths
// of any length and content, some of them real boards' product ids), the behaviour of the boards
// behind those paths (any reply bytes, misbehaviours, failing calls; never a real delay) and a
// sequence of exported calls with any arguments. After every call the slot table must be
// consistent and every resource accounted for; any violation aborts with a description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/slot_table.h"
#include "library_checks.h"
#include "mirdane.h"
#include "platform/sim/sim_world.h"

namespace {

using namespace mirdane;
using checks::stateProblem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mirdane_fuzz: %s\n", what.c_str());
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Reads the input front to back; once it runs out every byte is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t next16() {
    const unsigned high = next();
    return static_cast<std::uint16_t>(high << 8 | next());
  }
  std::int32_t next32() {
    const std::uint32_t high = next16();
    return static_cast<std::int32_t>(high << 16 | next16());
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Units identifiers and paths are made of: what matching and copying care about.
const char16_t kAlphabet[] = u"HIDVhidv_6B4D&PpIi1A2b3c#\\?{}-0x\xFFFF\xD800\xDC00\x00E9";
constexpr std::size_t kAlphabetSize = sizeof kAlphabet / sizeof kAlphabet[0];  // includes a NUL

std::u16string text(Bytes& in, std::size_t length) {
  std::u16string out;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = in.next();
    out.push_back(b < 0xF0 ? kAlphabet[b % kAlphabetSize] : static_cast<char16_t>(in.next16()));
  }
  return out;
}

int slotSeries(std::uint8_t b) { return (b % 10) / 5; }
int slotBoard(std::uint8_t b) { return (b % 10) % 5 + 1; }

// The board fragment of a slot with each letter's case chosen by the bits of `cases`.
std::u16string fragment(std::uint8_t slot, std::uint8_t cases) {
  std::u16string id = sim::boardHardwareIds(slotSeries(slot), slotBoard(slot));
  id = id.substr(4, 17);  // "VID_6B4D&PID_xxxx" after "HID\"
  int bit = 0;
  for (auto& unit : id) {
    if (unit >= u'A' && unit <= u'Z' && ((cases >> (bit++ % 8)) & 1)) unit = unit + 32;
  }
  return id;
}

std::u16string hardwareIds(Bytes& in) {
  const std::uint8_t mode = in.next();
  std::u16string first;
  switch (mode % 4) {
    case 0: {
      const int series = slotSeries(in.next());
      return sim::boardHardwareIds(series, slotBoard(in.next()));
    }
    case 1: {
      const std::uint8_t slot = in.next();
      first = text(in, in.next() % 16);
      first += fragment(slot, in.next());
      first += text(in, in.next() % 16);
      break;
    }
    case 2:
      first = text(in, in.next());
      break;
    default:
      first = u"HID\\VID_046D&PID_C52B&REV_1211";
      break;
  }
  if (mode & 0x40) first += std::u16string(200 + in.next(), u'x');  // longer than 255 units
  std::u16string ids = first;
  ids.push_back(u'\0');
  if (mode & 0x10) ids += u"HID\\" + fragment(in.next(), 0) + u'\0';  // second string only
  if (mode & 0x20) ids.pop_back();  // leave the terminators to the simulator
  return ids;
}

std::u16string devicePath(Bytes& in) {
  const std::uint8_t mode = in.next();
  switch (mode % 4) {
    case 0: {
      const int series = slotSeries(in.next());
      return sim::demoBoardPath(series, slotBoard(in.next()));
    }
    case 1:
      return u"\\\\?\\hid#shared#" + std::u16string(1, static_cast<char16_t>(u'0' + mode % 3));
    case 2:
      return sim::demoBoardPath(0, 1) + std::u16string(200 + in.next(), u'p');
    default:
      return text(in, in.next() % 40);
  }
}

sim::BoardBehaviour behaviour(Bytes& in) {
  sim::BoardBehaviour how;
  const std::uint8_t f = in.next();
  how.failWrite = f & 0x01;
  how.failRead = f & 0x02;
  how.neverAnswers = f & 0x04;
  how.writeTimesOut = f & 0x08;
  how.lateReplies = (f >> 4) & 0x03;
  if (f & 0x40) how.echoOffset = static_cast<std::int8_t>(in.next());
  if (f & 0x80) how.status = in.next();
  const std::uint8_t g = in.next();
  if (g & 0x01) how.reportedOutputCount = g >> 1;
  if (g & 0x02) how.reportId = in.next();
  return how;  // delayMicroseconds stays 0: no real waiting
}

std::vector<sim::Interface> gInterfaces;  // the list as first built, for plugging back in

constexpr std::uint8_t kUnreadableKinds = 5;  // sim::Unreadable::none up to pathNoMemory

void buildDeviceList(Bytes& in) {
  gInterfaces.clear();
  const int count = in.next() % 11;
  for (int i = 0; i < count; ++i) {
    sim::Interface interface;
    interface.hardwareIds = hardwareIds(in);
    interface.path = devicePath(in);
    const std::uint8_t u = in.next() % 20;
    if (u < kUnreadableKinds) interface.unreadable = static_cast<sim::Unreadable>(u);
    const std::uint8_t board = in.next();
    if (board != 0) {
      const int outputs = (board & 0x80) ? board % 12 : ((board & 1) ? 9 : 5);
      sim::addBoard(interface.path, outputs, behaviour(in));
    }
    sim::addInterface(interface);
    gInterfaces.push_back(interface);
  }
}

struct Address {
  std::int32_t series;
  std::int32_t board;
  bool valid() const { return isBoardAddress(series, board); }
};

// MIRDANE_FUZZ_TRACE=1 prints every exported call and its result, to see what an input does.
void trace(const char* call, const Address& a, long long result) {
  static const bool on = std::getenv("MIRDANE_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "%s %d/%d -> %lld\n", call, a.series, a.board, result);
}

std::int32_t junk(Bytes& in) {
  static const std::int32_t kEdges[] = {-1, 2, 0, 6, INT32_MIN, INT32_MAX, 10, -5};
  const std::uint8_t b = in.next();
  return b < 0x80 ? kEdges[b % 8] : in.next32();
}

Address address(Bytes& in) {
  const std::uint8_t a = in.next();
  const std::uint8_t b = in.next();
  return {a < 0xE0 ? a % 2 : junk(in), b < 0xE0 ? 1 + b % 5 : junk(in)};
}

// An argument in 1..limit-ish, or anything at all.
std::int32_t smallOrJunk(Bytes& in) {
  const std::uint8_t b = in.next();
  return b < 0xE0 ? static_cast<std::int32_t>(b % 12) - 1 : junk(in);
}

MirdaneHandle gLastOpened = nullptr;

MirdaneHandle handle(Bytes& in, Address a) {
  const std::uint8_t h = in.next();
  switch (h % 8) {
    case 0:
    case 1:
    case 2:
      return a.valid() ? slotAt(a.series, a.board).channel.handle : nullptr;
    case 3:
      return slotAt((h >> 3) % 2, 1 + (h >> 4) % 5).channel.handle;  // another slot's
    case 4:
      return nullptr;
    case 5:
      return platform::noChannel();
    case 6:
      return gLastOpened;
    default:
      return reinterpret_cast<MirdaneHandle>(static_cast<std::uintptr_t>(in.next32()));
  }
}

bool accepted(Address a, MirdaneHandle h) {
  if (!a.valid()) return false;
  const platform::Channel stored = slotAt(a.series, a.board).channel.handle;
  return stored != platform::noChannel() && h != nullptr && h == stored;
}

std::int32_t outputsOf(Address a) { return a.series == 0 ? 5 : 9; }

constexpr std::size_t kRoom = 16;  // caller buffers: generous, canaries past what may be touched
constexpr std::uint8_t kCanary = 0xA5;

void checkState(const char* after) {
  const std::string problem = stateProblem();
  if (!problem.empty()) fail(std::string("after ") + after + ": " + problem);
}

// The path of some interface of the list, as the library reads it (up to its first NUL). An
// interface may list an empty path, so an open board may have an empty path recorded.
bool isListedPath(const std::u16string& path) {
  for (const auto& interface : gInterfaces) {
    if (interface.path.substr(0, interface.path.find(u'\0')) == path) return true;
  }
  return false;
}

void doOpen(Bytes& in) {
  const Address a = address(in);
  const int calls = sim::callsMade();
  const MirdaneHandle h =
      openMirdane(reinterpret_cast<MirdaneHandle>(std::uintptr_t{in.next()}), a.series, a.board);
  trace("open", a, static_cast<long long>(reinterpret_cast<std::uintptr_t>(h)));
  if (!a.valid()) {
    require(h == nullptr && sim::callsMade() == calls, "open of a bad address did something");
    return;
  }
  const BoardSlot& slot = slotAt(a.series, a.board);
  if (h != nullptr) {
    require(h == slot.channel.handle && slot.isOpen == 1,
            "open returned a handle the slot does not hold");
    require(isListedPath(checks::recordedPath(slot)), "open recorded a path never listed");
    gLastOpened = h;
  } else {
    require(slot.channel.handle == platform::noChannel() && slot.isOpen == 0,
            "failed open left a channel");
  }
}

// The part of a command's contract every call shares: bad arguments or a refused handle mean -1
// with no platform call; a success means the board was talked to.
void checkCommand(int result, bool argumentsValid, bool handleAccepted, int callsBefore) {
  require(result == 0 || result == -1, "a command returned neither 0 nor -1");
  if (!argumentsValid || !handleAccepted) {
    require(result == -1, "a command with bad arguments or handle succeeded");
    require(sim::callsMade() == callsBefore, "a refused command made a platform call");
  }
  if (result == 0) require(sim::callsMade() > callsBefore, "a command succeeded without I/O");
}

void doClose(Bytes& in) {
  const Address a = address(in);
  const MirdaneHandle h = handle(in, a);
  const bool ok = accepted(a, h);
  const int calls = sim::callsMade();
  const int r = closeMirdane(h, a.series, a.board);
  trace("close", a, r);
  require(r == (ok ? 0 : -1), "close result does not follow the handle rule");
  if (!ok) require(sim::callsMade() == calls, "a refused close made a platform call");
  if (ok) require(!sim::channelIsOpen(h), "close left the channel open");
}

void doWriteOne(Bytes& in) {
  const Address a = address(in);
  const MirdaneHandle h = handle(in, a);
  const std::int32_t output = smallOrJunk(in);
  const bool ok = accepted(a, h);
  const bool valid = a.valid() && output >= 1 && output <= outputsOf(a);
  const int calls = sim::callsMade();
  const int r = writeRelayOutput(h, a.series, a.board, output, in.next());
  trace("writeOne", a, r);
  checkCommand(r, valid, ok, calls);
}

void doWriteAll(Bytes& in) {
  const Address a = address(in);
  const MirdaneHandle h = handle(in, a);
  const std::uint8_t shape = in.next();
  const std::int32_t count = (shape & 1) && a.valid() ? outputsOf(a) : smallOrJunk(in);
  std::uint8_t values[kRoom];
  for (auto& v : values) v = in.next();
  const std::vector<std::uint8_t> given(values, values + kRoom);
  std::uint8_t* array = (shape & 0x80) ? nullptr : values;
  const bool valid = a.valid() && count == outputsOf(a) && array != nullptr;
  const bool ok = accepted(a, h);
  const int calls = sim::callsMade();
  const int r = writeRelayOutputAll(h, a.series, a.board, array, count);
  trace("writeAll", a, r);
  checkCommand(r, valid, ok, calls);
  const std::size_t touched = valid ? static_cast<std::size_t>(count) : 0;
  for (std::size_t k = 0; k < kRoom; ++k) {
    const std::uint8_t want = k < touched ? (given[k] != 0 ? 1 : 0) : given[k];
    require(values[k] == want, "write all changed the caller's array wrongly");
  }
}

void doRead(Bytes& in) {
  const Address a = address(in);
  const MirdaneHandle h = handle(in, a);
  const std::uint8_t shape = in.next();
  const std::int32_t length =
      (shape & 1) && a.valid() ? 1 + in.next() % outputsOf(a) : smallOrJunk(in);
  std::uint8_t buffer[kRoom];
  std::memset(buffer, kCanary, sizeof buffer);
  std::uint8_t* into = (shape & 0x80) ? nullptr : buffer;
  const bool valid = a.valid() && length >= 1 && length <= outputsOf(a) && into != nullptr;
  const bool ok = accepted(a, h);
  const int calls = sim::callsMade();
  const int r = readRelayData(h, a.series, a.board, into, length);
  trace("read", a, r);
  checkCommand(r, valid, ok, calls);
  const std::size_t touched = valid ? static_cast<std::size_t>(length) : 0;
  for (std::size_t k = 0; k < kRoom; ++k) {
    if (k >= touched) require(buffer[k] == kCanary, "read wrote outside the caller's length");
    if (k < touched && r != 0) require(buffer[k] == 0, "a failed read left bytes in the buffer");
  }
}

const char* const kCallKinds[] = {"beginListing", "interfaceAt", "readHardwareId", "readDevicePath",
                                  "openChannel",  "writeReport", "readReport"};
constexpr std::size_t kFailableKinds = sizeof kCallKinds / sizeof kCallKinds[0];

// The top bit of a fault's byte: the call runs out of memory rather than failing the usual way.
sim::Failure failureIn(std::uint8_t b) {
  return (b & 0x80) != 0 ? sim::Failure::noMemory : sim::Failure::usual;
}

void step(Bytes& in) {
  const std::uint8_t op = in.next();
  const sim::Interface* picked =
      gInterfaces.empty() ? nullptr : &gInterfaces[in.next() % gInterfaces.size()];
  switch (op % 14) {
    case 0:
    case 1:
      doOpen(in);
      checkState("openMirdane");
      break;
    case 2:
      doClose(in);
      checkState("closeMirdane");
      break;
    case 3:
      doWriteOne(in);
      checkState("writeRelayOutput");
      break;
    case 4:
      doWriteAll(in);
      checkState("writeRelayOutputAll");
      break;
    case 5:
      doRead(in);
      checkState("readRelayData");
      break;
    case 6: {
      const std::string problem = checks::unloadProblem();
      if (!problem.empty()) fail("after process detach: " + problem);
      gLastOpened = nullptr;
      break;
    }
    case 7:
      if (picked != nullptr) sim::removeInterface(picked->path);
      break;
    case 8:
      if (picked != nullptr) sim::addInterface(*picked);
      break;
    case 9:
      if (picked != nullptr) sim::setBehaviour(picked->path, behaviour(in));
      break;
    case 10: {
      const std::uint8_t b = in.next();
      sim::failCallNumber(b % 64, failureIn(b));
      break;
    }
    case 11: {
      const std::uint8_t b = in.next();
      sim::failCall(kCallKinds[(b & 0x7F) % kFailableKinds], in.next() % 4, failureIn(b));
      break;
    }
    case 12:
      if (picked != nullptr) {
        std::vector<std::uint8_t> states(in.next() % 12);
        for (auto& b : states) b = in.next();
        sim::setBoardState(picked->path, states);
      }
      break;
    default: {
      const int k = in.next() % 4;
      sim::openFaultAt(k, static_cast<sim::OpenFault>(in.next() % 4));
      break;
    }
  }
}

// Enough for any session worth having; more only slows each run down.
constexpr int kMostCalls = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::reset();
  checks::loadLibrary();
  gLastOpened = nullptr;
  Bytes in(data, size);
  buildDeviceList(in);
  for (int calls = 0; calls < kMostCalls && !in.empty(); ++calls) step(in);
  const std::string problem = checks::unloadProblem();
  if (!problem.empty()) fail("at the end: " + problem);
  return 0;
}
