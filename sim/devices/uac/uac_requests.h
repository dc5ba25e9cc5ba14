// The setup packets that address one control of an audio function, as fault-knob matches, so a test
// can stall or refuse "the clock frequency of clock 0x10" without spelling out bmRequestType, wValue
// and wIndex of every request that reaches it.
#pragma once

#include <vector>

#include "sim/devices/control_faults.h"
#include "sim/devices/uac/function_layout.h"

namespace sim::uac {

enum class ControlKind : std::uint8_t {
  kClockFrequency,
  kClockRange,
  kClockValidity,
  kSelector,
  kConnector,
  kMute,
  kVolume,
  kVolumeRange,  // RANGE in class 2.0; MIN, MAX and RES in class 1.0
  kEndpointFrequency,
  kInterfaceMode,
  kTransferMode,
};

enum class Access : std::uint8_t { kAny, kGet, kSet };

// Every entity, interface or endpoint the control exists on.
inline constexpr int kAnyTarget = -1;

// target: the entity id (clock, selector, terminal, feature unit), the streaming interface number
// (interface mode) or the endpoint address (class 1.0 endpoint frequency); ignored for the transfer
// mode. Entity controls with kAnyTarget expand to one match per entity of the right kind.
std::vector<sim::devices::RequestMatch> ControlRequests(const FunctionLayout& layout, ControlKind kind,
                                                        int target = kAnyTarget,
                                                        Access access = Access::kAny);

}  // namespace sim::uac
