// Windows audio through the driver's wave filter, as the audio engine's client drives it: the data crosses
// the device's loopback intact with events, with one event per buffer and in timer mode; the rate
// property re-registers the filter while the old handle keeps answering; arbitration as pins see it.
#include <algorithm>
#include <cstring>

#include "include/device_control.h"
#include "platform/km/system_thread.h"
#include "platform/ks/mmreg.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace client_test {
namespace {

using sim::hosts::AudioFilter;
using sim::hosts::AudioPin;
using sim::hosts::FindAudioInterfaces;

std::vector<std::u16string> References(PDEVICE_OBJECT pdo) { return sim::hosts::AudioReferences(pdo); }

std::u16string WaveName(ULONG rate) {
  std::u16string name = sim::hosts::kWaveReferencePrefix;
  name += u"_";
  for (char c : std::to_string(rate)) name.push_back(static_cast<char16_t>(c));
  return name;
}

TEST_F(ClientTest, LoopbackCrossesIntactInEveryNotificationMode) {
  struct Case {
    const char* what;
    ULONG notifications;
    ULONG bufferMs;
  };
  const Case cases[] = {
      {"two events per buffer", 2, 100},
      {"one event per buffer", 1, 100},
      {"timer mode", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {c.notifications, c.bufferMs}));
    Stream(300);
    const sim::hosts::EngineStream* render = Engine().Stream(false);
    const sim::hosts::EngineStream* capture = Engine().Stream(true);
    EXPECT_EQ(render->Pin().Buffer().size, 4800u * 4);
    EXPECT_EQ(render->Pin().Notifications(), c.notifications);
    EXPECT_EQ(render->Render()->LatePasses(), 0u);
    EXPECT_EQ(capture->Capture()->OverrunPasses(), 0u);
    EXPECT_GE(Engine().Passes(), 300u / 50);
    // Every recorded frame after the leading silence is the one played, in order, without a gap.
    const auto check = CheckLoopback();
    EXPECT_TRUE(check.Intact()) << check.Text();
    EXPECT_EQ(check.gapCount, 0u) << check.Text();
    EXPECT_GT(check.inOrder, 48000u * 150 / 1000) << check.Text();
    EXPECT_EQ(WhileStepping([&] { return Engine().Close(); }), STATUS_SUCCESS);
    engine_.reset();
    Unplug();
    manual_.reset();
  }
}

// The engine's thread is the kernel's from its start: on a host too busy to run it yet, no moment may come
// when every thread the machine clock knows waits (its starter too) while it has not begun, or the clock
// runs on and its first pass comes far too late.
TEST_F(ClientTest, EngineThreadIsKnownToTheClockBeforeItFirstRuns) {
  namespace threads = platform::km::threads;
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  threads::HoldUnknownThreads(true);
  PKTHREAD starter = threads::Start([&] { Engine().StartThread(); });
  ASSERT_NE(starter, nullptr);
  bool idleWhileHeld = false;
  while (!platform::km::ThreadTerminated(starter) && !idleWhileHeld)
    idleWhileHeld = threads::UnknownThreadsHeld() != 0 && platform::km::clock::Quiescent();
  threads::HoldUnknownThreads(false);
  KeWaitForSingleObject(starter, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(starter);
  EXPECT_FALSE(idleWhileHeld) << "the machine looked idle while the engine's thread had not begun";
  EXPECT_EQ(threads::UnknownThreadsHeld(), 0u);
}

TEST_F(ClientTest, NegotiatedFormatFollowsTheDeviceRate) {
  ASSERT_EQ(StartStereo(96000), STATUS_SUCCESS);
  AudioEngine& engine = OpenEngine();
  ULONG pin = 0;
  ASSERT_EQ(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
  std::vector<std::uint8_t> format;
  sim::hosts::KsReply size;
  ASSERT_EQ(engine.Filter()->Intersect(pin, sim::hosts::ClientRange(8, 16, 32, 44100, 192000), &format, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size.bytes, 104u);
  const sim::hosts::WaveShape shape = sim::hosts::ShapeOf(format);
  EXPECT_EQ(shape.rate, 96000u);
  EXPECT_EQ(shape.channels, 2u);
}

TEST_F(ClientTest, IntersectionAsTheEngineAsks) {
  ASSERT_EQ(StartStereo(96000), STATUS_SUCCESS);
  AudioFilter& filter = *OpenEngine().Filter();
  ULONG pin = 0;
  ASSERT_EQ(filter.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
  auto bytes = [](const KSDATARANGE_AUDIO& range, size_t size = sizeof(KSDATARANGE_AUDIO)) {
    return sim::hosts::RangeBytes(range, size);
  };
  KSDATARANGE_AUDIO dsound = sim::hosts::ClientRange(2, 16, 32, 44100, 192000);
  dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> range;
    ULONG outputSize;
    NTSTATUS status;
    ULONG channels, rate, mask;
  };
  const Case cases[] = {
      {"size query", bytes(sim::hosts::ClientRange(2, 16, 32, 44100, 192000)), 0, STATUS_BUFFER_OVERFLOW, 0, 0, 0},
      {"44.1 to 192 kHz while the device runs at 96 kHz", bytes(sim::hosts::ClientRange(2, 16, 32, 44100, 192000)),
       104, STATUS_SUCCESS, 2, 96000, 3},
      {"8 channels on the stereo model", bytes(sim::hosts::ClientRange(8, 16, 32, 8000, 768000)), 104,
       STATUS_SUCCESS, 2, 96000, 3},
      {"MaximumChannels 1", bytes(sim::hosts::ClientRange(1, 16, 32, 8000, 768000)), 104, STATUS_NO_MATCH, 0, 0,
       0},
      {"DirectSound, refused before the size check", bytes(dsound), 0, STATUS_NOT_SUPPORTED, 0, 0, 0},
      {"a 64-byte range", bytes(sim::hosts::ClientRange(2, 16, 32, 8000, 768000), sizeof(KSDATARANGE)), 104,
       STATUS_NO_MATCH, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> result;
    const sim::hosts::KsReply reply = filter.IntersectRaw(pin, c.range, &result, c.outputSize);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == STATUS_BUFFER_OVERFLOW) {
      EXPECT_EQ(reply.bytes, 104u);
    }
    if (!NT_SUCCESS(c.status)) continue;
    ASSERT_EQ(result.size(), 104u);
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, result.data() + sizeof(KSDATAFORMAT), sizeof wave);
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(wave.Format.nChannels, c.channels);
    EXPECT_EQ(wave.Format.nSamplesPerSec, c.rate);
    EXPECT_EQ(wave.dwChannelMask, c.mask);
  }
}

TEST_F(ClientTest, RateSetWhileIdleReRegistersAndTheOldHandleStillAnswers) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  EXPECT_EQ(References(pdo_), std::vector<std::u16string>{WaveName(48000)});
  AudioEngine& old = OpenEngine();
  const ULONG rate = 96000;
  const auto instance = std::span(reinterpret_cast<const std::uint8_t*>(&rate), sizeof rate);
  ULONG unused = 0;
  EXPECT_EQ(WhileStepping([&] {
              return old.Filter()
                  ->Property(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_SET,
                             instance, &unused, sizeof unused)
                  .status;
            }),
            STATUS_SUCCESS);
  EXPECT_EQ(References(pdo_), std::vector<std::u16string>{WaveName(96000)});
  // The old filter handle still answers, with the adapter's new rate, until it is closed.
  DeviceControlRateInfo info{};
  const sim::hosts::KsReply reply =
      old.Filter()->Get(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, &info);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(info.currentRate, 96000u);
  ULONG pins = 0;
  EXPECT_EQ(old.Filter()->PinCount(&pins), STATUS_SUCCESS);
  EXPECT_EQ(pins, 4u);
  old.Close();
  // A new engine finds the renamed filter, and its streams run at the new rate.
  OpenEngine();
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  EXPECT_EQ(Engine().FilterReference(), WaveName(96000));
  EXPECT_EQ(sim::hosts::ShapeOf(Engine().Stream(false)->Format()).rate, 96000u);
  Stream(200);
  const auto check = CheckLoopback();
  EXPECT_TRUE(check.Intact()) << check.Text();
}

TEST_F(ClientTest, RateSetWhileAPinRunsFailsAndReRegistersNothing) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
  Stream(50);
  const ULONG rate = 96000;
  ULONG unused = 0;
  EXPECT_EQ(Engine()
                .Filter()
                ->Property(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, KSPROPERTY_TYPE_SET,
                           std::span(reinterpret_cast<const std::uint8_t*>(&rate), sizeof rate), &unused,
                           sizeof unused)
                .status,
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(References(pdo_), std::vector<std::u16string>{WaveName(48000)});
  DeviceControlRateInfo info{};
  EXPECT_EQ(Engine().Filter()->Get(KSPROPSETID_DeviceControl, KSPROPERTY_DEVICECONTROL_RATE, &info).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.currentRate, 48000u);
}

TEST_F(ClientTest, ArbitrationAsPinsSeeIt) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
  AudioFilter& filter = *Engine().Filter();
  const ULONG renderPin = Engine().Stream(false)->PinId();
  const std::vector<std::uint8_t> format = Engine().Stream(false)->Format();
  // A second render pin while the first exists.
  std::unique_ptr<AudioPin> second;
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second, nullptr);
  // Closing the first frees the direction.
  EXPECT_EQ(WhileStepping([&] { return Engine().CloseStream(false); }), STATUS_SUCCESS);
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_SUCCESS);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Close(), STATUS_SUCCESS);
  // An ASIO client's reservation of render refuses the pin with the busy status.
  ASSERT_EQ(Adapter().AcquireStreams(0, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), static_cast<NTSTATUS>(0x80000011));
  Adapter().ReleaseStreams(0, 1);
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_SUCCESS);
  ASSERT_NE(second, nullptr);
  // While an ASIO stream runs: ACQUIRE to PAUSE fails busy and stays ACQUIRE.
  EXPECT_EQ(second->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  Adapter().asioStreaming = 1;
  EXPECT_EQ(second->SetState(KSSTATE_PAUSE), static_cast<NTSTATUS>(0x80000011));
  EXPECT_EQ(second->State(), KSSTATE_ACQUIRE);
  Adapter().asioStreaming = 0;
  // PAUSE to RUN fails busy too. The stream records RUN all the same and is brought back to the PAUSE
  // the pin keeps, so the pin still steps down to STOP and gives the engine back.
  ASSERT_EQ(WhileStepping([&] { return second->SetState(KSSTATE_PAUSE); }), STATUS_SUCCESS);
  Adapter().asioStreaming = 1;
  EXPECT_EQ(second->SetState(KSSTATE_RUN), static_cast<NTSTATUS>(0x80000011));
  EXPECT_EQ(second->State(), KSSTATE_PAUSE);
  Adapter().asioStreaming = 0;
  EXPECT_EQ(WhileStepping([&] { return second->SetState(KSSTATE_STOP); }), STATUS_SUCCESS);
  EXPECT_EQ(second->State(), KSSTATE_STOP);
  EXPECT_EQ(Adapter().renderStreams, 0);
  EXPECT_EQ(second->Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace client_test
