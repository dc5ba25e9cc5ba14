// The main job's private-channel stage for an isochronous device: the isochronous ASIO driver's view of
// the device through the Win32 calls, after the Windows audio stage. The channel path comes from SetupAPI;
// the stage streams duplex at 48 kHz with 256-frame buffers for a set time in real time: READs and WRITEs
// done, the position, the round trip of tagged frames through the device's loopback in frames, and whether
// they came back whole (gaps of silence are glitches; data out of order is a failure). An ACQUIRE from a
// second process while the first owns the device must be refused as busy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "include/iso_channel.h"
#include "tools/orvane-sim/channel_run.h"
#include "tools/orvane-sim/gap_cause.h"
#include "tools/orvane-sim/stage_time.h"

namespace orvane_sim {

// Through the private channel: the first of the usual rates (48 kHz first) the device offers both ways,
// else one way only; its formats there, or sampleRate 0 when it offers none of them. With `set`, the device
// is set to it, as the control panel would; `setError` (unless null) gets the error of a refused setting.
RateFormatRecord PickIsoChannelRate(bool set, std::uint32_t* setError = nullptr, const StageTime& time = RealTime());

// Why the driver refused to set `rate` (error `error`), naming its rule where one applies: the adapter
// sets only a rate its wave subdevice has a name for.
std::string RefusedRateText(std::uint32_t rate, std::uint32_t error);

// `device` (unless empty) tallies what fell behind at the device: a jump ahead in the data no larger than
// the captured frames the host fetched too late during the stage is a loss (a glitch), not wrong data, and
// a gap of silence names what fell behind (the device, or the client between its looks).
ChannelReport RunIsoAsioChannel(double seconds, const StageTime& time = RealTime(),
                                const std::function<DeviceTally()>& device = {});

}  // namespace orvane_sim
