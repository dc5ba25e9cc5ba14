// What the device models' streaming is configured with and what it counts, whatever the transfer type.
#pragma once

#include <functional>

#include "platform/km/nt_types.h"
#include "sim/devices/streaming/stream_format.h"

namespace sim::streaming {

enum class CaptureSource { kLoopback, kTagged };

struct StreamOptions {
  double ppm = 0.0;                  // device clock against the host clock (+100: the device runs fast)
  // The bulk model looks at its clock when something falls due (a refill of the render FIFO, an IN
  // transfer filled, the capture FIFO full), each pass up to `jitter` later than its time; with
  // `everyTick` it looks every `tick` instead, whether or not anything falls due. `tick` is also its
  // pace when it cannot tell when the next thing falls due.
  LONGLONG tick = 5'000;             // host time between two passes (100 ns units): 0.5 ms
  LONGLONG jitter = 2'000;           // each pass comes up to this much later than its time
  bool everyTick = false;
  std::uint32_t seed = 1;            // of the jitter
  LONGLONG renderFifo = 20'000;      // audio the render FIFO holds (100 ns units); at least one packet
  LONGLONG captureFifo = 1'000'000;  // audio the capture FIFO holds before the oldest frames are lost
  CaptureSource capture = CaptureSource::kLoopback;
  ULONG loopbackDelay = 0;          // frames between playing a frame and capturing it
  UCHAR paddingByte = 0x5A;         // what fills an IN packet after its whole frames
  ULONG fallbackRate = 48000;       // for a device without an audio function that could say
  FrameChannelsRule frameChannels;  // empty: the descriptor's channel count
  LONGLONG stallAfter = 50'000;     // a pacing pass this much later than its time is a stall: 5 ms
};

struct EndpointStats {
  ULONGLONG submitted = 0;
  ULONGLONG transfers = 0;       // completed with success
  ULONGLONG bytes = 0;           // taken (OUT) or returned (IN)
  ULONGLONG frames = 0;          // audio frames those bytes carried
  ULONGLONG shortTransfers = 0;  // IN transfers that came back short, zero-length ones included
  ULONGLONG zeroLength = 0;
  ULONGLONG stalls = 0;
  ULONGLONG aborted = 0;  // held transfers the host took back
  // Render: frames played idle after data had started (underrun). Capture: frames lost because the
  // host did not fetch them in time (overrun).
  ULONGLONG lostFrames = 0;
  ULONGLONG starts = 0;  // times the host (re)selected a streaming setting
  // Bulk endpoints, device clock frames of the latest start: where its stream began, and (render) where the
  // first frame of host data played (-1 before any did).
  LONGLONG startSlot = 0;
  LONGLONG firstDataSlot = -1;
  ULONG held = 0;        // transfers the device holds now
  // Isochronous endpoints.
  ULONGLONG packets = 0;     // packets the bus served
  ULONGLONG underruns = 0;   // render: times the FIFO ran dry while playing
  ULONGLONG overruns = 0;    // render: packets that did not fit the FIFO; capture: frames the host missed
  ULONGLONG outOfRange = 0;  // render: packets of a size the rate does not allow (+-1 frame of nominal)
  // Capture on a clock of its own, looping render back: frames it held idle (its clock ahead of render's)
  // and render frames it passed by (behind), as the two clocks drifted apart.
  ULONGLONG loopHeld = 0;
  ULONGLONG loopPassed = 0;
  // Transfers the bus completed late (the late-completion knob), and by how much in all (100 ns units).
  ULONGLONG lateCompletions = 0;
  ULONGLONG lateTicks = 0;
};

}  // namespace sim::streaming
