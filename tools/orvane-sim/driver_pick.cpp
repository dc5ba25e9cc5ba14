// Which driver a device file is for, and the isochronous report read from its helper program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "drivers/bulk/model_table.h"
#include "drivers/common/uac.h"
#include "drivers/iso/model_table.h"
#include "platform/usb/descriptor_walk.h"
#include "tools/orvane-sim/iso_device_report.h"

using drivers::bulk::IsModelAdapterDevice;
using drivers::bulk::LookupUsbAudioModel;
using drivers::bulk::UsbAudioModel;
using drivers::iso::LookupIsoModel;

namespace orvane_sim {

std::string DeviceIds(const USB_DEVICE_DESCRIPTOR& identity) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", identity.idVendor, identity.idProduct);
  return text;
}

namespace {

// The class of the first AudioControl interface (audio or vendor class, subclass 1), or -1 without one.
int AudioControlClass(const std::vector<UCHAR>& configuration) {
  const UCHAR* found = platform::usb::FindDescriptor(
      configuration.data(), configuration.data() + configuration.size(), [](const UCHAR* d) {
        return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
               d[6] == uac::kSubclassAudioControl && (d[5] == uac::kClassAudio || d[5] == uac::kClassVendor);
      });
  return found != nullptr ? found[5] : -1;
}

std::string HelperPath() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "orvane-sim-iso-report").string();
}

ModelReport Failed(const std::string& why) {
  ModelReport report;
  report.lines.emplace_back("model:", "the isochronous report did not run: " + why);
  return report;
}

}  // namespace

DriverPick PickDriver(platform::usb::UsbDeviceModel& device) {
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(device, &identity);
  const std::string ids = DeviceIds(identity);
  if (LookupUsbAudioModel(identity.idVendor, identity.idProduct) != UsbAudioModel::Base ||
      IsModelAdapterDevice(identity.idVendor, identity.idProduct))
    return {false, "the bulk driver (" + ids + " is in its model table)"};
  if (LookupIsoModel(identity.idVendor, identity.idProduct) != nullptr)
    return {true, "the isochronous driver (" + ids + " is in its model table)"};
  switch (AudioControlClass(device.ConfigurationDescriptor(0))) {
    case uac::kClassAudio:
      return {true, "the isochronous driver (AudioControl interface of the audio class, 01)"};
    case uac::kClassVendor:
      return {false, "the bulk driver (AudioControl interface of the vendor class, FF)"};
    default:
      return {false, "the bulk driver (no AudioControl interface: no audio function)"};
  }
}

ModelReport RunIsoDeviceReport(const std::vector<std::string>& arguments) {
  const std::string helper = HelperPath();
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return Failed("no pipe");
  const pid_t child = fork();
  if (child < 0) return Failed("no process");
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(helper.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Failed(helper + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status)) : " crashed"));

  ModelReport report;
  size_t start = 0;
  bool first = true;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (first) {
      report.accepted = line == "accepted";
      first = false;
      continue;
    }
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    report.lines.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return report;
}

}  // namespace orvane_sim
