// Which driver a device file is for.
#include <cstdio>
#include <vector>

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

// The vendor and product ids print as four upper-case hex digits each, e.g. "0A1B:2C3D". 16 bytes
// hold those 9 characters and the terminator.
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
        // The length check keeps bytes 5 and 6, the interface class and subclass, inside the
        // descriptor.
        return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
               d[6] == uac::kSubclassAudioControl && (d[5] == uac::kClassAudio || d[5] == uac::kClassVendor);
      });
  // found[5] is the interface class byte. Since a class byte lies between 0 and 255, -1 cannot be
  // mistaken for a class.
  return found != nullptr ? found[5] : -1;
}

}  // namespace

// Returns whether the isochronous driver takes the device, and a reason. The bulk driver's model
// table and adapter list are checked first, then the isochronous table, and only a device in none
// of them is judged by the class of its AudioControl interface.
DriverPick PickDriver(platform::usb::UsbDeviceModel& device) {
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(device, &identity);
  const std::string ids = DeviceIds(identity);
  // An id pair that maps to a model other than Base, or that names a model adapter, goes to the
  // bulk driver even if the isochronous table also lists it.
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
      // Reached only with -1, meaning the first configuration has no AudioControl interface of the
      // audio or vendor class.
      return {false, "the bulk driver (no AudioControl interface: no audio function)"};
  }
}

}  // namespace orvane_sim
