// Control transfers straight into a device model, as the bus would hand them over.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/uac/uac_device.h"

namespace sim::uac::testing {

struct Answer {
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  std::vector<std::uint8_t> data;  // the data stage actually transferred

  bool ok() const { return USBD_SUCCESS(status); }
};

inline Answer Get(platform::usb::UsbDeviceModel& d, std::uint8_t type, std::uint8_t request,
                  std::uint16_t value, std::uint16_t index, std::uint16_t length) {
  std::vector<std::uint8_t> buffer(length, 0xEE);
  const SetupPacket s{type, request, value, index, length};
  const ControlResult r = d.Control(s, buffer);
  buffer.resize(USBD_SUCCESS(r.status) ? r.length : 0);
  return {r.status, buffer};
}

inline Answer Set(platform::usb::UsbDeviceModel& d, std::uint8_t type, std::uint8_t request,
                  std::uint16_t value, std::uint16_t index, std::vector<std::uint8_t> payload) {
  const SetupPacket s{type, request, value, index, static_cast<USHORT>(payload.size())};
  const ControlResult r = d.Control(s, payload);
  payload.resize(USBD_SUCCESS(r.status) ? r.length : 0);
  return {r.status, payload};
}

inline std::vector<std::uint8_t> Le(std::uint32_t value, int bytes) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return b;
}

// A signed 16-bit control value as the device sends it.
inline std::vector<std::uint8_t> Word(int value) { return Le(static_cast<std::uint16_t>(value), 2); }

// wIndex of a request to an entity of the AudioControl interface.
inline std::uint16_t Entity(std::uint8_t id, std::uint8_t acInterface = 0) {
  return static_cast<std::uint16_t>(id << 8 | acInterface);
}
inline std::uint16_t Control(std::uint8_t selector, std::uint8_t channel = 0) {
  return static_cast<std::uint16_t>(selector << 8 | channel);
}

// Standard SET_CONFIGURATION and SET_INTERFACE, as the host selects a configuration and an alternate setting.
inline Answer Configure(platform::usb::UsbDeviceModel& d, std::uint8_t value = 1) {
  return Set(d, 0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, {});
}
inline Answer SelectAlternate(platform::usb::UsbDeviceModel& d, std::uint8_t interfaceNumber,
                              std::uint8_t alt) {
  return Set(d, 0x01, USB_REQUEST_SET_INTERFACE, alt, interfaceNumber, {});
}

}  // namespace sim::uac::testing
