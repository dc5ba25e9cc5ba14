// A device model around another one: descriptors, control requests, endpoints and plugging all pass to
// the wrapped device; a streaming model overrides what it serves itself. It also reads the wrapped
// device's audio function once, from the function itself or from its first configuration.
#pragma once

#include <memory>

#include "sim/devices/sim_usb_device.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

using platform::usb::UsbSpeed;

class WrappedDevice : public platform::usb::UsbDeviceModel {
 public:
  explicit WrappedDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner);

  UsbSpeed Speed() const override;
  std::vector<UCHAR> DeviceDescriptor() const override;
  std::vector<UCHAR> ConfigurationDescriptor(UCHAR index) const override;
  std::vector<UCHAR> StringDescriptor(UCHAR index, USHORT languageId) const override;
  platform::usb::ControlResult Control(const platform::usb::SetupPacket& setup, std::span<UCHAR> data) override;
  void Submit(std::shared_ptr<platform::usb::Transfer> transfer) override;
  void Abort(UCHAR endpoint) override;
  USBD_STATUS IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) override;
  platform::usb::IsoInAnswer IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) override;
  LONGLONG IsoCompletionDelay(UCHAR endpoint) override;
  void Plugged() override;
  void Unplugged() override;

  sim::devices::SimUsbDevice& Inner() { return *inner_; }
  // The wrapped device's audio function; null when it has none.
  sim::uac::UacFunction* Function() const { return function_; }

 protected:
  const std::shared_ptr<sim::devices::SimUsbDevice> inner_;
  sim::uac::UacDevice* uac_ = nullptr;  // the wrapped device when it is a USB Audio Class model
  sim::uac::UacFunction* function_ = nullptr;
  sim::uac::FunctionLayout layout_;
};

}  // namespace sim::streaming
