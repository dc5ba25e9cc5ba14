// What went over a device's default pipe: every control transfer the bus sent, in order, with the
// device's answer. Tests read it to check the exact setup packets a driver produced.
#pragma once

#include <mutex>
#include <vector>

#include "platform/usb/device_model.h"

namespace platform::usb {

struct WireRecord {
  SetupPacket setup;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  ULONG length = 0;         // bytes of the data stage actually transferred
  std::vector<UCHAR> data;  // those bytes (sent for OUT, received for IN)
};

class Wire {
 public:
  void Record(WireRecord record);
  std::vector<WireRecord> Records() const;
  std::vector<SetupPacket> Setups() const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<WireRecord> records_;
};

}  // namespace platform::usb
