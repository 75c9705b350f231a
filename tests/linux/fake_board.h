// Relay boards faked under umockdev for the Linux platform's tests. Each FakeBoard is a sysfs
// device tree (USB device, interface, HID device, hidraw node) in the process's one testbed, and
// a board simulator answering on the device side of /dev/hidrawN. The device side is a
// pseudo-terminal, a byte stream: the simulator reassembles 65-byte requests and writes each reply
// as one 64-byte input report, the bytes a hidraw read hands over.
//
// The test program must run with libumockdev-preload.so.0 preloaded, and call startTestbed()
// before any thread starts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_hid {

constexpr std::size_t kRequestBytes = 65;
constexpr std::size_t kReplyBytes = 64;
using Reply = std::array<std::uint8_t, kReplyBytes>;

// Every faked board's report descriptor, its HID device's report_descriptor file in sysfs:
// vendor-defined, one 64-byte input and one 64-byte output report, no report IDs.
inline constexpr std::array<std::uint8_t, 27> kReportDescriptor = {
    0x06, 0x00, 0xFF,  // usage page: vendor defined
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection: application
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size: 8 bits
    0x95, 0x40,        //   report count: 64
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input: data, variable, absolute
    0x95, 0x40,        //   report count: 64
    0x09, 0x01,        //   usage 1
    0x91, 0x02,        //   output: data, variable, absolute
    0xC0,              // end collection
};

// Creates the testbed; false (with a message on stderr) when the preload is missing.
bool startTestbed();

// Where `path` (absolute, e.g. /dev/hidraw9) lies inside the testbed's own directory.
std::string testbedPath(const std::string& path);

// Lets other users read the testbed (it is made for its owner only), so a child that gave up root
// still sees the faked sysfs tree.
void shareTestbedWithOtherUsers();

struct DeviceSpec {
  unsigned node = 0;  // hidrawN; each number may be used once per process
  std::uint16_t vendor = 0x6B4D;
  std::uint16_t product = 0x1A21;  // series 0, board 1
  std::uint16_t revision = 0x0100;
  bool usbParent = true;  // false: the HID device sits directly under /sys/devices/virtual
};

// A board's firmware as the tests steer it. Thread-safe.
class FakeBoard {
 public:
  // `outputCount` is what the board reports in byte 2 of its reply to command 0x31 (5 or 9 for a
  // board; anything for a foreign device that happens to answer).
  FakeBoard(const DeviceSpec& spec, std::uint8_t outputCount);
  ~FakeBoard();
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;

  const std::string& devicePath() const { return devicePath_; }
  // The node's directory below /sys/devices; it changes at every plug, as the kernel names each
  // new HID device anew.
  const std::string& sysfsPath() const { return hidrawPath_; }
  const DeviceSpec& spec() const { return spec_; }

  // The board is unplugged: its devices leave sysfs, its node leaves /dev, and every channel
  // open on it is hung up (reads see end of file, writes fail, poll says POLLERR | POLLHUP).
  void unplug();
  // Plugged in again at the same node, as a new device instance.
  void plugIn();
  // Another board, with product identifier `product`, gets this board's node number: plugged
  // in at the same node with that identifier.
  void plugInAs(std::uint16_t product);

  // Overwrites a file or a uevent line of the node's sysfs directory (DEVNAME, dev, ...).
  void setNodeAttribute(const char* name, const std::string& value);
  void setNodeProperty(const char* key, const std::string& value);

  // Only root may open the node from now on.
  void restrictNodeToRoot();
  // Every user may open the node from now on, as the udev rule lets the user at the machine.
  void openNodeToEveryone();

  // Reads requests but answers none.
  void setSilent(bool silent) { silent_ = silent; }
  // Whether requests() keeps what it read (on at first). A benchmark's millions would fill memory.
  void setKeepingRequests(bool keeping) { keepingRequests_ = keeping; }
  // Holds the next reply back this long.
  void delayNextReply(std::chrono::milliseconds delay) { nextReplyDelay_ = delay.count(); }
  // The status byte of write-one and write-all replies (0 accepts).
  void setWriteStatus(std::uint8_t status) { writeStatus_ = status; }
  // Sends only the first `bytes` bytes of the next reply (a read then returns that many).
  void shortenNextReply(std::size_t bytes) { nextReplyBytes_ = bytes; }
  // Sends `count` reports nobody asked for, each a read-state reply with `states` (and 0x80, 0x81,
  // ... in its last byte): replies left over from earlier commands. Returns once all of them are
  // queued on the node, which a channel must have open.
  void sendUnaskedReplies(int count, const std::array<std::uint8_t, 9>& states);
  // Stops reading the device side, then fills it up: from now on a write on the node blocks, the
  // way hidraw's write() does for a board that stopped taking output reports.
  void stopTakingReports();

  // The state bytes the board reports from reply byte 2 on.
  void setStates(const std::array<std::uint8_t, 9>& states);
  std::array<std::uint8_t, 9> states() const;
  // Whether any file is open on the node (the device side reports a hang-up when none is).
  bool hasClient() const;
  std::vector<std::vector<std::uint8_t>> requests() const;
  int repliesSent() const;

  // Polls `condition` until it holds or `timeout` passes.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  void addDevices(bool withNode);
  void removeDevices();
  void serve();
  Reply replyTo(const std::vector<std::uint8_t>& request);

  void placeDevices();

  DeviceSpec spec_;
  const std::uint8_t outputCount_;
  std::string devicePath_;  // /dev/hidrawN
  std::string ptyPath_;     // the pseudo-terminal behind it
  std::string usbPath_, hidPath_, hidrawPath_;
  std::string nodeNumber_;  // "major:minor" of the node as a descriptor on it shows it
  int deviceFd_ = -1;
  bool plugged_ = false;

  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> idle_{false};        // the simulator has seen reading_ false
  std::atomic<unsigned> generation_{0};  // bumped at unplug: a partial request is dropped
  std::atomic<bool> silent_{false};
  std::atomic<bool> keepingRequests_{true};
  std::atomic<long> nextReplyDelay_{0};
  std::atomic<std::uint8_t> writeStatus_{0};
  std::atomic<std::size_t> nextReplyBytes_{kReplyBytes};
  mutable std::mutex lock_;
  std::array<std::uint8_t, 9> states_{};
  std::vector<std::vector<std::uint8_t>> requests_;
  int replies_ = 0;
  std::thread server_;
};

}  // namespace fake_hid
