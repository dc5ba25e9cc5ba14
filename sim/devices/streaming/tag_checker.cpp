/*
 * Checks a byte stream for tagged frames written in order and reports the first fault. Feed cuts
 * the bytes into whole frames and carries a partial frame across calls. Frame reads each frame's
 * samples and counts silence. It locks onto the first tagged frame by decoding it near
 * options.firstFrame, then expects each later frame at next_ plus the silence since. After
 * silence, a mismatched frame may be decoded again within slackFrames and recorded as a gap that
 * resumed late or early. Any other mismatch goes to Fault, which sorts it into shift, swapped
 * channel, summed sample or wrong sample. After a fault, frames are only counted.
 */
#include "sim/devices/streaming/tag_checker.h"

#include <algorithm>
#include <cstdio>

namespace sim::streaming {

namespace {

// Only the first 8 gaps are stored, while gapCount and gapFrames count every gap.
constexpr size_t kGapsKept = 8;

std::string HexSample(std::uint32_t value, unsigned bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(2 * bytes), value);
  return text;
}

std::uint64_t Magnitude(std::int64_t v) {
  // Negates in unsigned arithmetic, so the most negative value does not overflow.
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// " (one lap)", " (3 laps)" when `frames` is a whole number of laps.
std::string Laps(std::uint64_t frames, std::uint64_t lap) {
  // For example, 96000 frames with a 48000-frame lap gives " (2 laps)"; a non-multiple gives
  // nothing.
  if (lap == 0 || frames == 0 || frames % lap != 0) return "";
  const std::uint64_t laps = frames / lap;
  return laps == 1 ? " (one lap)" : " (" + std::to_string(laps) + " laps)";
}

std::string Frames(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

}  // namespace

const char* TagFaultName(TagFault fault) {
  switch (fault) {
    case TagFault::kNone: return "none";
    case TagFault::kShift: return "shift";
    case TagFault::kSummedSample: return "summed sample";
    case TagFault::kSwappedChannel: return "swapped channel";
    case TagFault::kWrongSample: return "wrong sample";
  }
  return "?";
}

TagChecker::TagChecker(const TagCheckOptions& options) : options_(options) {
  // The tag layout defaults to the read layout. With fewer tag channels than read channels,
  // Expected gives 0 for the rest.
  if (options_.tags.channels == 0) options_.tags.channels = options_.channels;
  if (options_.tags.bytes == 0) options_.tags.bytes = options_.bytes;
  frameBytes_ = options_.channels * options_.bytes;
  samples_.resize(options_.channels);
  report_.bytes = options_.bytes;
  report_.lapFrames = options_.lapFrames;
}

void TagChecker::Feed(std::span<const std::uint8_t> bytes) {
  if (frameBytes_ == 0) return;
  size_t at = 0;
  if (!partial_.empty()) {
    // Tops up the pending partial frame first. If these bytes still do not complete it, they are
    // all kept for the next call.
    const size_t take = std::min(bytes.size(), frameBytes_ - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (partial_.size() < frameBytes_) return;
    Frame(partial_.data());
    partial_.clear();
  }
  for (; at + frameBytes_ <= bytes.size(); at += frameBytes_) Frame(&bytes[at]);
  // Bytes short of a whole frame wait for the next Feed.
  partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
}

std::uint32_t TagChecker::Expected(unsigned channel, std::uint64_t frame) const {
  if (channel >= options_.tags.channels) return 0;
  return RescaleSample(TaggedSample(options_.tags, channel, frame), options_.tags.bytes, options_.bytes);
}

bool TagChecker::Matches(const std::vector<std::uint32_t>& got, std::uint64_t frame) const {
  for (unsigned c = 0; c < got.size(); ++c)
    if (got[c] != Expected(c, frame)) return false;
  return true;
}

std::optional<std::uint64_t> TagChecker::Decode(const std::vector<std::uint32_t>& got,
                                                std::uint64_t near) const {
  return TaggedFrame(options_.tags, got, options_.bytes, near);
}

void TagChecker::Frame(const std::uint8_t* frame) {
  ++report_.frames;
  if (report_.fault != TagFault::kNone) return;
  bool silent = true;
  for (unsigned c = 0; c < options_.channels; ++c) {
    samples_[c] = ReadSample(frame + c * options_.bytes, options_.bytes);
    silent = silent && samples_[c] == 0;
  }
  // Silence before the first tag is leading silence. After the first tag, it accumulates in
  // silence_ until a tagged frame closes the gap, or it stays as trailing silence.
  if (silent) {
    if (!started_) {
      ++report_.leadingSilence;
    } else {
      report_.trailingSilence = ++silence_;
    }
    return;
  }
  if (!started_) {
    const std::optional<std::uint64_t> first = Decode(samples_, options_.firstFrame);
    // The first non-silent frame must decode and match exactly; otherwise it is a fault against
    // firstFrame.
    if (!first || !Matches(samples_, *first)) {
      Fault(samples_, options_.firstFrame);
      return;
    }
    started_ = true;
    next_ = report_.firstTagged = *first;
  }
  // In time, the frame due now is as many frames on as the silence lasted.
  const std::uint64_t due = next_ + silence_;
  std::uint64_t found = due;
  if (!Matches(samples_, due)) {
    // Only a gap of silence lets the stream resume at another frame. For example, with next_ 100
    // and 5 silent frames, due is 105. A frame decoding to 103 is accepted when slackFrames is at
    // least 2, and recorded with late 2.
    const std::optional<std::uint64_t> other = silence_ > 0 ? Decode(samples_, due) : std::nullopt;
    if (!other || Magnitude(static_cast<std::int64_t>(due - *other)) > options_.slackFrames ||
        !Matches(samples_, *other)) {
      Fault(samples_, due);
      return;
    }
    found = *other;
  }
  if (silence_ > 0) {
    ++report_.gapCount;
    report_.gapFrames += silence_;
    if (report_.gaps.size() < kGapsKept)
      report_.gaps.push_back({report_.frames - 1 - silence_, silence_, static_cast<std::int64_t>(due - found)});
  }
  next_ = found + 1;
  silence_ = report_.trailingSilence = 0;
  ++report_.inOrder;
}

void TagChecker::Fault(const std::vector<std::uint32_t>& got, std::uint64_t due) {
  TagCheckReport& r = report_;
  r.at = r.frames - 1;
  r.expectedFrame = due;
  r.gapBefore = silence_;
  r.channel = 0;
  while (r.channel + 1 < got.size() && got[r.channel] == Expected(r.channel, due)) ++r.channel;
  r.expected = Expected(r.channel, due);
  r.got = got[r.channel];
  // The whole frame is another tagged frame, so it is reported as a shift by due minus that frame.
  if (const auto other = Decode(got, due); other && *other != due && Matches(got, *other)) {
    r.fault = TagFault::kShift;
    r.otherFrame = *other;
    r.shift = static_cast<std::int64_t>(due - *other);
    return;
  }
  for (unsigned c = 0; c < options_.tags.channels; ++c) {
    if (c != r.channel && r.got == Expected(c, due)) {
      r.fault = TagFault::kSwappedChannel;
      r.otherChannel = c;
      return;
    }
  }
  // Two tagged frames added: what is left after taking the expected one away is a tagged frame itself.
  const std::uint32_t mask = options_.bytes >= 4 ? ~0u : (1u << (8 * options_.bytes)) - 1;
  std::vector<std::uint32_t> rest(got.size());
  for (unsigned c = 0; c < got.size(); ++c) rest[c] = (got[c] - Expected(c, due)) & mask;
  if (const auto other = Decode(rest, due); other && Matches(rest, *other)) {
    r.fault = TagFault::kSummedSample;
    r.otherFrame = *other;
    r.shift = static_cast<std::int64_t>(due - *other);
    return;
  }
  r.fault = TagFault::kWrongSample;
}

std::string TagCheckReport::Text() const {
  if (fault == TagFault::kNone) {
    if (inOrder == 0) return "no tagged frame among " + Frames(frames) + " fed";
    std::string text = "intact: " + std::to_string(inOrder) + " tagged frames in order after " +
                       Frames(leadingSilence) + " of silence";
    if (gapCount != 0) {
      text += "; " + std::to_string(gapCount) + (gapCount == 1 ? " gap" : " gaps") + " of silence, " +
              Frames(gapFrames) + " in all:";
      // Names at most three gaps and marks any more with an ellipsis.
      for (size_t i = 0; i < gaps.size() && i < 3; ++i) {
        text += (i ? ", " : " ") + Frames(gaps[i].frames) + " at frame " + std::to_string(gaps[i].at);
        if (gaps[i].late != 0)
          text += " (resumed " + Frames(Magnitude(gaps[i].late)) + (gaps[i].late > 0 ? " late)" : " early)");
      }
      if (gapCount > 3) text += ", ...";
    }
    return text;
  }
  std::string text = std::string(TagFaultName(fault)) + " at frame " + std::to_string(at) + ", channel " +
                     std::to_string(channel) + ": expected " + HexSample(expected, bytes) + ", got " +
                     HexSample(got, bytes) + " (frame " + std::to_string(expectedFrame) + " due)";
  switch (fault) {
    case TagFault::kShift:
      text += "; it holds frame " + std::to_string(otherFrame) + ", " + Frames(Magnitude(shift)) +
              (shift > 0 ? " late" : " early") + Laps(Magnitude(shift), lapFrames);
      break;
    case TagFault::kSummedSample:
      text += "; frame " + std::to_string(expectedFrame) + " plus frame " + std::to_string(otherFrame) + ", " +
              Frames(Magnitude(shift)) + (shift > 0 ? " older" : " newer") + Laps(Magnitude(shift), lapFrames);
      break;
    case TagFault::kSwappedChannel:
      text += "; channel " + std::to_string(channel) + " carries channel " + std::to_string(otherChannel) + "'s sample";
      break;
    default:
      break;
  }
  if (gapBefore != 0) text += ", after " + Frames(gapBefore) + " of silence";
  return text + "; " + std::to_string(inOrder) + " frames in order before it";
}

// One-shot check: a fresh checker fed all the bytes at once, so a trailing partial frame is
// ignored.
TagCheckReport CheckTaggedFrames(std::span<const std::uint8_t> bytes, const TagCheckOptions& options) {
  TagChecker checker(options);
  checker.Feed(bytes);
  return checker.Report();
}

}  // namespace sim::streaming
