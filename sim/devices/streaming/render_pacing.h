// How the host's isochronous driver paces a function's render stream, read from the device's own
// descriptors: a device whose render packets change form with the pacing (the maker's per-packet headers)
// knows from these what the host sends.
#pragma once

#include <cstdint>

#include "sim/devices/uac/function_layout.h"

namespace sim::streaming {

enum class RenderPacing {
  kCapture,   // packet sizes follow the captured packets: both directions on one clock, or the capture
              // endpoint flagged as implicit feedback
  kFeedback,  // the render setting's explicit feedback endpoint
  kPattern,   // the fixed per-rate pattern
};

// The pacing of render on `renderInterface` at `renderAlternate`; the capture interface is the one whose
// data endpoint is an IN endpoint.
RenderPacing HostRenderPacing(const sim::uac::FunctionLayout& layout, std::uint8_t renderInterface,
                              std::uint8_t renderAlternate);

// Whether the capture path runs on a clock source other than render's (class 2.0 only).
bool CaptureOnItsOwnClock(const sim::uac::FunctionLayout& layout);

}  // namespace sim::streaming
