// Devices for streaming at the edges of the maker's range, built like the ready-made models: the
// 32-channel super-speed device of per-model row A with a clock that reaches 768 kHz.
#pragma once

#include <memory>

#include "sim/devices/streaming/stream_format.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

inline constexpr std::uint32_t kModelA768Rates[] = {44100,  48000,  88200,  96000, 176400,
                                                    192000, 352800, 384000, 768000};

// Class 2.0, 32 channels out and in at 24 bits in 4-byte subslots and 32 bits, one clock source with a
// validity control; vendor and product of the driver's per-model adapter.
std::shared_ptr<sim::uac::UacDevice> MakeModelA768Device(UsbSpeed speed = UsbSpeed::Super);

// The per-model row A frame: a fixed number of 32-bit channel slots per bus speed (16 at high speed from
// 100 kHz on), whatever the descriptor's channel count.
ULONG ModelAFrameChannels(UsbSpeed speed, ULONG rate, ULONG descriptorChannels);

}  // namespace sim::streaming
