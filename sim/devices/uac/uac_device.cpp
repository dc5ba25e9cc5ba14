/*
 * Wraps the base simulated USB device around an audio function read from the first configuration.
 * Class and vendor requests go to the function first and fall back to the base device when it
 * returns nullopt. A SET_CONFIGURATION or SET_INTERFACE is forwarded to the function only after
 * the base device accepts it, so the function follows the host's selections. A control fault is
 * expanded from one control kind into every matching request form and handed to the base device's
 * fault list.
 */
#include "sim/devices/uac/uac_device.h"

#include <stdexcept>

namespace sim::uac {
namespace {

// A set with no configuration, or a layout read that fails with an empty error, gives a null
// function. Only a non-empty error from ReadFunctionLayout becomes the std::invalid_argument that
// MakeUacDevice catches.
std::unique_ptr<UacFunction> ReadFunction(const DeviceDescriptorSet& d, FunctionBehaviour behaviour) {
  if (d.configurations.empty()) return nullptr;
  std::string error;
  std::optional<FunctionLayout> layout = ReadFunctionLayout(d.configurations.front(), &error);
  if (!layout) {
    if (!error.empty()) throw std::invalid_argument(error);
    return nullptr;
  }
  return std::make_unique<UacFunction>(std::move(*layout), std::move(behaviour));
}

}  // namespace

// descriptors goes to the base without std::move because function_ is read from it afterwards.
UacDevice::UacDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
                     FunctionBehaviour behaviour)
    : SimUsbDevice(descriptors, speed, std::move(strings)),
      function_(ReadFunction(descriptors, std::move(behaviour))) {}

void UacDevice::AddControlFault(ControlKind kind, sim::devices::ControlFault fault, int target,
                                Access access) {
  if (!function_) return;
  // Each request form ControlRequests lists gets its own copy of the fault with the match
  // replaced, so GET and SET are counted apart.
  for (const sim::devices::RequestMatch& m : ControlRequests(function_->Layout(), kind, target, access)) {
    sim::devices::ControlFault f = fault;
    f.match = m;
    AddFault(std::move(f));
  }
}

void UacDevice::Stall(ControlKind kind, int target, Access access, unsigned times) {
  // The empty match is only a placeholder, since AddControlFault overwrites it.
  AddControlFault(kind, sim::devices::ControlFault::Stall({}).Times(times), target, access);
}

void UacDevice::Refuse(ControlKind kind, USBD_STATUS status, int target, Access access, unsigned times) {
  AddControlFault(kind, sim::devices::ControlFault::Refuse({}, status).Times(times), target, access);
}

ControlResult UacDevice::ClassRequest(const SetupPacket& setup, std::span<UCHAR> data) {
  if (function_)
    if (std::optional<ControlResult> r = function_->Control(setup, data)) return *r;
  return SimUsbDevice::ClassRequest(setup, data);
}

ControlResult UacDevice::VendorRequest(const SetupPacket& setup, std::span<UCHAR> data) {
  if (function_)
    if (std::optional<ControlResult> r = function_->Control(setup, data)) return *r;
  return SimUsbDevice::VendorRequest(setup, data);
}

ControlResult UacDevice::SetConfiguration(UCHAR configurationValue) {
  ControlResult r = SimUsbDevice::SetConfiguration(configurationValue);
  // The function hears of the selection only when the base device accepted it, so a failed request
  // leaves its alternates as they were.
  if (function_ && USBD_SUCCESS(r.status)) function_->OnConfigurationSelected();
  return r;
}

ControlResult UacDevice::SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  ControlResult r = SimUsbDevice::SetInterface(interfaceNumber, alternateSetting);
  if (function_ && USBD_SUCCESS(r.status)) function_->OnAlternateSelected(interfaceNumber, alternateSetting);
  return r;
}

UacDeviceResult MakeUacDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
                              FunctionBehaviour behaviour) {
  try {
    return {
        std::make_shared<UacDevice>(std::move(descriptors), speed, std::move(strings), std::move(behaviour)),
        {}};
  } catch (const std::invalid_argument& e) {
    return {nullptr, e.what()};
  }
}

}  // namespace sim::uac
