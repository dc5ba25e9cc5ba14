// orvane-sim-iso-report: the isochronous driver's report of a device file, for orvane-sim (which cannot
// hold the isochronous driver's classes beside the bulk driver's). Takes orvane-sim's own command line.
#include <cstdio>

#include "sim/devices/uac/file_model.h"
#include "tools/orvane-sim/iso_device_report.h"
#include "tools/orvane-sim/options.h"

int main(int argc, char** argv) {
  std::string error;
  const auto options = orvane_sim::ParseOptions(argc, argv, &error);
  if (!options || options->deviceFile.empty()) {
    std::fprintf(stderr, "orvane-sim-iso-report: %s\n", options ? "no --device FILE" : error.c_str());
    return 2;
  }
  sim::uac::UacDeviceResult loaded = sim::uac::LoadDeviceFile(options->deviceFile, options->deviceModel);
  if (!loaded.device) {
    std::fprintf(stderr, "orvane-sim-iso-report: %s\n", loaded.error.c_str());
    return 2;
  }
  orvane_sim::PrintIsoDeviceReport(orvane_sim::ReportIsoDeviceModel(std::move(loaded.device)));
  return 0;
}
