#include "fake_board.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

namespace fake_hid {

namespace {

UMockdevTestbed* gTestbed = nullptr;

UMockdevTestbed* testbed() {
  if (gTestbed == nullptr) throw std::logic_error("startTestbed() was not called");
  return gTestbed;
}

// The kernel writes USB attributes in lower case and HID names and HID_ID in upper case.
std::string hex4(unsigned value, bool upper = true) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value & 0xFFFFu);
  return text;
}

// umockdev keeps the device side of every /dev node it made for the whole process, so a node
// number can only be made once; plugIn() brings a board back at its own node.
void claimNode(unsigned node) {
  static std::mutex lock;
  static std::set<unsigned> used;
  const std::lock_guard<std::mutex> hold(lock);
  if (!used.insert(node).second) {
    throw std::logic_error("hidraw" + std::to_string(node) + " was already used in this process");
  }
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t k = 0; k < count; ++k) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[k]);
    text += pair;
  }
  return text;
}

// Raw mode on the pseudo-terminal: no line editing, no echo, no signal or flow-control bytes, so
// every report byte passes unchanged.
void makeRaw(int fd) {
  termios modes{};
  if (tcgetattr(fd, &modes) != 0) return;
  cfmakeraw(&modes);
  tcsetattr(fd, TCSANOW, &modes);
}

}  // namespace

bool startTestbed() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    std::fprintf(stderr,
                 "run this program with libumockdev-preload.so.0 preloaded (umockdev-wrapper)\n");
    return false;
  }
  gTestbed = umockdev_testbed_new();
  return gTestbed != nullptr;
}

std::string testbedPath(const std::string& path) {
  char* const root = umockdev_testbed_get_root_dir(testbed());
  const std::string inside = root + path;
  g_free(root);
  return inside;
}

void shareTestbedWithOtherUsers() {
  char* const root = umockdev_testbed_get_root_dir(testbed());
  // Read and write for all: the preload in another user's process also connects to the
  // testbed's sockets. Symbolic links are not followed, so the nodes' terminals keep their modes.
  const int walked = nftw(
      root,
      [](const char* path, const struct stat* status, int kind, FTW*) {
        if (kind == FTW_SL) return 0;
        const mode_t others = S_ISDIR(status->st_mode) ? 0007 : 0006;
        return chmod(path, (status->st_mode & 07777) | others);
      },
      16, FTW_PHYS);
  g_free(root);
  if (walked != 0) throw std::runtime_error("cannot share the testbed");
}

FakeBoard::FakeBoard(const DeviceSpec& spec, std::uint8_t outputCount)
    : spec_(spec), outputCount_(outputCount) {
  claimNode(spec.node);
  devicePath_ = "/dev/hidraw" + std::to_string(spec.node);
  placeDevices();
  nodeNumber_ = "243:" + std::to_string(spec.node);
  addDevices(true);
  deviceFd_ = umockdev_testbed_get_dev_fd(testbed(), devicePath_.c_str());
  if (deviceFd_ < 0) throw std::runtime_error("no device side for " + devicePath_);
  makeRaw(deviceFd_);
  // Where /dev/hidrawN points inside the testbed, for hanging up and for plugIn().
  const std::string nodeLink = testbedPath(devicePath_);
  char target[256] = {};
  const ssize_t length = readlink(nodeLink.c_str(), target, sizeof target - 1);
  if (length <= 0) throw std::runtime_error("no pseudo-terminal behind " + devicePath_);
  ptyPath_.assign(target, static_cast<std::size_t>(length));
  // sysfs gives the number a descriptor on the node shows, the pseudo-terminal's, as the kernel
  // gives a hidraw node's own.
  const int client = open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (client < 0 || fstat(client, &status) != 0) {
    throw std::runtime_error("cannot open " + devicePath_);
  }
  close(client);
  nodeNumber_ = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
  setNodeAttribute("dev", nodeNumber_);
  plugged_ = true;
  server_ = std::thread([this] { serve(); });
}

// The kernel numbers HID devices in the order they come, across all buses, and puts the number in
// the HID device's name: a device plugged in again is a new instance with a new name.
void FakeBoard::placeDevices() {
  static std::atomic<unsigned> instances{0};
  const std::string n = std::to_string(spec_.node);
  const std::string hidName =
      "0003:" + hex4(spec_.vendor) + ":" + hex4(spec_.product) + "." + hex4(++instances);
  if (spec_.usbParent) {
    usbPath_ = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + n;
    hidPath_ = usbPath_ + "/1-" + n + ":1.0/" + hidName;
  } else {
    hidPath_ = "/sys/devices/virtual/misc/uhid/" + hidName;
  }
  hidrawPath_ = hidPath_ + "/hidraw/hidraw" + n;
}

FakeBoard::~FakeBoard() {
  if (plugged_) unplug();
  stop_ = true;
  server_.join();
}

void FakeBoard::addDevices(bool withNode) {
  std::string description;
  if (spec_.usbParent) {
    const std::string n = std::to_string(spec_.node);
    description +=
        "P: " + usbPath_.substr(4) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + hex4(spec_.vendor, false) +
        "\nA: idProduct=" + hex4(spec_.product, false) +
        "\nA: bcdDevice=" + hex4(spec_.revision, false) + "\n\n";
    description += "P: " + usbPath_.substr(4) + "/1-" + n + ":1.0" +
                   "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n";
  }
  description += "P: " + hidPath_.substr(4) + "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:0000" +
                 hex4(spec_.vendor) + ":0000" + hex4(spec_.product) +
                 "\nE: HID_NAME=mirdane test board\nE: HID_UNIQ=\nH: report_descriptor=" +
                 hexBytes(kReportDescriptor.data(), kReportDescriptor.size()) + "\n\n";
  const std::string n = std::to_string(spec_.node);
  description += "P: " + hidrawPath_.substr(4) + "\n";
  if (withNode) description += "N: hidraw" + n + "\n";
  description += "E: SUBSYSTEM=hidraw\nE: DEVNAME=hidraw" + n + "\nA: dev=" + nodeNumber_ +
                 "\nL: device=../../../" + hidPath_.substr(hidPath_.rfind('/') + 1) + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed(), description.c_str(), &error)) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev rejected the board: " + message);
  }
}

void FakeBoard::removeDevices() {
  // One by one from the node up, so that no class link is left behind.
  umockdev_testbed_remove_device(testbed(), hidrawPath_.c_str());
  umockdev_testbed_remove_device(testbed(), hidPath_.c_str());
  if (spec_.usbParent) {
    const std::string interfacePath = usbPath_ + "/1-" + std::to_string(spec_.node) + ":1.0";
    umockdev_testbed_remove_device(testbed(), interfacePath.c_str());
    umockdev_testbed_remove_device(testbed(), usbPath_.c_str());
  }
}

void FakeBoard::unplug() {
  if (!plugged_) return;
  plugged_ = false;
  removeDevices();
  // Hangs up every open file of the node, as unplugging a board ends its hidraw channels.
  // umockdev's preload answers ioctl() itself, hence the plain system call.
  const int slave = open(ptyPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) {
    syscall(SYS_ioctl, slave, TIOCVHANGUP, 0);
    close(slave);
  }
  // The hang-up restores the terminal's default modes and may leave bytes behind.
  makeRaw(deviceFd_);
  tcflush(deviceFd_, TCIOFLUSH);
  ++generation_;
  reading_ = true;
}

void FakeBoard::plugIn() {
  if (plugged_) return;
  placeDevices();
  addDevices(false);
  if (symlink(ptyPath_.c_str(), testbedPath(devicePath_).c_str()) != 0) {
    throw std::runtime_error("cannot bring back " + devicePath_);
  }
  plugged_ = true;
}

void FakeBoard::plugInAs(std::uint16_t product) {
  if (plugged_) return;
  spec_.product = product;
  plugIn();
}

void FakeBoard::setNodeAttribute(const char* name, const std::string& value) {
  umockdev_testbed_set_attribute(testbed(), hidrawPath_.c_str(), name, value.c_str());
}

void FakeBoard::setNodeProperty(const char* key, const std::string& value) {
  umockdev_testbed_set_property(testbed(), hidrawPath_.c_str(), key, value.c_str());
}

void FakeBoard::restrictNodeToRoot() {
  if (chmod(ptyPath_.c_str(), 0600) != 0 || chown(ptyPath_.c_str(), 0, 0) != 0) {
    throw std::runtime_error("cannot restrict " + ptyPath_);
  }
}

void FakeBoard::openNodeToEveryone() {
  if (chmod(ptyPath_.c_str(), 0666) != 0) throw std::runtime_error("cannot open up " + ptyPath_);
}

void FakeBoard::stopTakingReports() {
  reading_ = false;
  waitFor([this] { return idle_.load(); });
  const int client = open(devicePath_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (client < 0) throw std::runtime_error("cannot fill " + devicePath_);
  const std::uint8_t junk[kRequestBytes] = {};
  // The terminal moves written bytes on to the reading side in the background, which makes room
  // again: full is when a pause frees nothing more.
  for (bool wroteAny = true; wroteAny;) {
    wroteAny = false;
    while (write(client, junk, sizeof junk) > 0) wroteAny = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(client);
}

void FakeBoard::serve() {
  std::vector<std::uint8_t> pending;
  unsigned seenGeneration = generation_;
  while (!stop_) {
    if (!reading_) {
      idle_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    idle_ = false;
    if (seenGeneration != generation_) {
      seenGeneration = generation_;
      pending.clear();
    }
    pollfd watched{deviceFd_, POLLIN, 0};
    if (poll(&watched, 1, 20) <= 0) continue;
    std::uint8_t chunk[512];
    const ssize_t got =
        (watched.revents & POLLIN) != 0 && reading_ ? read(deviceFd_, chunk, sizeof chunk) : -1;
    if (got <= 0) {
      // No client has the node open: the device side reports a hang-up at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pending.insert(pending.end(), chunk, chunk + got);
    while (pending.size() >= kRequestBytes) {
      const std::vector<std::uint8_t> request(pending.begin(), pending.begin() + kRequestBytes);
      pending.erase(pending.begin(), pending.begin() + kRequestBytes);
      if (keepingRequests_) {
        const std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
      }
      if (silent_) continue;
      const long delay = nextReplyDelay_.exchange(0);
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const Reply reply = replyTo(request);
      const std::size_t bytes = nextReplyBytes_.exchange(kReplyBytes);
      if (write(deviceFd_, reply.data(), bytes) == static_cast<ssize_t>(bytes)) {
        const std::lock_guard<std::mutex> hold(lock_);
        ++replies_;
      }
    }
  }
}

// The board's reply: the 64 bytes after the report ID, so byte 0 echoes the command.
Reply FakeBoard::replyTo(const std::vector<std::uint8_t>& request) {
  Reply reply{};
  const std::lock_guard<std::mutex> hold(lock_);
  reply[0] = request[1];
  switch (request[1]) {
    case 0x31:
      reply[1] = outputCount_;
      std::copy(states_.begin(), states_.end(), reply.begin() + 2);
      break;
    case 0x32:
      reply[1] = writeStatus_;
      if (writeStatus_ == 0) {
        const std::size_t count = std::min<std::size_t>(request[2], states_.size());
        for (std::size_t k = 0; k < count; ++k) states_[k] = request[3 + k];
      }
      break;
    case 0x33:
      reply[1] = writeStatus_;
      if (writeStatus_ == 0 && request[2] < states_.size()) states_[request[2]] = request[3];
      break;
    default:
      reply[1] = 0xEE;
      break;
  }
  // The board's own reply counter in a byte the library never reads: tells replies apart.
  reply[kReplyBytes - 1] = static_cast<std::uint8_t>(replies_ + 1);
  return reply;
}

void FakeBoard::sendUnaskedReplies(int count, const std::array<std::uint8_t, 9>& states) {
  Reply reply{};
  reply[0] = 0x31;
  reply[1] = outputCount_;
  std::copy(states.begin(), states.end(), reply.begin() + 2);
  for (int k = 0; k < count; ++k) {
    reply[kReplyBytes - 1] = static_cast<std::uint8_t>(0x80 + k);
    if (write(deviceFd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
      throw std::runtime_error("cannot queue a report on " + devicePath_);
    }
  }
  // The terminal hands written bytes to its reading side in the background; a reader that does
  // not wait (a drain) must find them all. umockdev's preload answers ioctl() itself, hence the
  // plain system call on the terminal.
  const int reader = open(ptyPath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) throw std::runtime_error("cannot look at " + ptyPath_);
  const bool queued = waitFor([&] {
    int bytes = 0;
    return syscall(SYS_ioctl, reader, FIONREAD, &bytes) == 0 &&
           bytes >= count * static_cast<int>(kReplyBytes);
  });
  close(reader);
  if (!queued) throw std::runtime_error("the reports did not reach " + devicePath_);
}

void FakeBoard::setStates(const std::array<std::uint8_t, 9>& states) {
  const std::lock_guard<std::mutex> hold(lock_);
  states_ = states;
}

bool FakeBoard::hasClient() const {
  pollfd watched{deviceFd_, 0, 0};
  return poll(&watched, 1, 0) == 0 || (watched.revents & POLLHUP) == 0;
}

std::array<std::uint8_t, 9> FakeBoard::states() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return states_;
}

std::vector<std::vector<std::uint8_t>> FakeBoard::requests() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int FakeBoard::repliesSent() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return replies_;
}

bool FakeBoard::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fake_hid
