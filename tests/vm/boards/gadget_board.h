// A board made as a USB gadget: a configfs gadget with one f_hid function, bound to one of
// dummy_hcd's device controllers, so the host side enumerates a real USB device (vendor 6B4D,
// the board's product id, bcdDevice 0x0100) through the real usbhid driver. The firmware reads
// output reports from /dev/hidgN and writes input reports to it.
#pragma once

#include <string>

#include "boards/board.h"

namespace vm {

class GadgetBoard : public Board {
 public:
  GadgetBoard(int series, int boardNumber);
  ~GadgetBoard() override;

  // Unbinds the gadget from its device controller (the host sees the device leave), or binds it
  // again (the host enumerates it anew).
  void unplug() override;
  void plug() override;
  BoardKind kind() const override { return BoardKind::gadget; }

 private:
  std::vector<std::uint8_t> receive(std::vector<std::uint8_t>& delivered) override;
  bool send(const WireReport& reply, std::size_t bytes) override;
  void configure();
  void removeConfiguration();

  std::string directory_;   // the gadget in configfs
  std::string controller_;  // dummy_udc.N
  bool plugged_ = false;
};

}  // namespace vm
