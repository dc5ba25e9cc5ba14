// A USB device model with a USB Audio Class function: the base device answers the standard requests
// and carries the fault knobs; the function answers the class requests and the maker's vendor
// requests and follows the host's configuration and alternate-setting selections.
#pragma once

#include <memory>
#include <string>

#include "sim/devices/sim_usb_device.h"
#include "sim/devices/uac/uac_function.h"
#include "sim/devices/uac/uac_requests.h"

namespace sim::uac {

using platform::usb::UsbSpeed;
using sim::devices::DeviceDescriptorSet;
using sim::devices::StringTable;

class UacDevice : public sim::devices::SimUsbDevice {
 public:
  // The function is read from the first configuration. A configuration without an AudioControl
  // interface gives a device without a function (it answers standard requests only).
  // Throws std::invalid_argument with a one-line reason when the audio descriptors are malformed;
  // MakeUacDevice reports that without throwing.
  UacDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
            FunctionBehaviour behaviour);

  // Null for a device without an audio function.
  UacFunction* Function() { return function_.get(); }
  const UacFunction* Function() const { return function_.get(); }

  // Knobs on one control (see ControlRequests for target): the next `times` matching requests fail
  // (all when ~0u), counted per request form (GET and SET apart) and per entity.
  void Stall(ControlKind kind, int target = kAnyTarget, Access access = Access::kAny, unsigned times = ~0u);
  void Refuse(ControlKind kind, USBD_STATUS status, int target = kAnyTarget, Access access = Access::kAny,
              unsigned times = ~0u);
  // Any fault on one control: `fault` (its match ignored) applies to each request form of it.
  void AddControlFault(ControlKind kind, sim::devices::ControlFault fault, int target = kAnyTarget,
                       Access access = Access::kAny);

 protected:
  ControlResult ClassRequest(const SetupPacket& setup, std::span<UCHAR> data) override;
  ControlResult VendorRequest(const SetupPacket& setup, std::span<UCHAR> data) override;
  ControlResult SetConfiguration(UCHAR configurationValue) override;
  ControlResult SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) override;

 private:
  std::unique_ptr<UacFunction> function_;
};

// A device or the one-line reason it could not be made.
struct UacDeviceResult {
  std::shared_ptr<UacDevice> device;
  std::string error;
};
UacDeviceResult MakeUacDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
                              FunctionBehaviour behaviour);

}  // namespace sim::uac
