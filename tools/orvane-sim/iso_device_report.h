// The runner's side of the isochronous driver: which driver a device file is for, and what the
// isochronous driver's USB audio model makes of one.
//
// The two kernel drivers' classes carry the same names, so one process cannot hold both drivers' white-box
// code. The isochronous model therefore runs in a helper program of its own (orvane-sim-iso-report, built
// beside orvane-sim), which prints its report as label-tab-text lines; RunIsoDeviceReport starts it and
// reads them back.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// The isochronous driver's model of `device` (in the helper's process).
ModelReport ReportIsoDeviceModel(std::shared_ptr<platform::usb::UsbDeviceModel> device);

// Starts the helper with `arguments` (the runner's own command line) and reads its report; a helper that
// cannot run gives a report whose one line says why.
ModelReport RunIsoDeviceReport(const std::vector<std::string>& arguments);

// The helper's side: prints `report` for RunIsoDeviceReport to read.
void PrintIsoDeviceReport(const ModelReport& report);

}  // namespace orvane_sim
