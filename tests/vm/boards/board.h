// A relay board inside the test virtual machine, seen by the kernel as a real HID device: the
// firmware runs on its own thread, takes the output reports the host writes and answers with
// input reports. Two kinds: a USB gadget (GadgetBoard) behind the real usbhid driver, and a UHID
// device (UhidBoard). A test may make a board misbehave, unplug it and plug it in again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boards/board_firmware.h"

namespace vm {

enum class BoardMode {
  normal,        // answers every request
  silent,        // takes every request, answers none
  stopsReading,  // takes no more requests at all
};

enum class BoardKind { gadget, uhid };

class Board {
 public:
  virtual ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board leaves the bus, or comes back. A new board starts plugged in.
  virtual void unplug() = 0;
  virtual void plug() = 0;

  virtual BoardKind kind() const = 0;

  // The board's serial number, unique in the machine: the HID_UNIQ of its hid device.
  const std::string& serial() const { return serial_; }
  std::uint16_t productId() const { return productId_; }

  // "/dev/hidrawN" of this board once the kernel has made it, or "" after `timeout`.
  std::string waitForNode(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void setMode(BoardMode mode);
  // Sends only the first `bytes` bytes of the next reply, a short input report.
  void shortenNextReply(std::size_t bytes) { nextReplyBytes_ = bytes; }

  // Every request the board took, exactly as its transport delivered it.
  std::vector<std::vector<std::uint8_t>> requests() const;
  int repliesSent() const { return repliesSent_; }
  std::vector<std::uint8_t> states() const { return firmware_.states(); }

  // Polls `condition` every millisecond for up to `timeout`.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2));

 protected:
  Board(int series, int boardNumber);

  // Starts the firmware on `fd` (the end the kernel delivers output reports to), or stops it.
  // Subclasses start it once `fd` is open and stop it before they close `fd`.
  void start(int fd);
  void stop();

  // Handles one readable event on the transport: returns the report's wire bytes (report ID
  // removed) when it was an output report, an empty vector for anything else.
  virtual std::vector<std::uint8_t> receive(std::vector<std::uint8_t>& delivered) = 0;
  // Sends the first `bytes` bytes of `reply` as one input report; false when it could not be
  // delivered.
  virtual bool send(const WireReport& reply, std::size_t bytes) = 0;

  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd: stop, or the mode changed

 private:
  void serve();

  std::string serial_;
  std::uint16_t productId_;
  Firmware firmware_;
  std::atomic<BoardMode> mode_{BoardMode::normal};
  std::atomic<bool> stopping_{false};
  std::atomic<int> repliesSent_{0};
  std::atomic<std::size_t> nextReplyBytes_{kWireReportBytes};
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::thread thread_;
};

std::unique_ptr<Board> makeBoard(BoardKind kind, int series, int boardNumber);

const char* kindName(BoardKind kind);

}  // namespace vm
