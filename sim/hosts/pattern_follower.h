// The counting pattern the ASIO host plays on its outputs, and the follower that checks it sample by
// sample where it comes back on an input.
#pragma once

#include <cstdint>

#include "platform/asio/asio.h"

namespace sim::hosts {

// Bytes of one sample of the types the host plays its pattern in; every other type is taken as 4 bytes.
inline unsigned PatternSampleBytes(ASIOSampleType type) {
  switch (type) {
    case ASIOSTInt16LSB:
      return 2;
    case ASIOSTInt24LSB:
      return 3;
    default:
      return 4;
  }
}

// Output sample of `channel` at `frame`: the frame count (24 bits, wrapping) in the upper 24 bits, the
// channel in the lowest 8.
inline std::int32_t PatternSample(std::uint64_t frame, std::int32_t channel) {
  return static_cast<std::int32_t>(((static_cast<std::uint32_t>(frame) & 0xFFFFFFu) << 8) |
                                   (static_cast<std::uint32_t>(channel) & 0xFFu));
}
inline std::uint32_t PatternFrame(std::int32_t sample) { return static_cast<std::uint32_t>(sample) >> 8; }

// The pattern in a host sample of 2, 3 or 4 bytes (little-endian), as a loopback at that width returns it
// bit for bit: 4 bytes carry the sample whole, 3 its frame count, 2 the low 15 bits of the frame count under
// a set top bit, so that no frame reads as silence. Reading gives the sample in PatternSample's layout
// (frame count above the low byte; a narrow sample's channel is not carried).
inline unsigned PatternFrameBits(unsigned sampleBytes) { return sampleBytes == 2 ? 15 : 24; }
inline void WritePatternSample(std::uint8_t* to, unsigned sampleBytes, std::int32_t sample) {
  std::uint32_t value = static_cast<std::uint32_t>(sample);
  if (sampleBytes == 3) value = PatternFrame(sample);
  if (sampleBytes == 2) value = 0x8000u | (PatternFrame(sample) & 0x7FFFu);
  for (unsigned i = 0; i < sampleBytes; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::int32_t ReadPatternSample(const std::uint8_t* from, unsigned sampleBytes) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < sampleBytes; ++i) value |= static_cast<std::uint32_t>(from[i]) << (8 * i);
  if (sampleBytes == 3) value <<= 8;
  // The low byte marks a narrow sample that is not silence, whatever frame it names.
  if (sampleBytes == 2 && value != 0) value = (value & 0x7FFFu) << 8 | 1u;
  return static_cast<std::int32_t>(value);
}

// One input's pattern. Once it has arrived every sample must continue it; the breaks are told apart:
// - silence: a gap (data that came too late), after which the pattern may resume at or ahead of where it
//   left off (where the host's own count says the data is due, or as far ahead as the silence lasted,
//   give or take half the count's range);
// - a jump ahead, without silence, from the furthest frame seen: a gap too (frames lost on the way, as
//   when a device's capture FIFO overflows or a reader is lapped: nothing wrong came back);
// - anything else is wrong data: a frame that goes back (repeated or stale data), and the jump that ends
//   such a stretch.
class PatternFollower {
 public:
  enum class Seen { kWaiting, kInOrder, kSilence, kResumed, kSkipped, kWrong };

  // `frameBits`: the bits of the frame count the samples carry (PatternFrameBits), where the count wraps.
  explicit PatternFollower(unsigned frameBits = 24)
      : mask_((std::uint32_t{1} << frameBits) - 1) {}

  // `inTime`, when known (not negative): the frame the host's own count says is due here, unwrapped; a
  // frame count that wrapped is read as the value nearest it, else nearest where the data left off plus
  // the silence since.
  Seen See(std::int32_t sample, std::int64_t inTime = -1) {
    if (next_ < 0) {
      if (sample == 0) return Seen::kWaiting;
      next_ = PatternFrame(sample);
      fullNext_ = fullFront_ = next_;
    }
    const std::uint32_t frame = PatternFrame(sample);
    const std::uint32_t expected = static_cast<std::uint32_t>(next_);
    Seen seen = Seen::kInOrder;
    std::int64_t fullFrame = fullNext_;
    if (sample == 0) {
      if (!silent_) ++gaps;
      ++gapSamples;
      silent_ = true;
      seen = Seen::kSilence;
    } else if (frame != expected) {
      const std::int64_t near = inTime >= 0 ? inTime - fullNext_ : silent_ ? static_cast<std::int64_t>(silentRun_) : 0;
      fullFrame = Unwrap(fullNext_, frame, near);
      const std::int64_t ahead = fullFrame - fullNext_;
      if (ahead >= 0 && silent_) {
        seen = Seen::kResumed;
      } else if (ahead > 0 && !stale_) {
        ++gaps;
        skippedFrames += static_cast<std::uint64_t>(ahead);
        seen = Seen::kSkipped;
      } else {
        ++wrong;
        seen = Seen::kWrong;
      }
    }
    if (sample == 0 || frame != expected) ++breaks;
    // Through silence the pattern stays due where it left off.
    if (sample != 0) {
      // Frames behind the furthest one seen are stale until the pattern is back at its front.
      if (fullFrame >= fullFront_) {
        fullFront_ = fullFrame + 1;
        stale_ = false;
      } else {
        stale_ = true;
      }
      silent_ = false;
      silentRun_ = 0;
      fullNext_ = fullFrame + 1;
      next_ = (frame + 1) & mask_;
    } else {
      ++silentRun_;
    }
    return seen;
  }
  bool Arrived() const { return next_ >= 0; }
  // The frame due next (-1 until the pattern arrived), and whether silence came last.
  std::int64_t Due() const { return next_; }
  bool Silent() const { return silent_; }

  std::uint64_t breaks = 0;         // samples that did not continue the pattern, silence included
  std::uint64_t gaps = 0;           // runs of silence and jumps ahead
  std::uint64_t gapSamples = 0;     // silent samples
  std::uint64_t skippedFrames = 0;  // frames jumped over without silence
  std::uint64_t wrong = 0;          // samples of wrong data

 private:
  std::uint32_t Distance(std::uint32_t from, std::uint32_t to) const { return (to - from) & mask_; }
  // The unwrapped count of `frame`: of the values the wrapped count allows, the one nearest `near` frames
  // past `from`. Data goes on in time after silence, so without the host's count the silence's length is
  // the guess: data resuming in time after more than half the count's range (0.37 s of a 16-bit sample's
  // 15 bits at 44.1 kHz) is then not read as going back.
  std::int64_t Unwrap(std::int64_t from, std::uint32_t frame, std::int64_t near) const {
    const std::int64_t range = static_cast<std::int64_t>(mask_) + 1;
    std::int64_t ahead = Distance(static_cast<std::uint32_t>(from) & mask_, frame);
    while (ahead - near >= range / 2) ahead -= range;
    while (near - ahead > range / 2) ahead += range;
    return from + ahead;
  }

  std::uint32_t mask_;

  std::int64_t next_ = -1;      // the frame due next, as the samples carry it (-1 until the pattern arrived)
  std::int64_t fullNext_ = 0;   // the same, unwrapped
  std::int64_t fullFront_ = 0;  // one past the furthest frame seen, unwrapped
  bool silent_ = false;      // in a run of silence after the pattern arrived
  std::uint64_t silentRun_ = 0;  // its samples so far
  bool stale_ = false;       // in a stretch behind the front
};

}  // namespace sim::hosts
