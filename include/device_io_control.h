// I/O-control codes that both kernel drivers answer on their private "\asio" channel with the same
// meaning. Every private-channel code of either driver is built by DeviceControlCode, so the numbers of
// the two protocols line up; user mode picks the protocol by the device's service name.
#pragma once

#include <cstdint>

// CTL_CODE(0x22, function, method, FILE_ANY_ACCESS). Every private-channel code is open to any handle.
constexpr std::uint32_t DeviceControlCode(std::uint32_t function, std::uint32_t method = 0) {
  return (0x22u << 16) | (function << 2) | method;
}

// The file name appended to a device-interface path to open the private channel (case does not matter).
inline constexpr char16_t kPrivateChannelFileName[] = u"\\asio";

// In: u32 rate in hertz.
inline constexpr std::uint32_t IOCTL_SET_SAMPLE_RATE = DeviceControlCode(0x803);
// In: u32 transfer mode, passed to the device as a vendor request.
inline constexpr std::uint32_t IOCTL_SET_TRANSFER_MODE = DeviceControlCode(0x840);
// No buffers: success when the device takes transfer-mode requests.
inline constexpr std::uint32_t IOCTL_QUERY_TRANSFER_MODE = DeviceControlCode(0x841);

static_assert(IOCTL_SET_SAMPLE_RATE == 0x22200C);
static_assert(IOCTL_SET_TRANSFER_MODE == 0x222100);
static_assert(IOCTL_QUERY_TRANSFER_MODE == 0x222104);
