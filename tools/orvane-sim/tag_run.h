// The private-channel client's frame numbers in a stream of frames, as the bulk channel stage follows them:
// slot 0 of each frame carries (number mod 0x7FFF) + 1 in its upper 16 bits, 0 being silence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane_sim {

inline constexpr std::int32_t kTagShift = 16;  // tags ride in the upper 16 bits, which every sample width keeps
inline constexpr std::int32_t kTagLap = 0x7FFF;

// The first tagged frame, the first that does not follow the one before it, and the runs of silence
// between. A run of silence after which the numbers went on by as many frames as it lasted stood in place
// of frames the stream kept the time of: the driver sent silence for them.
struct TagRun {
  std::optional<size_t> first, firstBreak;
  std::uint64_t gaps = 0, gapFrames = 0;
  std::uint64_t inPlaceGaps = 0, inPlaceFrames = 0;
};

TagRun FollowTags(const std::vector<std::int32_t>& frames);

}  // namespace orvane_sim
