// The device-wide ASIO stream the private channel drives: prepare (directions, sample format, rings),
// start, stop, unprepare, and the stream's position and alignment. The channel calls these under the
// adapter's device mutex; removal calls the stop once the use guard is closed.
#pragma once

#include "drivers/iso/adapter.h"
#include "include/iso_channel.h"

namespace drivers::iso {

// The four counts of `record` for its rate: a direction the device lacks gives 0 and 0; a failing lookup
// returns its status. No rate check.
NTSTATUS FillRateFormat(CUSBAudioAdapter* adapter, RateFormatRecord* record);

NTSTATUS PrepareAsioStream(CUSBAudioAdapter* adapter, const PrepareRecord& record);
NTSTATUS StartAsioStream(CUSBAudioAdapter* adapter);
// Nothing when the stream does not run. Queued READs and WRITEs complete cancelled; the rings hold their
// reset contents again.
void StopAsioStream(CUSBAudioAdapter* adapter);
void UnprepareAsioStream(CUSBAudioAdapter* adapter);

// Frames since the first READ completion of the latest start (0 as start time before any), rounded to
// the nearest microsecond, then to the nearest frame; remembered as the device's own position.
ULONG AsioStreamPosition(CUSBAudioAdapter* adapter);
// Lines the rings up with a device whose position is `common`: the frames this device is ahead are
// dropped from capture and inserted as idle render frames.
void AlignAsioStream(CUSBAudioAdapter* adapter, ULONG common);

// The running flag, read under its lock.
bool AsioStreamRunning(CUSBAudioAdapter* adapter);

}  // namespace drivers::iso
