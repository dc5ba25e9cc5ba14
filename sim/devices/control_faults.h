// Fault knobs for a device's default pipe: which requests they hit and what the device does instead of
// its normal answer.
#pragma once

#include <optional>
#include <vector>

#include "platform/usb/device_model.h"

namespace sim::devices {

using platform::usb::ControlResult;
using platform::usb::SetupPacket;

struct RequestMatch {
  std::optional<UCHAR> bmRequestType;
  std::optional<UCHAR> bRequest;
  std::optional<USHORT> wValue;
  std::optional<USHORT> wIndex;
  std::optional<UCHAR> descriptorType;  // the high byte of wValue only

  bool Matches(const SetupPacket& setup) const;

  static RequestMatch Any() { return {}; }
  // GET_DESCRIPTOR from the device for `type`, any index unless given.
  static RequestMatch GetDescriptor(UCHAR type, std::optional<UCHAR> index = std::nullopt);
  static RequestMatch Request(UCHAR bmRequestType, UCHAR bRequest);
};

enum class FaultAction {
  Stall,    // STALL handshake: USBD_STATUS_STALL_PID
  Short,    // answer at most `shortLength` bytes of the data stage
  Replace,  // answer `replacement` (clipped to wLength) instead of the normal answer
  Refuse,   // fail with `status` (a device that does not answer: USBD_STATUS_DEV_NOT_RESPONDING)
  Delay,    // the normal answer, once `delay` of the machine clock has passed (a slow device)
  AnswerLate,  // the request takes effect at once; its answer comes once `delay` has passed (a slow bus)
};

struct ControlFault {
  RequestMatch match;
  FaultAction action = FaultAction::Stall;
  ULONG shortLength = 0;
  std::vector<UCHAR> replacement;
  USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING;
  LONGLONG delay = 0;    // 100 ns units of the machine clock
  unsigned skip = 0;     // matching requests let through before the fault applies
  unsigned times = ~0u;  // matching requests it then applies to (~0u: every one after)

  static ControlFault Stall(RequestMatch match) { return Make(match, FaultAction::Stall); }
  static ControlFault Short(RequestMatch match, ULONG length) {
    ControlFault f = Make(match, FaultAction::Short);
    f.shortLength = length;
    return f;
  }
  static ControlFault Replace(RequestMatch match, std::vector<UCHAR> bytes) {
    ControlFault f = Make(match, FaultAction::Replace);
    f.replacement = std::move(bytes);
    return f;
  }
  static ControlFault Refuse(RequestMatch match, USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING) {
    ControlFault f = Make(match, FaultAction::Refuse);
    f.status = status;
    return f;
  }
  // On the manual clock the request waits until a test advances the clock past `ticks`.
  static ControlFault Delay(RequestMatch match, LONGLONG ticks) {
    ControlFault f = Make(match, FaultAction::Delay);
    f.delay = ticks;
    return f;
  }
  // The requester hears of it `ticks` after the device acted on it (on the manual clock: once a test has
  // advanced the clock that far).
  static ControlFault AnswerLate(RequestMatch match, LONGLONG ticks) {
    ControlFault f = Make(match, FaultAction::AnswerLate);
    f.delay = ticks;
    return f;
  }
  // Applies from the (n+1)-th matching request on, e.g. After(1): "answer a second read differently".
  ControlFault After(unsigned n) && {
    skip = n;
    return std::move(*this);
  }
  ControlFault Times(unsigned n) && {
    times = n;
    return std::move(*this);
  }

 private:
  static ControlFault Make(RequestMatch match, FaultAction action) {
    ControlFault f;
    f.match = match;
    f.action = action;
    return f;
  }
};

}  // namespace sim::devices
