// A record of the requests the bulk ASIO driver sends down its private channels: the bulk kernel driver's
// I/O-control and write dispatch are wrapped for as long as the log lives, so a test can check the order
// of the codes, what each carried and the size of every WRITE.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/km/wdm.h"

namespace bulk_asio_test {

struct ChannelRequest {
  UCHAR major = 0;               // IRP_MJ_DEVICE_CONTROL or IRP_MJ_WRITE
  std::uint32_t code = 0;        // the control code
  std::uint32_t value = 0;       // the first input word (a u16 zero-extended when shorter), 0 without input
  std::uint8_t input[16] = {};   // the input's first bytes
  std::uint32_t length = 0;      // input bytes of a control, bytes of a write
  std::uint32_t firstWord = 0;   // a write's first 32-bit word: slot 0 of its first frame
  PDEVICE_OBJECT device = nullptr;
  LONGLONG time = 0;             // the machine clock at dispatch
};

// One at a time: the wrapped dispatch routines are the driver object's own, so the log goes before the
// driver's last device does.
class ChannelLog {
 public:
  // `fdo`: a device object of the bulk kernel driver.
  explicit ChannelLog(PDEVICE_OBJECT fdo);
  ~ChannelLog();
  ChannelLog(const ChannelLog&) = delete;
  ChannelLog& operator=(const ChannelLog&) = delete;

  std::vector<ChannelRequest> Requests() const;
  // The control codes in the order they came (writes left out).
  std::vector<std::uint32_t> Codes() const;
  std::vector<ChannelRequest> Controls(std::uint32_t code) const;
  std::vector<ChannelRequest> Writes() const;
  void Clear();

 private:
  PDRIVER_OBJECT driver_;
};

}  // namespace bulk_asio_test
