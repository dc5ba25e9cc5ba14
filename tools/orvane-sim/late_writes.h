// Render data a private-channel client wrote after the device had already taken its frames. The bulk
// driver places a client's WRITEs one after another from a margin beyond the render position its stream
// started at, and counts what they reach beyond the frames rendered as the client's queued frames; where
// that runs out, the device takes frames the client has not written yet. The driver drops the late data
// when it comes and the device plays the ring's silence in its place: a gap no device count shows.
#pragma once

#include <cstdint>
#include <string>

namespace orvane_sim {

struct LateWrites {
  std::uint64_t times = 0;   // looks at which the client had fallen behind the device (after being ahead)
  std::uint64_t frames = 0;  // frames the device took before the client wrote them
};

class ClientLead {
 public:
  // `margin`: the driver's, in frames; `halfFrames`: the frames of one WRITE; `silentHalves`: the WRITEs
  // of silence the client queues before its first answer.
  ClientLead(std::uint64_t margin, std::uint64_t halfFrames, std::uint64_t silentHalves);
  // One look before the client serves what completed: `answered` WRITEs it has written since its silent
  // ones, `taken` the render frames the device has taken since the stream started. Frames taken before
  // the client's first answer was ahead of the device are the start's, not late data.
  void Look(std::uint64_t answered, std::uint64_t taken);
  const LateWrites& Late() const { return late_; }

 private:
  std::uint64_t margin_, halfFrames_, silentHalves_;
  bool ahead_ = false;       // an answer has been ahead of the device
  bool behind_ = false;      // behind at the last look
  std::uint64_t counted_ = 0;  // late frames counted up to this render frame
  LateWrites late_;
};

// "the client's WRITEs came after the device had taken their frames 2 times, the driver sent silence for
// 1536 frames"; empty when they never did.
std::string LateWritesText(const LateWrites& late);

// What the stream itself shows of late data: "the driver sent silence in place of 8336 frames whose data
// came after its render position had passed them (91 gaps, the data after each on time)"; empty for none.
std::string SilenceInPlaceText(std::uint64_t gaps, std::uint64_t frames);

}  // namespace orvane_sim
