/*
 * Counts render frames a client wrote too late. Each poll feeds ClientLead one Look with the
 * client's WRITE count and the frames the device has taken. Look remembers whether the client has
 * ever been ahead, then adds up the times it fell behind and the frames it missed, which
 * LateWritesText puts into words.
 */
#include "tools/orvane-sim/late_writes.h"

#include <algorithm>

namespace orvane_sim {

ClientLead::ClientLead(std::uint64_t margin, std::uint64_t halfFrames, std::uint64_t silentHalves)
    : margin_(margin), halfFrames_(halfFrames), silentHalves_(silentHalves) {}

void ClientLead::Look(std::uint64_t answered, std::uint64_t taken) {
  // This is the last frame the client's WRITEs cover. For example, a margin of 256, two silent
  // halves of 512 and one answer give 256 + 3×512 = 1792, so taking frame 2000 counts 208 frames
  // late.
  const std::uint64_t reach = margin_ + (silentHalves_ + answered) * halfFrames_;
  if (taken <= reach) {
    ahead_ = ahead_ || answered != 0;
    behind_ = false;
    return;
  }
  if (!ahead_) return;
  if (!behind_) ++late_.times;
  behind_ = true;
  // Each frame once, however many looks find the client still behind it.
  const std::uint64_t from = std::max(reach, counted_);
  if (taken > from) late_.frames += taken - from;
  counted_ = std::max(counted_, taken);
}

std::string LateWritesText(const LateWrites& late) {
  if (late.times == 0) return {};
  return "the client's WRITEs came after the device had taken their frames " + std::to_string(late.times) +
         (late.times == 1 ? " time" : " times") + ", the driver sent silence for " + std::to_string(late.frames) +
         (late.frames == 1 ? " frame" : " frames");
}

std::string SilenceInPlaceText(std::uint64_t gaps, std::uint64_t frames) {
  if (gaps == 0) return {};
  return "the driver sent silence in place of " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") +
         " whose data came after its render position had passed them (" + std::to_string(gaps) +
         (gaps == 1 ? " gap" : " gaps") + ", the data after " + (gaps == 1 ? "it" : "each") + " on time)";
}

}  // namespace orvane_sim
