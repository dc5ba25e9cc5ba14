// Data ranges made directly from the descriptors and the clock, one per alternate setting, and the
// filter's own copies of them.
#include <utility>
#include <vector>

#include "platform/km/version.h"
#include "tests/iso/uac/iso_uac_fixture.h"

namespace iso_test {
namespace {

using Ranges = std::vector<std::pair<ULONG, ULONG>>;

// The (minimum, maximum) rate of every range record, the attribute list left out.
Ranges RatesOf(PKSDATARANGE const* ranges, ULONG count) {
  Ranges out;
  for (ULONG i = 0; i < count; ++i) {
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(ranges[i]);
    out.emplace_back(range->MinimumSampleFrequency, range->MaximumSampleFrequency);
    if ((range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0) break;
  }
  return out;
}

UacFunctionBuilder ClassOneRender(std::vector<AltSpec> alts) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.Streaming(1, 1, 0x01);
  for (AltSpec alt : alts) {
    alt.isochronous = true;
    f.Alt(alt);
  }
  return f;
}

UacFunctionBuilder ClassTwoRender(std::initializer_list<std::uint32_t> rates, std::vector<AltSpec> alts) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates(rates));
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10).OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01);
  for (AltSpec alt : alts) {
    alt.isochronous = true;
    f.Alt(alt);
  }
  return f;
}

class DataRangeTest : public IsoUacTest {
 protected:
  Ranges Build(ULONG currentRate) {
    Audio().currentRate = currentRate;
    StreamingInterface* si = Audio().GetInterface(0);
    EXPECT_EQ(Audio().BuildDataRanges(si), STATUS_SUCCESS);
    return RatesOf(si->dataRanges, si->dataRangeCount);
  }
};

// A listed rate counts only when it is the current one, or with no rate set when it is at most 384000;
// a PCM setting of 1-byte subframes is never offered.
TEST_F(DataRangeTest, ClassOneListedRatesFollowTheCurrentRate) {
  AltSpec oneByte = sim::uac::Pcm10(2, 8, 1, {44100, 48000});
  oneByte.formatTag = sim::uac::fmt::kTagPcm;
  Ready(StandardDevice(ClassOneRender({sim::uac::Pcm10(2, 16, 2, {44100, 48000, 768000}), oneByte}),
                       UsbSpeed::Full));
  const struct {
    ULONG currentRate;
    Ranges offered;
  } cases[] = {
      {0, {{44100, 48000}}},
      {48000, {{48000, 48000}}},
      {768000, {{768000, 768000}}},
      {96000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.currentRate), c.offered) << c.currentRate;
}

// Duplicates are compared before the range narrows to the set rate.
TEST_F(DataRangeTest, ClassTwoDuplicatesAreComparedBeforeNarrowing) {
  const std::vector<AltSpec> twins = {sim::uac::Pcm(2, 24, 3), sim::uac::Pcm(2, 24, 4)};
  Ready(StandardDevice(ClassTwoRender({44100, 48000}, twins), UsbSpeed::High));
  EXPECT_EQ(Build(0), (Ranges{{44100, 48000}}));
  EXPECT_EQ(Build(48000), (Ranges{{48000, 48000}, {48000, 48000}}));
  Ready(StandardDevice(ClassTwoRender({48000}, twins), UsbSpeed::High));
  EXPECT_EQ(Build(48000), (Ranges{{48000, 48000}}));
}

// Windows 8.1 and later end the array with the attribute list, flagged on the last range; Windows 8 not.
TEST_F(DataRangeTest, AttributeListOnlyFromWindows81) {
  const struct {
    ULONG minor;
    ULONG count;
    ULONG lastFlags;
  } cases[] = {{2, 1, 0}, {3, 2, KSDATARANGE_ATTRIBUTES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    platform::km::ScopedOsVersion version(6, c.minor);
    Ready(StandardDevice(ClassOneRender({sim::uac::Pcm10(2, 16, 2, {48000})}), UsbSpeed::Full));
    Build(0);
    const StreamingInterface* si = Audio().GetInterface(0);
    ASSERT_EQ(si->dataRangeCount, c.count);
    EXPECT_EQ(si->dataRanges[0]->Flags, c.lastFlags);
  }
}

// A filter keeps its own ranges: rebuilding the interface's ranges for a new filter (a rate change
// reinstalls the subdevice while the port may still hold the old one) leaves the old filter's intact.
TEST_F(DataRangeTest, EachFilterOwnsItsRanges) {
  Ready(StandardDevice(ClassOneRender({sim::uac::Pcm10(2, 16, 2, {44100, 48000})}), UsbSpeed::Full));
  PCFILTER_DESCRIPTOR before{};
  ASSERT_EQ(Audio().BuildFilter(&before), STATUS_SUCCESS);
  Audio().currentRate = 48000;
  PCFILTER_DESCRIPTOR after{};
  ASSERT_EQ(Audio().BuildFilter(&after), STATUS_SUCCESS);
  ASSERT_EQ(before.PinCount, 2u);
  const KSPIN_DESCRIPTOR& streaming = PcFilterPin(before, 0)->KsPinDescriptor;
  ASSERT_EQ(streaming.Communication, KSPIN_COMMUNICATION_SINK);
  EXPECT_EQ(RatesOf(streaming.DataRanges, streaming.DataRangesCount), (Ranges{{44100, 48000}}));
  const KSPIN_DESCRIPTOR& now = PcFilterPin(after, 0)->KsPinDescriptor;
  EXPECT_EQ(RatesOf(now.DataRanges, now.DataRangesCount), (Ranges{{48000, 48000}}));
  Audio().FreeFilter(&before);
  Audio().FreeFilter(&after);
}

// An interface without ranges gives its pin none, and the filter still builds.
TEST_F(DataRangeTest, AnInterfaceWithoutRangesGivesAPinWithNone) {
  Ready(StandardDevice(ClassOneRender({sim::uac::Pcm10(2, 16, 2, {96000})}), UsbSpeed::Full));
  Audio().currentRate = 44100;
  PCFILTER_DESCRIPTOR filter{};
  ASSERT_EQ(Audio().BuildFilter(&filter), STATUS_SUCCESS);
  EXPECT_EQ(PcFilterPin(filter, 0)->KsPinDescriptor.DataRangesCount, 0u);
  EXPECT_EQ(PcFilterPin(filter, 0)->KsPinDescriptor.DataRanges, nullptr);
  Audio().FreeFilter(&filter);
}

}  // namespace
}  // namespace iso_test
