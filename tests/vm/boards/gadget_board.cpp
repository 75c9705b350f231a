/*
 * Builds a USB HID gadget in configfs and exchanges its reports through the /dev/hidg node. The
 * constructor writes the directory tree, reserves a device controller and plugs the board in; the
 * destructor undoes these steps. Plugging binds the gadget by writing the controller's name to
 * UDC, opens the node and starts the base class thread, which then calls receive() and send().
 * Unplugging reverses that but keeps the tree and the reservation for the next plug().
 */
#include "boards/gadget_board.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "boards/hidraw_sysfs.h"

namespace vm {

namespace {

const std::string kGadgets = "/sys/kernel/config/usb_gadget/";
const std::string kFunction = "functions/hid.board";
const std::string kConfig = "configs/c.1";

// How long the firmware waits for the host to take its previous reply before it drops one.
constexpr int kReplyWaitMs = 1000;

// Guards controllersInUse. A reservation outlasts an unplug, when the gadget is not bound, so the
// set is what keeps two boards of this process off one controller.
std::mutex controllersLock;
std::set<std::string> controllersInUse;

// The first of dummy_hcd's device controllers no board of this process holds.
std::string takeController() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/sys/class/udc")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  // readdir() promises no order, so sorting makes the choice repeatable.
  std::sort(names.begin(), names.end());
  const std::lock_guard<std::mutex> guard(controllersLock);
  for (const std::string& name : names) {
    // insert() reports false in second for a name already held, so the test and the reservation
    // are one step under the lock.
    if (controllersInUse.insert(name).second) return name;
  }
  throw std::runtime_error("every USB device controller is in use (dummy_hcd num=)");
}

void giveBackController(const std::string& name) {
  const std::lock_guard<std::mutex> guard(controllersLock);
  controllersInUse.erase(name);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream buffers what it is given. Flushing makes the kernel accept or refuse the value now,
  // so the check below sees a refusal.
  file.flush();
  if (!file) throw std::runtime_error("cannot write " + path);
}

void makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

// A 16-bit value needs six characters and the terminator, which fits: 0x6B4D becomes "0x6b4d".
std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

GadgetBoard::GadgetBoard(int series, int boardNumber)
    : Board(series, boardNumber), directory_(kGadgets + serial() + "/") {
  try {
    configure();
    controller_ = takeController();
    plug();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the cleanup is done here. An
    // empty name means no controller was reserved yet.
    if (!controller_.empty()) giveBackController(controller_);
    removeConfiguration();
    throw;
  }
}

GadgetBoard::~GadgetBoard() {
  // Unbinding comes first: the controller must be free before another board may reserve it, and
  // the tree can be taken down only once the gadget is unbound.
  unplug();
  giveBackController(controller_);
  removeConfiguration();
}

void GadgetBoard::configure() {
  makeDirectory(directory_);
  writeFile(directory_ + "idVendor", hex(kVendorId));
  writeFile(directory_ + "idProduct", hex(productId()));
  writeFile(directory_ + "bcdDevice", "0x0100");
  writeFile(directory_ + "bcdUSB", "0x0200");
  makeDirectory(directory_ + "strings/0x409");
  writeFile(directory_ + "strings/0x409/manufacturer", "mirdane");
  writeFile(directory_ + "strings/0x409/product", "mirdane VM relay board");
  writeFile(directory_ + "strings/0x409/serialnumber", serial());
  makeDirectory(directory_ + kConfig);
  writeFile(directory_ + kConfig + "/MaxPower", "100");
  makeDirectory(directory_ + kFunction);
  writeFile(directory_ + kFunction + "/protocol", "0");
  writeFile(directory_ + kFunction + "/subclass", "0");
  writeFile(directory_ + kFunction + "/report_length", std::to_string(kWireReportBytes));
  // The descriptor is binary and its second byte is zero, so the string is built from iterators to
  // keep all 34 bytes.
  writeFile(directory_ + kFunction + "/report_desc",
            std::string(kReportDescriptor.begin(), kReportDescriptor.end()));
  // Linking adds the function to the configuration. It comes after the attributes because f_hid
  // refuses to change them once the function is linked.
  if (symlink((directory_ + kFunction).c_str(), (directory_ + kConfig + "/hid.board").c_str()) !=
      0) {
    throw std::runtime_error("cannot link the hid function into the configuration");
  }
}

void GadgetBoard::removeConfiguration() {
  // The link goes first, since configfs does not remove directories that a link still ties
  // together, and then children go before parents. Results are ignored so that a half-built tree
  // can be cleaned up too.
  unlink((directory_ + kConfig + "/hid.board").c_str());
  rmdir((directory_ + kConfig).c_str());
  rmdir((directory_ + kFunction).c_str());
  rmdir((directory_ + "strings/0x409").c_str());
  rmdir(directory_.c_str());
}

void GadgetBoard::plug() {
  if (plugged_) return;
  writeFile(directory_ + "UDC", controller_);
  // f_hid makes /dev/hidg<minor> when the gadget is bound and removes it when it is unbound.
  const std::string dev = readAttribute(directory_ + kFunction + "/dev").value_or("");
  // The attribute reads "major:minor", so "236:1" gives /dev/hidg1. If it was missing, the path is
  // just "/dev/hidg" and the open below fails.
  const std::string node = "/dev/hidg" + dev.substr(dev.find(':') + 1);
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // An empty line in UDC unbinds the gadget, so a failed plug() leaves it off the bus with
    // plugged_ still false.
    writeFile(directory_ + "UDC", "\n");
    throw std::runtime_error("cannot open " + node);
  }
  plugged_ = true;
  start(fd);
}

void GadgetBoard::unplug() {
  if (!plugged_) return;
  // The thread uses fd_, so it is joined before the descriptor is closed.
  stop();
  close(fd_);
  fd_ = -1;
  writeFile(directory_ + "UDC", "\n");
  plugged_ = false;
}

std::vector<std::uint8_t> GadgetBoard::receive(std::vector<std::uint8_t>& delivered) {
  std::uint8_t bytes[kWireReportBytes + 1];
  const ssize_t got = read(fd_, bytes, sizeof bytes);
  // The descriptor is non-blocking, so this covers "nothing to read" as well as errors; serve()
  // skips an empty request.
  if (got <= 0) return {};
  delivered.assign(bytes, bytes + got);
  return delivered;
}

bool GadgetBoard::send(const WireReport& reply, std::size_t bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (write(fd_, reply.data(), bytes) == static_cast<ssize_t>(bytes)) return true;
    if (errno != EAGAIN) return false;
    // The host has not taken the previous reply yet.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLOUT, 0}};
    // Polling wakeFd_ too lets stop() or setMode() cut the wait short, and the reply is then
    // dropped unless the node is writable as well. The event is left unread for serve() to
    // consume.
    if (poll(fds, 2, kReplyWaitMs) <= 0 || !(fds[1].revents & POLLOUT)) return false;
  }
  return false;
}

}  // namespace vm
