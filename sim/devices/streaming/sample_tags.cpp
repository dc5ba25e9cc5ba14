#include "sim/devices/streaming/sample_tags.h"

#include <algorithm>
#include <vector>

namespace sim::streaming {

namespace {

constexpr unsigned kCoreBits = 16;
constexpr std::uint32_t kMark = 0xC000;  // the core's leading "11"
// Odd, so frame bits no slice spells move the payload for every change short of 2^payload laps.
constexpr std::uint64_t kMix = 0x165;

unsigned ChannelBits(unsigned channels) {
  unsigned bits = 0;
  while ((1u << bits) < channels && bits < 5) ++bits;
  return bits;
}
unsigned PayloadBits(const TagLayout& l) { return kCoreBits - 2 - ChannelBits(l.channels); }
// Low-byte bits below the core a sample `bytes` wide holds.
unsigned ExtensionBits(unsigned bytes) { return bytes > 2 ? 8 * (bytes - 2) : 0; }
std::uint64_t Mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
std::uint64_t Bits(std::uint64_t value, unsigned from, unsigned count) {
  return from >= 64 ? 0 : (value >> from) & Mask(count);
}

// Where a channel's slices lie in the frame index: channel c > 0 adds bits [P * c, P * (c + 1)) to its
// payload; the extension bits of every channel follow all of those, channel by channel.
unsigned CoreSlice(const TagLayout& l, unsigned channel) { return PayloadBits(l) * channel; }
unsigned ExtensionSlice(const TagLayout& l, unsigned channel) {
  return PayloadBits(l) * l.channels + ExtensionBits(l.bytes) * channel;
}
// The frame bits no payload slice carries are mixed into every payload.
std::uint64_t Unspelled(const TagLayout& l, std::uint64_t frame) {
  return Bits(frame, PayloadBits(l) * l.channels, 64);
}

std::uint32_t Core(const TagLayout& l, unsigned channel, std::uint64_t frame) {
  const unsigned p = PayloadBits(l);
  const std::uint64_t slice = channel == 0 ? 0 : Bits(frame, CoreSlice(l, channel), p);
  const std::uint64_t payload = (frame + kMix * Unspelled(l, frame) + slice) & Mask(p);
  return kMark | (channel << p) | static_cast<std::uint32_t>(payload);
}

}  // namespace

unsigned SpelledFrameBits(const TagLayout& l) {
  return std::min(64u, PayloadBits(l) * l.channels + ExtensionBits(l.bytes) * l.channels);
}

std::uint32_t TaggedSample(const TagLayout& l, unsigned channel, std::uint64_t frame) {
  const std::uint32_t core = Core(l, channel, frame);
  if (l.bytes < 2) return core >> 8;
  const unsigned e = ExtensionBits(l.bytes);
  return (core << e) | static_cast<std::uint32_t>(Bits(frame, ExtensionSlice(l, channel), e));
}

std::optional<unsigned> TagChannel(const TagLayout& l, std::uint32_t sample, unsigned sampleBytes) {
  if (sampleBytes < 2) return std::nullopt;
  const std::uint32_t core = RescaleSample(sample, sampleBytes, 2);
  const unsigned p = PayloadBits(l);
  const unsigned channel = (core >> p) & ((1u << ChannelBits(l.channels)) - 1);
  if ((core & kMark) != kMark || channel >= l.channels) return std::nullopt;
  return channel;
}

std::optional<std::uint64_t> TaggedFrame(const TagLayout& l, std::span<const std::uint32_t> samples,
                                         unsigned sampleBytes, std::uint64_t near) {
  const unsigned width = std::min(sampleBytes, l.bytes);  // what survived of the tag
  const size_t channels = std::min<size_t>(samples.size(), l.channels);
  if (width < 2 || channels == 0) return std::nullopt;
  const unsigned p = PayloadBits(l);
  const unsigned e = ExtensionBits(l.bytes);
  const unsigned kept = ExtensionBits(width);  // the top `kept` of each channel's `e` extension bits
  std::vector<std::uint32_t> narrowed(channels);
  std::uint64_t known = 0, knownMask = Mask(p);
  std::uint32_t payload0 = 0;
  for (size_t c = 0; c < channels; ++c) {
    narrowed[c] = RescaleSample(samples[c], sampleBytes, width);
    if (TagChannel(l, narrowed[c], width) != c) return std::nullopt;
    const std::uint32_t core = narrowed[c] >> kept;
    const std::uint32_t payload = core & static_cast<std::uint32_t>(Mask(p));
    if (c == 0) payload0 = payload;
    auto learn = [&](std::uint64_t bits, unsigned at, unsigned count) {
      if (at >= 64 || count == 0) return;
      known |= (bits & Mask(count)) << at;
      knownMask |= Mask(count) << at;
    };
    if (c > 0) learn((payload - payload0) & Mask(p), CoreSlice(l, static_cast<unsigned>(c)), p);
    learn(narrowed[c] & Mask(kept), ExtensionSlice(l, static_cast<unsigned>(c)) + (e - kept), kept);
  }
  // Bits the samples do not spell come from `near`; a neighbour one step of the lowest unknown bit away
  // may fit better.
  unsigned lowestUnknown = p;
  while (lowestUnknown < 64 && (knownMask >> lowestUnknown & 1)) ++lowestUnknown;
  std::optional<std::uint64_t> best;
  auto distance = [&](std::uint64_t f) { return f > near ? f - near : near - f; };
  const std::uint64_t step = lowestUnknown >= 64 ? 0 : 1ull << lowestUnknown;
  for (std::uint64_t base : {near, near + step, near - step}) {
    const std::uint64_t high = ((base & ~knownMask) | known) & ~Mask(p);
    const std::uint64_t low = (payload0 - kMix * Unspelled(l, high)) & Mask(p);
    const std::uint64_t frame = high | low;
    bool fits = true;
    for (size_t c = 0; c < channels && fits; ++c)
      fits = RescaleSample(TaggedSample(l, static_cast<unsigned>(c), frame), l.bytes, width) == narrowed[c];
    if (fits && (!best || distance(frame) < distance(*best))) best = frame;
    if (step == 0) break;
  }
  return best;
}

void WriteTaggedFrames(std::span<std::uint8_t> out, unsigned channels, unsigned bytesPerSample,
                       std::uint64_t firstFrame, std::size_t frames) {
  const TagLayout layout{channels, bytesPerSample};
  const std::size_t frameBytes = static_cast<std::size_t>(channels) * bytesPerSample;
  for (std::size_t f = 0; f < frames && (f + 1) * frameBytes <= out.size(); ++f)
    for (unsigned c = 0; c < channels; ++c)
      WriteSample(&out[f * frameBytes + c * bytesPerSample], TaggedSample(layout, c, firstFrame + f),
                  bytesPerSample);
}

}  // namespace sim::streaming
