// A board made through /dev/uhid: a HID device on bus 3 (USB) without a USB device above it.
// Cheap, so many can exist at once. Its firmware sees the kernel's UHID_OPEN and UHID_CLOSE: the
// first open of the device's hidraw node and the last close, so a test can tell whether any
// channel to it is open.
#pragma once

#include <linux/uhid.h>

#include <atomic>
#include <mutex>

#include "boards/board.h"

namespace vm {

class UhidBoard : public Board {
 public:
  UhidBoard(int series, int boardNumber);
  ~UhidBoard() override;

  // UHID_DESTROY, and UHID_CREATE2 again on the same /dev/uhid file.
  void unplug() override;
  void plug() override;
  BoardKind kind() const override { return BoardKind::uhid; }

  int opens() const { return opens_; }
  int closes() const { return closes_; }

 private:
  std::vector<std::uint8_t> receive(std::vector<std::uint8_t>& delivered) override;
  bool send(const WireReport& reply, std::size_t bytes) override;
  bool writeEvent(const uhid_event& event);

  std::mutex writeLock_;
  bool plugged_ = false;
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
};

}  // namespace vm
