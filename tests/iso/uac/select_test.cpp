// Format selection of the isochronous CUSBAudioCL: the packet geometry it fixes, the clock request on
// every selection, the rate-pattern refusal, the nominal feedback of a slow render endpoint, and the
// transfer builders' refusals before anything is taken from a pool.
#include <algorithm>

#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/rate_pattern.h"
#include "platform/ks/mmreg.h"
#include "tests/iso/uac/iso_uac_fixture.h"

using namespace drivers::iso;

namespace iso_test {
namespace {

constexpr UCHAR kRender = 0;
constexpr UCHAR kFeedbackEndpoint = 0x82;

AltSpec IsoAlt(AltSpec alt, std::uint16_t maxPacketSize = 0, std::optional<std::uint8_t> feedback = {}) {
  alt.isochronous = true;
  alt.maxPacketSize = maxPacketSize;
  alt.feedbackEndpoint = feedback;
  return alt;
}

UacFunctionBuilder ClassOne(AltSpec alt) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.Streaming(1, 1, 0x01).Alt(alt);
  return f;
}

UacFunctionBuilder ClassTwo(std::vector<AltSpec> alts, std::initializer_list<std::uint32_t> rates = {44100, 48000, 96000}) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates(rates));
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10).OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01);
  for (const AltSpec& alt : alts) f.Alt(alt);
  return f;
}

class SelectTest : public IsoUacTest {
 protected:
  NTSTATUS Select(ULONG channels, ULONG bits, ULONG rate, ULONG milliseconds = 8, ULONG* largest = nullptr) {
    ULONG outChannels = 0, container = 0, bytes = 0;
    const NTSTATUS status = Audio().SelectStreamingFormat(kRender, WAVE_FORMAT_PCM, channels, bits, rate,
                                                          milliseconds, &outChannels, &container, &bytes);
    if (largest != nullptr) *largest = bytes;
    return status;
  }
  ULONG ClockSets() {
    const auto wire = Wire();
    return static_cast<ULONG>(std::count_if(wire.begin(), wire.end(), [](const SetupPacket& s) {
      return s.bmRequestType == 0x21 && s.bRequest == 0x01 && (s.wValue >> 8) == 0x01;
    }));
  }
};

struct GeometryCase {
  const char* name;
  bool classTwo;
  ULONG channels, bits, rate;
  ULONG frameBytes, nominal, minimum, maximum;
  bool whole;
  ULONG largestFor8ms;
};

TEST_F(SelectTest, SelectionFixesThePacketGeometry) {
  const GeometryCase cases[] = {
      {"fs 44100 24-in-3", false, 2, 24, 44100, 6, 264, 264, 270, false, 8 * 300},
      {"fs 48000 24-in-3", false, 2, 24, 48000, 6, 288, 282, 294, true, 8 * 300},
      {"hs 96000 32-bit", true, 2, 32, 96000, 8, 96, 88, 104, true, 8 * 800},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.classTwo)
      Ready(StandardDevice(ClassTwo({IsoAlt(sim::uac::Pcm(2, 32, 4), 0x0064)}), UsbSpeed::High));
    else
      Ready(StandardDevice(ClassOne(IsoAlt(sim::uac::Pcm10(2, 24, 3, {44100, 48000}), 300)), UsbSpeed::Full));
    ULONG largest = 0;
    ASSERT_EQ(Select(c.channels, c.bits, c.rate, 8, &largest), STATUS_SUCCESS);
    const StreamingInterface* si = Audio().GetInterface(kRender);
    EXPECT_EQ(si->frameBytes, c.frameBytes);
    EXPECT_EQ(si->nominalPacketBytes, c.nominal);
    EXPECT_EQ(si->minPacketBytes, c.minimum);
    EXPECT_EQ(si->maxPacketBytes, c.maximum);
    EXPECT_EQ(si->wholeFramesPerPacket, c.whole);
    EXPECT_EQ(largest, c.largestFor8ms);
    ASSERT_NE(Audio().ratePattern, nullptr);
    EXPECT_EQ(Audio().ratePattern->rate, c.rate);
    // All zeros: alternate setting 0 and no geometry.
    ASSERT_EQ(Select(0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(si->currentAlt, 0u);
    EXPECT_EQ(si->frameBytes, 0u);
    EXPECT_EQ(si->nominalPacketBytes, 0u);
  }
}

TEST_F(SelectTest, ClassTwoSetsTheClockOnEverySelection) {
  Ready(StandardDevice(ClassTwo({IsoAlt(sim::uac::Pcm(2, 32, 4), 0x0064)}), UsbSpeed::High));
  ASSERT_EQ(Select(2, 32, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Select(2, 32, 48000), STATUS_SUCCESS);
  EXPECT_EQ(ClockSets(), 2u);
}

TEST_F(SelectTest, RenderRateOutsideThePatternTableIsRefusedBeforeTheDevice) {
  Ready(StandardDevice(ClassTwo({IsoAlt(sim::uac::Pcm(2, 32, 4), 0x0064)}), UsbSpeed::High));
  EXPECT_EQ(Select(2, 32, 2822400), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(Wire().empty());
}

// Unlike the bulk driver, two channels are no exact match for a wider class 2.0 setting.
TEST_F(SelectTest, TwoChannelsDoNotMatchAnEightChannelSettingExactly) {
  Ready(StandardDevice(ClassTwo({IsoAlt(sim::uac::Pcm(2, 16, 2)), IsoAlt(sim::uac::Pcm(8, 24, 4))}), UsbSpeed::High));
  ULONG channels = 0, container = 0;
  ASSERT_EQ(Audio().MatchFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 48000, &channels, &container), STATUS_SUCCESS);
  EXPECT_EQ(channels, 8u);  // the fallback, with its own channel count
  EXPECT_EQ(container, 32u);
}

// A high-speed render endpoint serviced every 8 microframes (bInterval 4) with explicit feedback: the
// feedback walk steps per microframe, so the nominal value is per microframe too.
TEST_F(SelectTest, SlowRenderEndpointKeepsTheNominalFeedbackPerMicroframe) {
  Ready(WithEndpointInterval(ClassTwo({IsoAlt(sim::uac::Pcm(2, 32, 4), 0x0200, kFeedbackEndpoint)}), UsbSpeed::High,
                             0x01, 4));
  ASSERT_EQ(Select(2, 32, 48000), STATUS_SUCCESS);
  EXPECT_EQ(Audio().renderPacketInterval, 8u);
  EXPECT_EQ(Audio().GetNominalFeedback(kRender), 6u << 16);
  const StreamingInterface* si = Audio().GetInterface(kRender);
  ASSERT_NE(LoadPipe(si->feedbackPipe), nullptr);
  EXPECT_EQ(si->feedbackLatest, 6u << 16);
  // 8 ms at 6.0 samples a microframe: 384 frames.
  EXPECT_EQ(Audio().GetRenderTransferBytes(8, si->feedbackLatest), 384u * 8);
}

// Requests the 64-packet pool entry cannot hold, and walks that could not end, are refused before any
// pool entry is taken (the fixture checks that no block is left behind).
TEST_F(SelectTest, TransferBuildersRefuseBeforeTakingAnything) {
  Ready(StandardDevice(ClassTwo({IsoAlt(sim::uac::Pcm(2, 32, 4), 0x0064, kFeedbackEndpoint)}), UsbSpeed::High));
  std::vector<UCHAR> buffer(64 * 1024);
  auto never = [](NTSTATUS, ULONG, ULONG, PVOID, ULONG) { ADD_FAILURE() << "no transfer was to be sent"; };
  // Not selected: no pipe.
  EXPECT_EQ(Audio().BuildRenderTransfer(buffer.data(), nullptr, 768, 1, never, nullptr), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(Select(2, 32, 48000), STATUS_SUCCESS);
  // Explicit feedback, but no value has come in yet.
  StreamingInterface* si = Audio().GetInterface(kRender);
  EXPECT_EQ(Audio().BuildRenderTransfer(buffer.data(), nullptr, 768, 1, never, nullptr), STATUS_INVALID_PARAMETER);
  si->feedbackInUse = si->feedbackLatest;
  // 65 microframes of 6 frames.
  EXPECT_EQ(Audio().BuildRenderTransfer(buffer.data(), nullptr, 65 * 6 * 8, 9, never, nullptr),
            STATUS_INVALID_PARAMETER);
  const ULONG feedbackPacket = LoadPipe(si->feedbackPipe)->MaximumPacketSize;
  EXPECT_EQ(Audio().RecvFeedback(buffer.data(), 65 * feedbackPacket, never, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace iso_test
