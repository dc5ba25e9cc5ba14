// Tagged samples and the check of tagged audio: each kind of damage a ring or a conversion can do is
// built into a clean tagged stream and must be named for what it is.
#include "sim/devices/streaming/tag_checker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace sim::streaming {
namespace {

constexpr std::uint64_t kLap = 65536;

// A stream of `frames` tagged frames from frame 0 on, as a writer of this layout makes it.
std::vector<std::uint8_t> Tagged(const TagLayout& l, std::uint64_t first, size_t frames) {
  std::vector<std::uint8_t> out(frames * l.channels * l.bytes);
  WriteTaggedFrames(out, l.channels, l.bytes, first, frames);
  return out;
}

std::uint32_t At(const std::vector<std::uint8_t>& s, const TagLayout& l, size_t frame, unsigned channel) {
  return ReadSample(&s[(frame * l.channels + channel) * l.bytes], l.bytes);
}
void Put(std::vector<std::uint8_t>& s, const TagLayout& l, size_t frame, unsigned channel, std::uint32_t v) {
  WriteSample(&s[(frame * l.channels + channel) * l.bytes], v, l.bytes);
}

TEST(SampleTags, EverySampleNamesItsChannelAndEveryFrameDecodesAtEveryWidth) {
  for (unsigned channels : {1u, 2u, 3u, 8u, 32u}) {
    for (unsigned bytes : {2u, 3u, 4u}) {
      const TagLayout l{channels, bytes};
      SCOPED_TRACE(testing::Message() << channels << " ch, " << bytes * 8 << "-bit");
      for (std::uint64_t frame : std::initializer_list<std::uint64_t>{0, 1, 2047, 16383, 16384, 65535, 65536, 1234567}) {
        std::vector<std::uint32_t> samples;
        for (unsigned c = 0; c < channels; ++c) {
          const std::uint32_t s = TaggedSample(l, c, frame);
          ASSERT_NE(s, 0u) << "a tag is never silence";
          ASSERT_EQ(TagChannel(l, s, bytes), std::optional<unsigned>(c));
          ASSERT_NE(s, TaggedSample(l, c, frame + 1)) << "every channel changes every frame";
          samples.push_back(s);
        }
        // Mono 16-bit spells only 14 bits: the rest comes from a frame near it.
        const std::uint64_t near = SpelledFrameBits(l) > 20 ? 0 : frame + 100;
        EXPECT_EQ(TaggedFrame(l, samples, bytes, near), std::optional<std::uint64_t>(frame)) << frame;
      }
    }
  }
}

// Frame bits spelled out: any shift up to several laps at every width, mono included from 24 bits on.
TEST(SampleTags, SpellEnoughOfTheFrameIndexToSeeSeveralLaps) {
  for (unsigned channels : {1u, 2u, 32u})
    for (unsigned bytes : {2u, 3u, 4u})
      if (channels > 1 || bytes > 2) {
        EXPECT_GE(SpelledFrameBits({channels, bytes}), 20u) << channels << "/" << bytes;
      }
  EXPECT_EQ(SpelledFrameBits({1, 2}), 14u) << "mono 16-bit spells 14 bits";
  // Mono 16-bit: the frame bits it cannot spell are mixed in, so a lap's shift still changes the sample.
  const TagLayout mono{1, 2};
  for (std::uint64_t shift : std::initializer_list<std::uint64_t>{kLap, 2 * kLap, 16384, 1 << 20})
    for (std::uint64_t frame : std::initializer_list<std::uint64_t>{70000, 300000})
      EXPECT_NE(TaggedSample(mono, 0, frame), TaggedSample(mono, 0, frame - shift)) << shift << " at " << frame;
}

// Two tags add without clipping (both small negative numbers), and a conversion that keeps the most
// significant bytes keeps a tag that names its channel and frame.
TEST(SampleTags, SurviveSummingAndWidthConversion) {
  const TagLayout l{2, 2};
  for (unsigned c = 0; c < 2; ++c) {
    const auto a = static_cast<std::int16_t>(TaggedSample(l, c, 100));
    const auto b = static_cast<std::int16_t>(TaggedSample(l, c, 100 + kLap));
    EXPECT_LT(a, 0);
    EXPECT_GE(a + b, -32768) << "no clipping";
  }
  for (unsigned from : {2u, 3u, 4u}) {
    for (unsigned to : {2u, 3u, 4u}) {
      const TagLayout w{2, from};
      const std::uint64_t frame = 3 * kLap + 77;
      const std::uint32_t s[] = {RescaleSample(TaggedSample(w, 0, frame), from, to),
                                 RescaleSample(TaggedSample(w, 1, frame), from, to)};
      EXPECT_EQ(TaggedFrame(w, s, to, 0), std::optional<std::uint64_t>(frame)) << from << " -> " << to;
    }
  }
  EXPECT_EQ(RescaleSample(0x19234567, 4, 2), 0x1923u);
  EXPECT_EQ(RescaleSample(0x1923, 2, 4), 0x19230000u);
}

// One row per kind of damage: each is named, at the right frame and channel, with what was expected.
struct FaultCase {
  const char* name;
  TagLayout layout;
  std::function<void(std::vector<std::uint8_t>&, const TagLayout&)> damage;
  TagFault fault;
  std::uint64_t at;      // fed frame where the fault shows
  std::uint64_t gaps;    // counted gaps of silence
  std::int64_t shift;    // shift or summed sample: expected - other
  std::string text;      // a piece the report's line holds
};

constexpr size_t kFrames = 3 * kLap;
constexpr size_t kAt = 70000;

TEST(TagChecker, NamesEachFault) {
  const FaultCase cases[] = {
      {"clean", {2, 2}, [](auto&, const auto&) {}, TagFault::kNone, 0, 0, 0, "intact: 196608 tagged frames"},
      // The rest of the stream plays one lap late: a lap of silence, then the writer's frames carry on.
      {"one_lap_late",
       {2, 2},
       [](auto& s, const auto& l) {
         const auto late = Tagged(l, kAt, kFrames - kAt - kLap);
         std::fill(s.begin() + kAt * 4, s.end(), 0);
         std::copy(late.begin(), late.end(), s.begin() + (kAt + kLap) * 4);
       },
       TagFault::kShift, kAt + kLap, 0, static_cast<std::int64_t>(kLap), "65536 frames late (one lap)"},
      // No silence before it: the data jumps back a lap.
      {"one_lap_back_32ch_24_bit",
       {32, 3},
       [](auto& s, const auto& l) {
         const auto old = Tagged(l, kAt - kLap, 10);
         std::copy(old.begin(), old.end(), s.begin() + kAt * 32 * 3);
       },
       TagFault::kShift, kAt, 0, static_cast<std::int64_t>(kLap), "holds frame 4464, 65536 frames late (one lap)"},
      {"summed_with_a_lap_old_frame",
       {2, 2},
       [](auto& s, const auto& l) {
         for (unsigned c = 0; c < 2; ++c) Put(s, l, kAt, c, At(s, l, kAt, c) + At(s, l, kAt - kLap, c));
       },
       TagFault::kSummedSample, kAt, 0, static_cast<std::int64_t>(kLap), "plus frame 4464, 65536 frames older"},
      {"summed_32_bit",
       {2, 4},
       [](auto& s, const auto& l) {
         for (unsigned c = 0; c < 2; ++c) Put(s, l, kAt, c, At(s, l, kAt, c) + At(s, l, 40678, c));
       },
       TagFault::kSummedSample, kAt, 0, static_cast<std::int64_t>(kAt - 40678), "plus frame 40678"},
      {"swapped_channel",
       {2, 3},
       [](auto& s, const auto& l) {
         const std::uint32_t left = At(s, l, kAt, 0);
         Put(s, l, kAt, 0, At(s, l, kAt, 1));
         Put(s, l, kAt, 1, left);
       },
       TagFault::kSwappedChannel, kAt, 0, 0, "channel 0 carries channel 1's sample"},
      // Silence where frames were lost, the data going on in time: a gap, not a fault.
      {"gap",
       {2, 2},
       [](auto& s, const auto&) { std::fill(s.begin() + kAt * 4, s.begin() + (kAt + 3187) * 4, 0); },
       TagFault::kNone, 0, 1, 0, "1 gap of silence, 3187 frames in all: 3187 frames at frame 70000"},
      {"wrong_sample",
       {2, 2},
       [](auto& s, const auto& l) { Put(s, l, kAt, 1, 0x1234); },
       TagFault::kWrongSample, kAt, 0, 0, "wrong sample at frame 70000, channel 1: expected 0x"},
      // Mono 16-bit cannot spell a lap, but the mixed-in bits still show the data is not what was due.
      {"mono_16_bit_lap_late",
       {1, 2},
       [](auto& s, const auto& l) {
         const auto old = Tagged(l, kAt - kLap, 10);
         std::copy(old.begin(), old.end(), s.begin() + kAt * 2);
       },
       TagFault::kShift, kAt, 0, 0, "shift at frame 70000"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> stream = Tagged(c.layout, 0, kFrames);
    c.damage(stream, c.layout);
    // Fed in odd pieces, as a capture arrives.
    TagChecker checker({c.layout.channels, c.layout.bytes, {}, 0, kLap, 0});
    for (size_t at = 0; at < stream.size(); at += 1001)
      checker.Feed(std::span(stream).subspan(at, std::min<size_t>(1001, stream.size() - at)));
    const TagCheckReport& r = checker.Report();
    EXPECT_EQ(r.fault, c.fault) << r.Text();
    EXPECT_EQ(r.frames, kFrames);
    EXPECT_EQ(r.gapCount, c.gaps) << r.Text();
    EXPECT_NE(r.Text().find(c.text), std::string::npos) << r.Text();
    if (c.fault == TagFault::kNone) {
      EXPECT_TRUE(r.Intact());
      continue;
    }
    EXPECT_EQ(r.at, c.at) << r.Text();
    EXPECT_EQ(r.inOrder, c.at - (c.fault == TagFault::kShift && c.at != kAt ? kLap : 0)) << r.Text();
    if (c.shift != 0) {
      EXPECT_EQ(r.shift, c.shift) << r.Text();
    }
  }
}

// Leading silence is the stream starting; silence at the end is not a gap yet; a gap whose data resumes
// a little off time counts as a gap within the slack and as a shift beyond it.
TEST(TagChecker, SilenceAroundTheDataAndSlackAfterAGap) {
  const TagLayout l{2, 2};
  std::vector<std::uint8_t> stream(100 * 4, 0);
  const auto data = Tagged(l, 0, 1000);
  stream.insert(stream.end(), data.begin(), data.end());
  stream.insert(stream.end(), 50 * 4, 0);  // gap: frames 1000..1049 lost
  const auto after = Tagged(l, 1053, 500);  // resumes 3 frames early against time kept
  stream.insert(stream.end(), after.begin(), after.end());
  stream.insert(stream.end(), 20 * 4, 0);
  struct Case {
    std::uint64_t slack;
    TagFault fault;
  };
  for (const Case c : {Case{3, TagFault::kNone}, Case{2, TagFault::kShift}}) {
    const TagCheckReport r = CheckTaggedFrames(stream, {2, 2, {}, 0, 0, c.slack});
    EXPECT_EQ(r.fault, c.fault) << r.Text();
    EXPECT_EQ(r.leadingSilence, 100u);
    if (c.fault == TagFault::kNone) {
      EXPECT_EQ(r.inOrder, 1500u);
      EXPECT_EQ(r.trailingSilence, 20u);
      ASSERT_EQ(r.gaps.size(), 1u);
      EXPECT_EQ(r.gaps[0].at, 1100u);
      EXPECT_EQ(r.gaps[0].frames, 50u);
      EXPECT_EQ(r.gaps[0].late, -3);
    } else {
      EXPECT_EQ(r.shift, -3) << r.Text();
      EXPECT_EQ(r.gapBefore, 50u);
    }
  }
}

// A writer's tags read through a narrower or wider capture, and a capture with more channels than the
// writer tagged (those must be silent).
TEST(TagChecker, ChecksThroughConversions) {
  const TagLayout writer{2, 4};
  const auto data = Tagged(writer, 0, 5000);
  std::vector<std::uint8_t> narrow(5000 * 2 * 2), wide(5000 * 3 * 4, 0);
  for (size_t f = 0; f < 5000; ++f) {
    for (unsigned c = 0; c < 2; ++c) {
      WriteSample(&narrow[(f * 2 + c) * 2], RescaleSample(At(data, writer, f, c), 4, 2), 2);
      WriteSample(&wide[(f * 3 + c) * 4], At(data, writer, f, c), 4);
    }
  }
  EXPECT_TRUE(CheckTaggedFrames(narrow, {2, 2, writer}).Intact());
  TagCheckReport r = CheckTaggedFrames(wide, {3, 4, writer});
  EXPECT_TRUE(r.Intact()) << r.Text();
  EXPECT_EQ(r.inOrder, 5000u);
  WriteSample(&wide[(4000 * 3 + 2) * 4], 1, 4);
  r = CheckTaggedFrames(wide, {3, 4, writer});
  EXPECT_EQ(r.fault, TagFault::kWrongSample) << r.Text();
  EXPECT_EQ(r.at, 4000u);
  EXPECT_EQ(r.channel, 2u);
}

}  // namespace
}  // namespace sim::streaming
