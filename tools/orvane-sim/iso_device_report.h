// The runner's side of the isochronous driver: which driver a device file is for, and what the
// isochronous driver's USB audio model makes of one.
#pragma once

#include <memory>
#include <string>

#include "platform/usb/device_model.h"
#include "tools/orvane-sim/device_report.h"

namespace orvane_sim {

struct DriverPick {
  bool isochronous = false;
  std::string reason;  // why, for the report
};

// The bulk driver takes its model table's ids and AudioControl interfaces of the vendor class (0xFF); the
// isochronous driver its own table's ids and AudioControl interfaces of the audio class (1). A device
// without an AudioControl interface has no audio function; it stays with the bulk driver, whose MIDI
// discovery may still find a function there.
DriverPick PickDriver(platform::usb::UsbDeviceModel& device);

// "VVVV:PPPP" in hex, as the report names a device.
std::string DeviceIds(const USB_DEVICE_DESCRIPTOR& identity);

// The isochronous driver's model of `device`: its CUSBAudioCL on a bus of its own, Init and Start.
ModelReport ReportIsoDeviceModel(std::shared_ptr<platform::usb::UsbDeviceModel> device);

}  // namespace orvane_sim
