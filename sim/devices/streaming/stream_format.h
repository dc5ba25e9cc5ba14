// What one streaming endpoint of a device model carries right now: the alternate setting the host
// selected, its frame layout on the wire (whole frames per packet, then padding) and the rate of the
// clock that paces it, read from the descriptors and from what the host set on the audio function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/usb/device_model.h"
#include "sim/devices/sim_usb_device.h"
#include "sim/devices/uac/function_layout.h"
#include "sim/devices/uac/uac_function.h"

namespace sim::streaming {

using platform::usb::UsbSpeed;

// Channel slots of one device frame when the device frames differ from the descriptor's channel count
// (the per-model devices carry a fixed number of slots per bus speed and rate).
using FrameChannelsRule = std::function<ULONG(UsbSpeed speed, ULONG rate, ULONG descriptorChannels)>;

struct EndpointFormat {
  UCHAR interfaceNumber = 0;
  UCHAR endpoint = 0;
  UCHAR alternate = 0;  // 0: zero bandwidth, nothing streams
  ULONG channels = 0;   // channel slots of one frame
  ULONG bytesPerSample = 0;
  ULONG bytesPerFrame = 0;
  ULONG rate = 0;
  USHORT packetSize = 0;      // wMaxPacketSize of the data endpoint
  ULONG framesPerPacket = 0;  // whole frames in one packet; the rest of the packet is padding
  bool dsd = false;           // the interface runs in the maker's native DSD mode (idle byte 0x96)

  bool Streaming() const { return alternate != 0 && bytesPerFrame != 0 && framesPerPacket != 0; }
  UCHAR IdleByte() const { return dsd ? 0x96 : 0x00; }
  bool operator==(const EndpointFormat&) const = default;
};

// The data endpoints of one transfer type (bulk by default) of the function's AudioStreaming interfaces.
struct StreamingEndpoint {
  UCHAR interfaceNumber;
  UCHAR endpoint;
};
std::vector<StreamingEndpoint> StreamingEndpoints(const sim::uac::FunctionLayout& layout,
                                                  UCHAR transferType = USB_ENDPOINT_TYPE_BULK);

// Class 2.0: the clock entity a terminal of the function names (bCSourceID); 0 for class 1.0 or no such
// terminal.
UCHAR TerminalClock(const sim::uac::FunctionLayout& layout, UCHAR terminalLink);

// The format of `endpoint` given the alternate setting selected on its interface. The rate comes from
// the clock behind the interface's terminal (class 2.0: clock source, through selectors and
// multipliers) or the class 1.0 endpoint's sampling frequency; `fallbackRate` when the device has no
// audio function that could say.
EndpointFormat ResolveFormat(const sim::uac::FunctionLayout& layout, const sim::uac::UacFunction* function,
                             UsbSpeed speed, const StreamingEndpoint& endpoint, UCHAR alternate,
                             ULONG fallbackRate, const FrameChannelsRule& frameChannels);

// The change counts of the device's and the function's settings: while they hold, every input of
// ResolveFormat read from the device is as it was. A model resolves its formats for every packet or
// pass; reading them takes a lock per setting, and they change a few times a stream.
struct SettingsStamp {
  std::uint64_t device = ~std::uint64_t{0};  // the default matches no device: a first look resolves
  std::uint64_t function = ~std::uint64_t{0};
  bool operator==(const SettingsStamp&) const = default;
};
inline SettingsStamp StampOf(const sim::devices::SimUsbDevice& device, const sim::uac::UacFunction* function) {
  return {device.SettingsChanges(), function != nullptr ? function->Changes() : 0};
}

}  // namespace sim::streaming
