// The report of `--device`: what the driver's USB audio model makes of a device loaded from a file. The
// driver's own classes (CUSBAudioCL and its per-model variants) run on the device alone on a bus of their
// own, exactly as the driver's start runs them, and the report reads their results: the entity graph, the
// streaming interfaces with their alternate settings, the format entries of each direction and the
// kernel-streaming filter with its pins, nodes and connections.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/device_model.h"
#include "platform/km/nt_types.h"

namespace orvane_sim {

struct ModelReport {
  bool accepted = false;                                   // Init and Start succeeded
  bool TakesRate(ULONG rate) const;                        // a format entry of either direction covers it
  std::vector<std::pair<ULONG, ULONG>> rateRanges;         // of the format entries, lowest to highest
  std::vector<std::pair<std::string, std::string>> lines;  // label, text
};

ModelReport ReportDeviceModel(std::shared_ptr<platform::usb::UsbDeviceModel> device);

}  // namespace orvane_sim
