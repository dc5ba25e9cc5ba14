/*
 * Walks the frames once: frames before the first tagged one are skipped, runs of zero tags count
 * as gaps, and each later tag is checked against the last.
 */
#include "tools/orvane-sim/tag_run.h"

#include "tools/orvane-sim/loopback_check.h"

namespace orvane_sim {

TagRun FollowTags(const std::vector<std::int32_t>& frames) {
  TagRun run;
  std::int32_t last = 0;
  std::uint64_t silent = 0;  // frames of silence since the last tagged one
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::int32_t tag = frames[i] >> kTagShift;
    if (!run.first) {
      if (tag != 0) run.first = i, last = tag;
      continue;
    }
    if (tag == 0) {
      if (silent == 0) ++run.gaps;
      ++silent;
      ++run.gapFrames;
      continue;
    }
    const bool follows = TagFollows(last, tag, silent, kTagLap);
    // skipped is how many numbers the tag jumped over, kept in 0..kTagLap-1: last 5, three silent
    // frames, then tag 9 gives 3, which equals silent, so the gap counts as in place.
    const std::int64_t skipped = ((static_cast<std::int64_t>(tag) - last - 1) % kTagLap + kTagLap) % kTagLap;
    if (follows && silent != 0 && static_cast<std::uint64_t>(skipped) == silent % kTagLap) {
      ++run.inPlaceGaps;
      run.inPlaceFrames += silent;
    }
    silent = 0;
    last = tag;
    if (!follows && !run.firstBreak) run.firstBreak = i;
  }
  return run;
}

}  // namespace orvane_sim
