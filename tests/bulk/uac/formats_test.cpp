// Format lists as the private channel reports them (exact 88-byte records), built from class 2.0 clock
// subranges, class 1.0 rate lists and continuous ranges; the data ranges offered to Windows with the
// 384000 Hz cap and the Windows 8.1 attribute list; hostile clock answers.
#include <cstring>

#include "platform/km/version.h"
#include "platform/trace/trace_sink.h"
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

KSDATARANGE_AUDIO Record(const GUID& subformat, ULONG channels, ULONG bits, ULONG low, ULONG high) {
  KSDATARANGE_AUDIO r;
  std::memset(&r, 0, sizeof(r));
  r.DataRange.FormatSize = 88;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = subformat;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = channels;
  r.MinimumBitsPerSample = r.MaximumBitsPerSample = bits;
  r.MinimumSampleFrequency = low;
  r.MaximumSampleFrequency = high;
  return r;
}

std::vector<StreamFormatRecord> Formats(CUSBAudioCL& audio, UCHAR direction) {
  ULONG count = 0;
  audio.GetStreamFormats(direction, nullptr, &count);
  std::vector<StreamFormatRecord> records(count);
  audio.GetStreamFormats(direction, records.data(), &count);
  records.resize(count);
  return records;
}

std::vector<std::pair<ULONG, ULONG>> Rates(const std::vector<StreamFormatRecord>& records) {
  std::vector<std::pair<ULONG, ULONG>> rates;
  for (const auto& r : records) rates.emplace_back(r.MinimumSampleFrequency, r.MaximumSampleFrequency);
  return rates;
}

// The whole 88 bytes, padding included, compared as the private channel hands them out.
void ExpectRecords(const std::vector<StreamFormatRecord>& actual,
                   const std::vector<KSDATARANGE_AUDIO>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_EQ(std::memcmp(&actual[i], &expected[i], 88), 0)
        << "record " << i << " rate " << actual[i].MinimumSampleFrequency;
}

// A high-speed class 2.0 render device with one clock source answering `ranges`.
std::shared_ptr<UacDevice> ClockDevice(std::vector<sim::uac::Subrange> ranges) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  sim::uac::ClockBehaviour clock;
  clock.ranges = std::move(ranges);
  clock.frequency = 48000;
  f.ClockSource(0x10, clock)
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 24, 4));
  return Assemble(f, UsbSpeed::High);
}

class FormatsTest : public UacTest {};

TEST_F(FormatsTest, ClassTwoClockSubrangesGiveOneRecordPerRateThroughTheSelector) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  std::vector<KSDATARANGE_AUDIO> expected;
  // Settings 16/2, 24/3, 24/4, 32/4; the two 24-bit settings give the same records once.
  for (ULONG bits : {16u, 24u, 32u}) {
    for (ULONG rate : models::kUac2StereoRates44k)
      expected.push_back(Record(KSDATAFORMAT_SUBTYPE_PCM, 2, bits, rate, rate));
    for (ULONG rate : models::kUac2StereoRates48k)
      expected.push_back(Record(KSDATAFORMAT_SUBTYPE_PCM, 2, bits, rate, rate));
  }
  ExpectRecords(Formats(Audio(), 0), expected);
  // The selector sums its sources' counts, then asks each for what is left: 16-byte count requests,
  // then 2 + 12 x n bytes.
  const std::vector<SetupPacket> perSetting = {
      ClassGet(2, 1, 0, models::kClock44k, 16), ClassGet(2, 1, 0, models::kClock48k, 16),
      ClassGet(2, 1, 0, models::kClock44k, 2 + 12 * 10), ClassGet(2, 1, 0, models::kClock48k, 2 + 12 * 5)};
  const auto wire = Wire();
  ASSERT_EQ(wire.size(), 4 * perSetting.size());
  EXPECT_EQ(std::vector<SetupPacket>(wire.begin(), wire.begin() + 4), perSetting);

  ULONG low = 0, high = 0;
  ASSERT_EQ(Audio().GetRateRange(&low, &high), STATUS_SUCCESS);
  EXPECT_EQ(low, 44100u);
  EXPECT_EQ(high, 768000u);
  ULONG channels = 0, bits = 0;
  ASSERT_EQ(Audio().GetFormatLimitsAtRate(0, 96000, &channels, &bits), STATUS_SUCCESS);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(bits, 32u);
  EXPECT_EQ(Audio().GetFormatLimitsAtRate(0, 50000, &channels, &bits), STATUS_UNSUCCESSFUL);
}

TEST_F(FormatsTest, SubrangeExpansion) {
  struct Case {
    const char* name;
    std::vector<sim::uac::Subrange> ranges;
    std::vector<ULONG> rates;  // empty: `count` entries, from `first`
    size_t count;
    ULONG first;
  };
  const Case cases[] = {
      {"step that overshoots the maximum", {{44100, 48000, 3900}}, {44100, 48000}, 0, 0},
      {"single rate", {{96000, 96000, 0}}, {96000}, 0, 0},
      {"maximum below minimum", {{48000, 44100, 1}}, {}, 0, 0},
      // Resolution 0 on a wide subrange ends it after its minimum.
      {"wide range without resolution", {{44100, 192000, 0}}, {44100}, 0, 0},
      {"duplicates across subranges", {{48000, 48000, 0}, {44100, 48000, 3900}}, {48000, 44100}, 0, 0},
      // 32-bit steps would wrap past 2^32 and start over: 64-bit steps end the range.
      {"range ending at 2^32 - 1", {{0xFFFFFF00u, 0xFFFFFFFFu, 0x10}}, {}, 16, 0xFFFFFF00u},
      // Four thousand million 1 Hz steps: the list stops at its fixed size instead of draining the pool.
      {"1 Hz steps to 4 GHz", {{1, 4000000000u, 1}}, {}, kMaxFormatEntries, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(ClockDevice(c.ranges));
    Ready();
    platform::trace::Clear();
    ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
    const auto rates = Rates(Formats(Audio(), 0));
    if (c.count == 0) {
      std::vector<std::pair<ULONG, ULONG>> expected;
      for (ULONG r : c.rates) expected.emplace_back(r, r);
      EXPECT_EQ(rates, expected);
    } else {
      ASSERT_EQ(rates.size(), c.count);
      // A list cut short says so in the trace.
      EXPECT_EQ(platform::trace::Contains("truncated at"), c.count == kMaxFormatEntries);
      const ULONG step = c.ranges[0].res;
      for (size_t i = 0; i < rates.size(); ++i) EXPECT_EQ(rates[i].first, c.first + step * i);
    }
  }
}

TEST_F(FormatsTest, ShortAndOversizedRangeAnswers) {
  struct Case {
    const char* name;
    Bytes answer;  // every RANGE request of the clock gets this (clipped to its length)
    std::vector<ULONG> rates;
  };
  const Case cases[] = {
      // The count promises three subranges, only one arrives: the other two are not read as zeros.
      {"count above what was sent", RangeAnswer(3, {{44100, 44100, 0}}), {44100}},
      // More subranges sent than counted: only the counted ones are used.
      {"count below what was sent", RangeAnswer(1, {{44100, 44100, 0}, {48000, 48000, 0}}), {44100}},
      {"count of zero", RangeAnswer(0, {}), {}},
      {"one byte only", Bytes{1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(ClockDevice({{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}));
    Ready();
    RequestMatch range;
    range.bmRequestType = 0xA1;
    range.bRequest = 2;
    range.wIndex = 0x1000;
    Device().AddFault(ControlFault::Replace(range, c.answer));
    Audio().BuildFormatList(Audio().GetInterface(0));
    std::vector<std::pair<ULONG, ULONG>> expected;
    for (ULONG r : c.rates) expected.emplace_back(r, r);
    EXPECT_EQ(Rates(Formats(Audio(), 0)), expected);
  }
}

TEST_F(FormatsTest, ClassOneRateListsAndContinuousRanges) {
  Plug(models::MakeUac1StereoDevice());
  Ready();
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  std::vector<KSDATARANGE_AUDIO> expected;
  for (ULONG bits : {16u, 24u})
    for (ULONG rate : models::kUac1Rates)
      expected.push_back(Record(KSDATAFORMAT_SUBTYPE_PCM, 2, bits, rate, rate));
  // The mono setting's channel count is its terminal's (2), the range stays one entry.
  expected.push_back(Record(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 8000, 48000));
  ExpectRecords(Formats(Audio(), 0), expected);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});  // class 1.0 lists come from the descriptors alone

  // With a rate set inside the continuous range, that range is offered at that rate only.
  Audio().currentRate = 11025;
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  expected.back() = Record(KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 11025, 11025);
  ExpectRecords(Formats(Audio(), 0), expected);
}

TEST_F(FormatsTest, ClassOneRateCountIsClampedToTheDescriptor) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm10(2, 16, 2, {44100, 48000}));
  Bytes configuration = f.Configuration();
  // bSamFreqType says 200 rates; bLength holds two.
  const Bytes formatType = {14, 0x24, 0x02, 1, 2, 2, 16, 200, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00};
  ASSERT_TRUE(ReplaceClassDescriptor(configuration, 0x02, std::nullopt, formatType, true));
  Plug(RawDevice(configuration, UsbSpeed::Full));
  Ready();
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  EXPECT_EQ(Rates(Formats(Audio(), 0)),
            (std::vector<std::pair<ULONG, ULONG>>{{44100, 44100}, {48000, 48000}}));
}

TEST_F(FormatsTest, DataRangesCapUnsetRateAt384000) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.Streaming(1, 1, 0x01)
      .Alt(sim::uac::Pcm10Continuous(2, 16, 2, 44100, 768000))
      .Alt(sim::uac::Pcm10Continuous(2, 24, 3, 400000, 768000));
  struct Case {
    ULONG currentRate;
    std::vector<std::pair<ULONG, ULONG>> offered;
  };
  const Case cases[] = {
      {0, {{44100, 384000}}},                        // the range above 384000 is not offered at all
      {32000, {{44100, 768000}, {400000, 768000}}},  // a rate is set: the full ranges
      {48000, {{48000, 48000}, {400000, 768000}}},   // the set rate pins the range that holds it
  };
  platform::km::ScopedOsVersion win7(6, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currentRate);
    Plug(Assemble(f, UsbSpeed::Full));
    Ready();
    Audio().currentRate = c.currentRate;
    StreamingInterface* si = Audio().GetInterface(0);
    ASSERT_EQ(Audio().BuildDataRangeList(si), STATUS_SUCCESS);
    ASSERT_EQ(si->dataRangeCount, c.offered.size());
    for (ULONG i = 0; i < si->dataRangeCount; ++i) {
      const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(si->dataRanges[i]);
      EXPECT_EQ(range->MinimumSampleFrequency, c.offered[i].first);
      EXPECT_EQ(range->MaximumSampleFrequency, c.offered[i].second);
      EXPECT_EQ(range->DataRange.Flags, 0u);
    }
  }
}

TEST_F(FormatsTest, DataRangesCarryTheAttributeListFromWindows81) {
  struct Case {
    ULONG major, minor;
    bool attributes;
  };
  for (const Case c : {Case{6, 1, false}, Case{6, 2, false}, Case{6, 3, true}, Case{10, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    platform::km::ScopedOsVersion os(c.major, c.minor);
    Plug(models::MakeUac2RenderOnlyDevice());
    Ready();
    StreamingInterface* si = Audio().GetInterface(0);
    ASSERT_EQ(Audio().BuildDataRangeList(si), STATUS_SUCCESS);
    const ULONG ranges = si->dataRangeEntryCount;
    ASSERT_EQ(ranges, 2u * std::size(models::kRenderOnlyRates));
    ASSERT_EQ(si->dataRangeCount, ranges + (c.attributes ? 1 : 0));
    for (ULONG i = 0; i < ranges; ++i) {
      const ULONG flags = si->dataRanges[i]->Flags;
      EXPECT_EQ(flags, (c.attributes && i == ranges - 1) ? KSDATARANGE_ATTRIBUTES : 0u) << i;
    }
    if (c.attributes) {
      const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(si->dataRanges[ranges]);
      ASSERT_EQ(list->AttributesCount, 1u);
      EXPECT_EQ(list->Attributes[0]->Size, 24u);
      EXPECT_EQ(list->Attributes[0]->Flags, 0u);
      EXPECT_EQ(list->Attributes[0]->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
      // Matching stops at the flagged range; the list behind it is never read as a range.
      ULONG channels = 2, minBits = 32, maxBits = 32, minRate = 192000, maxRate = 192000;
      EXPECT_EQ(Audio().MatchDataRange(0, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
      minRate = maxRate = 200000;
      EXPECT_EQ(Audio().MatchDataRange(0, &channels, &minBits, &maxBits, &minRate, &maxRate),
                STATUS_NO_MATCH);
    }
    // The records handed to the private channel never carry the flag.
    for (const auto& r : Formats(Audio(), 0)) EXPECT_EQ(r.DataRange.Flags, 0u);
  }
}

TEST_F(FormatsTest, StreamFormatQueriesAtTheEdges) {
  Plug(models::MakeUac2RenderOnlyDevice());
  Ready();
  // No list built yet: an empty range, reported as such with success.
  ULONG low = 0, high = 1;
  ASSERT_EQ(Audio().GetRateRange(&low, &high), STATUS_SUCCESS);
  EXPECT_EQ(low, 0xFFFFFFFFu);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(Audio().GetRateRange(nullptr, &high), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  StreamFormatRecord one[2];
  std::memset(one, 0xCD, sizeof(one));
  ULONG count = 0;
  Audio().GetStreamFormats(0, one, &count);  // room for none: nothing copied
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(one[0].DataRange.FormatSize, 0xCDCDCDCDu);
  count = 1;
  Audio().GetStreamFormats(0, one, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(one[0].MinimumSampleFrequency, 44100u);
  EXPECT_EQ(one[1].DataRange.FormatSize, 0xCDCDCDCDu);
  count = 5;
  Audio().GetStreamFormats(1, one, &count);  // no capture direction
  EXPECT_EQ(count, 0u);
  Audio().GetStreamFormats(0, one, nullptr);  // nothing to report into: nothing happens
  EXPECT_EQ(Audio().IsRateSupported(0, 192000), STATUS_SUCCESS);
  EXPECT_EQ(Audio().IsRateSupported(0, 22050), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Audio().IsRateSupported(1, 48000), STATUS_UNSUCCESSFUL);
}

TEST_F(FormatsTest, ADirectionWithoutRangesFailsItsDataRangeList) {
  // The clock answers no subrange: no format, no data range.
  Plug(ClockDevice({}));
  Ready();
  StreamingInterface* si = Audio().GetInterface(0);
  EXPECT_EQ(Audio().BuildDataRangeList(si), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(si->dataRangeCount, 0u);
  EXPECT_EQ(si->dataRanges, nullptr);
}

}  // namespace
}  // namespace uac_test
