/*
 * Forwards every device-model call unchanged to the wrapped simulated device. At construction it
 * records whether that device is a USB Audio Class model and reads its audio function layout once.
 * The constructor sets uac_, then function_, then layout_, and each step uses the one before it.
 * The forwarding methods keep no state of their own, so a subclass that overrides one of them
 * takes over only that call.
 */
#include "sim/devices/streaming/wrapped_device.h"

namespace sim::streaming {
namespace {

// Prefers the live function's own layout. Otherwise it parses configuration 0 of the device's
// descriptors, and when that fails it returns an empty layout and the parse error is dropped.
sim::uac::FunctionLayout LayoutOf(const sim::devices::SimUsbDevice& device,
                                  const sim::uac::UacFunction* function) {
  if (function != nullptr) return function->Layout();
  std::string error;
  const std::vector<UCHAR> configuration = device.ConfigurationDescriptor(0);
  std::optional<sim::uac::FunctionLayout> layout = sim::uac::ReadFunctionLayout(configuration, &error);
  return layout ? std::move(*layout) : sim::uac::FunctionLayout{};
}

}  // namespace

WrappedDevice::WrappedDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner) : inner_(std::move(inner)) {
  // A device that is not a UacDevice leaves uac_ and function_ null, so layout_ comes from the
  // descriptor bytes.
  uac_ = dynamic_cast<sim::uac::UacDevice*>(inner_.get());
  if (uac_ != nullptr) function_ = uac_->Function();
  layout_ = LayoutOf(*inner_, function_);
}

UsbSpeed WrappedDevice::Speed() const { return inner_->Speed(); }
std::vector<UCHAR> WrappedDevice::DeviceDescriptor() const { return inner_->DeviceDescriptor(); }
std::vector<UCHAR> WrappedDevice::ConfigurationDescriptor(UCHAR index) const {
  return inner_->ConfigurationDescriptor(index);
}
std::vector<UCHAR> WrappedDevice::StringDescriptor(UCHAR index, USHORT languageId) const {
  return inner_->StringDescriptor(index, languageId);
}
platform::usb::ControlResult WrappedDevice::Control(const platform::usb::SetupPacket& setup,
                                                    std::span<UCHAR> data) {
  return inner_->Control(setup, data);
}
void WrappedDevice::Submit(std::shared_ptr<platform::usb::Transfer> transfer) { inner_->Submit(std::move(transfer)); }
void WrappedDevice::Abort(UCHAR endpoint) { inner_->Abort(endpoint); }
USBD_STATUS WrappedDevice::IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) {
  return inner_->IsoOut(packet, data);
}
platform::usb::IsoInAnswer WrappedDevice::IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) {
  return inner_->IsoIn(packet, buffer);
}
LONGLONG WrappedDevice::IsoCompletionDelay(UCHAR endpoint) { return inner_->IsoCompletionDelay(endpoint); }
void WrappedDevice::Plugged() { inner_->Plugged(); }
void WrappedDevice::Unplugged() { inner_->Unplugged(); }

}  // namespace sim::streaming
