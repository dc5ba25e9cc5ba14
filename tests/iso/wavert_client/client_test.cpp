// Windows audio through the isochronous driver's own wave filter, as the audio engine's client drives it:
// the data crosses the device's loopback intact with two events, one event and in timer mode; PAUSE
// freezes the position while the engine goes on; one stream per direction, a direction the private side
// holds, and a stream still going away refuse a new one; a rate change with an old filter handle open
// leaves that handle answering from its own filter.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "drivers/iso/wavert_miniport.h"
#include "platform/km/dispatcher.h"
#include "platform/ks/mmreg.h"
#include "platform/trace/trace_sink.h"
#include "tests/iso/wavert_client/iso_client_fixture.h"

using namespace drivers::iso;

namespace iso_client_test {
namespace {

using sim::hosts::AudioFilter;
using sim::hosts::AudioPin;
using sim::hosts::FindAudioInterfaces;
using sim::hosts::RangeBytes;

constexpr NTSTATUS kDeviceBusy = static_cast<NTSTATUS>(0x80000011);
constexpr GUID kIsoComponentProduct = {
    0xC90AC911, 0x8844, 0x4784, {0xAE, 0x15, 0xC7, 0xFF, 0x60, 0xB6, 0x3B, 0x51}};

std::vector<std::u16string> References(PDEVICE_OBJECT pdo) { return sim::hosts::AudioReferences(pdo); }

TEST_F(IsoClientTest, LoopbackCrossesIntactInEveryNotificationMode) {
  struct Case {
    const char* what;
    ULONG notifications;
  };
  for (const Case& c : {Case{"two events per buffer", 2}, Case{"one event per buffer", 1}, Case{"timer mode", 0}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {c.notifications, 100}));
    Stream(400);
    const sim::hosts::EngineStream* render = Engine().Stream(false);
    const sim::hosts::EngineStream* capture = Engine().Stream(true);
    EXPECT_EQ(render->Pin().Notifications(), c.notifications);
    EXPECT_EQ(render->Render()->LatePasses(), 0u);
    EXPECT_EQ(capture->Capture()->OverrunPasses(), 0u);
    // The positions moved with the engine: about the time streamed, at the stream's rate.
    const ULONG rate = sim::hosts::ShapeOf(render->Format()).rate;
    EXPECT_GT(render->Frames(), rate / 5);
    EXPECT_GT(capture->Frames(), rate / 5);
    // Every recorded frame after the leading silence is the one played, in order, without a gap.
    const auto check = CheckLoopback();
    EXPECT_TRUE(check.Intact()) << check.Text();
    EXPECT_EQ(check.gapCount, 0u) << check.Text();
    EXPECT_GT(check.inOrder, rate / 10) << check.Text();
    Finish();
  }
}

TEST_F(IsoClientTest, PauseFreezesThePositionWhileTheEngineGoesOn) {
  ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  Stream(100);
  AudioPin& pin = Engine().Stream(true)->Pin();
  ASSERT_EQ(WhileStepping([&] { return pin.SetState(KSSTATE_PAUSE); }), STATUS_SUCCESS);
  KSAUDIO_POSITION frozen{};
  ASSERT_EQ(pin.GetPosition(&frozen), STATUS_SUCCESS);
  const LONG64 delivered = Adapter()->engine.Counters().captureTransfers;
  Stream(50);
  EXPECT_GT(Adapter()->engine.Counters().captureTransfers, delivered);  // the device still streams
  KSAUDIO_POSITION later{};
  ASSERT_EQ(pin.GetPosition(&later), STATUS_SUCCESS);
  EXPECT_EQ(later.PlayOffset, frozen.PlayOffset);
  ASSERT_EQ(WhileStepping([&] { return pin.SetState(KSSTATE_RUN); }), STATUS_SUCCESS);
  Stream(50);
  ASSERT_EQ(pin.GetPosition(&later), STATUS_SUCCESS);
  EXPECT_NE(later.PlayOffset, frozen.PlayOffset);
}

// The device's capture stalls for two and a half laps of the engine's buffer, and the engine, starved as on
// a loaded machine, makes no pass meanwhile: the capture position stood still, so when the engine comes
// back the buffer still holds the lap from before the stall. The driver records the frames the stall lost
// as silence, so its position keeps the device's time: the engine hears a gap, never that lap as new.
TEST_F(IsoClientTest, CaptureStalledForLapsIsHeardAsAGapNeverAsTheOldLap) {
  // Tagged capture: what is heard is the capture side alone, apart from the render side's own restart
  // after the capture reset.
  const auto device = StartTaggedCapture();
  ASSERT_FALSE(HasFailure());
  for (const ULONG notifications : {2u, 0u}) {
    SCOPED_TRACE(notifications == 0 ? "timer mode" : "two events per buffer");
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {notifications, 100}));
    Stream(300);
    const ULONG rate = sim::hosts::ShapeOf(Engine().Stream(true)->Format()).rate;
    const auto before = CheckLoopback();
    ASSERT_TRUE(before.Intact()) << before.Text();
    const LONG64 resets = Adapter()->engine.Counters().captureResets;
    device->LateCompletions(iso_adapter_test::kCaptureEndpoint, 250 * platform::km::clock::kTicksPerMillisecond,
                            Adapter()->engine.Tuning().captureTransfers);
    Starve(300);
    Stream(600);
    EXPECT_GT(Adapter()->engine.Counters().captureResets, resets) << "the stall reset the capture side";
    const auto after = CheckLoopback();
    // The silence is the very frames the device made meanwhile, so the data after it is exactly in time.
    EXPECT_TRUE(after.Intact()) << after.Text();
    EXPECT_GT(after.gapCount, before.gapCount) << after.Text();
    EXPECT_GT(after.inOrder, before.inOrder + rate / 10) << "capture came back: " << after.Text();
    ASSERT_EQ(WhileStepping([&] { return engine_->Close(); }), STATUS_SUCCESS);
    engine_.reset();
  }
}

// The engine's pass reads the clock once, then each stream's position in turn; on a loaded machine the
// capture position may be read long after the render pass began. The engine, starved for laps of its
// buffer while the device runs on, comes back with such a delay: the laps the clock tells must be those that
// went by up to the position read, or the reader takes a lap too few and what it reads next is a lap newer
// than its time line. The capture is heard with a gap, then exactly in time.
TEST_F(IsoClientTest, ACapturePositionReadLateInThePassPairsWithTheTimeItWasRead) {
  StartTaggedCapture();
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* what;
    ULONG starvedMs;  // no pass while the device runs on
    ULONG delayMs;    // between the pass's start and its capture position read
  } cases[] = {
      {"no delay", 230, 0},
      {"two laps gone, read 30 ms into the pass", 230, 30},
      {"four laps gone, read 60 ms into the pass", 420, 60},
      {"a lap gone, read 30 ms into the pass", 40, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {2, 100}));
    Stream(300);
    const auto before = CheckLoopback();
    ASSERT_TRUE(before.Intact()) << before.Text();
    Starve(c.starvedMs);
    const std::int64_t began = platform::km::clock::Now();
    ASSERT_EQ(Engine().Stream(false)->Pass(began), STATUS_SUCCESS);
    Starve(c.delayMs);
    ASSERT_EQ(Engine().Stream(true)->Pass(began), STATUS_SUCCESS);
    Stream(300);
    const auto after = CheckLoopback();
    EXPECT_TRUE(after.Intact()) << after.Text();
    EXPECT_GT(after.inOrder, before.inOrder) << after.Text();
    ASSERT_EQ(WhileStepping([&] { return engine_->Close(); }), STATUS_SUCCESS);
    engine_.reset();
  }
}

// The device's capture stalls; its render side follows the capture clock, so render restarts too and sends
// nothing for over a hundred milliseconds. The Windows render position moves on with the device's time
// meanwhile, silencing what the client had written there, so what the client writes goes on playing at its
// time: the loopback capture hears a gap, and after it the data exactly in time, never late by the stall,
// nor by what render sent short while it had no capture data to follow (the device's buffer drained
// meanwhile and fills again at the restart), nor a lap off when the time lost is longer than the client's
// buffer: the position never leaps further than the engine could tell.
TEST_F(IsoClientTest, RenderRestartedByACaptureStallPlaysOnAtItsTime) {
  auto device = std::make_shared<sim::streaming::IsoStreamDevice>(MakeModel({}));
  ASSERT_EQ(Start(device), STATUS_SUCCESS);
  manual_ = std::make_unique<platform::km::clock::ScopedManual>();
  ASSERT_EQ(Adapter()->engine.Timing(), RenderTiming::CaptureClocked);
  const struct {
    const char* what;
    ULONG notifications;
    ULONG bufferMs;
    ULONG stallMs;
  } cases[] = {
      {"two events per buffer", 2, 500, 40},       {"timer mode", 0, 500, 40},
      {"a shorter stall", 2, 500, 15},             {"a stall that drains the device", 2, 500, 150},
      {"a short buffer", 2, 100, 40},              {"a stall longer than the buffer", 2, 100, 150},
      {"laps of the buffer, timer mode", 0, 60, 250}, {"one event per buffer", 1, 100, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ": " << c.bufferMs << " ms buffer, " << c.stallMs << " ms stall");
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, {c.notifications, c.bufferMs}));
    Stream(300);
    const ULONG rate = sim::hosts::ShapeOf(Engine().Stream(false)->Format()).rate;
    const auto before = CheckLoopback();
    ASSERT_TRUE(before.Intact()) << before.Text();
    const IsoEngineCounters& counters = Adapter()->engine.Counters();
    const LONG64 renderResets = counters.renderResets;
    device->LateCompletions(iso_adapter_test::kCaptureEndpoint, c.stallMs * platform::km::clock::kTicksPerMillisecond,
                            Adapter()->engine.Tuning().captureTransfers);
    // Capture and render each lose about the stall; what follows is heard a client buffer later.
    Stream(700 + 2 * c.stallMs);
    EXPECT_GT(counters.renderResets, renderResets) << "the capture stall restarted render";
    const auto after = CheckLoopback();
    const bool shifted = after.fault == sim::streaming::TagFault::kShift;
    std::printf("%s: %s\n", c.what,
                after.Intact() ? "in time"
                : shifted      ? (std::to_string(after.shift) + " frames late (negative: early)").c_str()
                               : after.Text().c_str());
    EXPECT_TRUE(after.Intact()) << after.Text();
    EXPECT_GT(after.gapCount, before.gapCount) << after.Text();
    EXPECT_GT(after.inOrder, before.inOrder + rate / 5) << "render came back: " << after.Text();
    EXPECT_EQ(Engine().Stream(false)->Render()->LatePasses(), 0u) << "the position leapt past what the engine wrote";
    ASSERT_EQ(WhileStepping([&] { return engine_->Close(); }), STATUS_SUCCESS);
    engine_.reset();
  }
}

// The bytes of the trace's hex dump lines ("0x%02x," each), in order; other lines are passed over.
std::vector<UCHAR> DumpedBytes() {
  std::vector<UCHAR> bytes;
  for (const auto& record : platform::trace::Records()) {
    const std::string& text = record.text;
    const size_t at = text.find("0x");
    if (at == std::string::npos || (text.size() - at) % 5 != 0) continue;
    std::vector<UCHAR> line;
    for (size_t i = at; i < text.size(); i += 5) {
      unsigned value = 0;
      if (text.compare(i, 2, "0x") != 0 || text[i + 4] != ',' || std::sscanf(text.c_str() + i + 2, "%2x", &value) != 1)
        break;
      line.push_back(static_cast<UCHAR>(value));
    }
    if (line.size() * 5 == text.size() - at) bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

// "gDumpCapture" 2 writes every piece of capture the engine converted for Windows to the trace, -2 every
// render transfer as it goes out (here idle: Windows plays nothing), anything else nothing. The device
// captures tagged frames, so a capture dump is the data Windows recorded, from its first byte.
TEST_F(IsoClientTest, DumpValueWritesConvertedCaptureOrRenderTransfersToTheTrace) {
  const struct {
    const char* what;
    ULONG value;
    bool capture, render;
  } cases[] = {{"capture", 2, true, false}, {"render", 0xFFFFFFFE, false, true}, {"neither", 1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetDeviceDword(u"gDumpCapture", c.value);
    sim::streaming::StreamOptions stream;
    stream.capture = sim::streaming::CaptureSource::kTagged;
    ASSERT_EQ(Start(iso_adapter_test::Streamed(MakeModel({}), stream)), STATUS_SUCCESS);
    manual_ = std::make_unique<platform::km::clock::ScopedManual>();
    platform::trace::Clear();
    ASSERT_NO_FATAL_FAILURE(OpenAndRun(false, true));
    Stream(40);
    const std::vector<UCHAR> dumped = DumpedBytes();
    const std::vector<std::uint8_t>& recorded = Engine().Stream(true)->Capture()->Recorded();
    ASSERT_FALSE(recorded.empty());
    if (c.capture) {
      ASSERT_GE(dumped.size(), recorded.size());
      EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), dumped.begin())) << "the dump is what Windows got";
    } else if (c.render) {
      EXPECT_GT(dumped.size(), 0u);
      EXPECT_TRUE(std::all_of(dumped.begin(), dumped.end(), [](UCHAR b) { return b == 0; })) << "idle render only";
    } else {
      EXPECT_TRUE(dumped.empty());
    }
    Finish();
  }
}

TEST_F(IsoClientTest, IntersectionAsTheEngineAsks) {
  ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
  AudioFilter& filter = *OpenEngine().Filter();
  ULONG pin = 0;
  ASSERT_EQ(filter.FindStreamingPin(KSPIN_DATAFLOW_IN, &pin), STATUS_SUCCESS);
  KSDATARANGE_AUDIO dsound = sim::hosts::ClientRange(2, 16, 32, 8000, 768000);
  dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  KSDATARANGE_AUDIO otherSpecifier = sim::hosts::ClientRange(2, 16, 32, 8000, 768000);
  otherSpecifier.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  KSDATARANGE_AUDIO wildcard = sim::hosts::ClientRange(8, 8, 32, 8000, 768000);
  wildcard.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WILDCARD;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> range;
    ULONG outputSize;
    NTSTATUS status;
    ULONG channels, rate;
  };
  const Case cases[] = {
      {"size query", RangeBytes(sim::hosts::ClientRange(2, 16, 32, 8000, 768000)), 0, STATUS_BUFFER_OVERFLOW, 0, 0},
      {"any rate: the device's", RangeBytes(sim::hosts::ClientRange(2, 8, 32, 8000, 768000)), 104,
       STATUS_SUCCESS, 2, 44100},
      {"8 channels on the stereo model", RangeBytes(wildcard), 104, STATUS_SUCCESS, 2, 44100},
      {"MaximumChannels 1", RangeBytes(sim::hosts::ClientRange(1, 16, 32, 8000, 768000)), 104, STATUS_NO_MATCH, 0,
       0},
      {"DirectSound, refused before the size check", RangeBytes(dsound), 0, STATUS_NOT_SUPPORTED, 0, 0},
      {"a 64-byte range is not read past its end",
       RangeBytes(sim::hosts::ClientRange(2, 16, 32, 8000, 768000), sizeof(KSDATARANGE)), 104, STATUS_NO_MATCH, 0,
       0},
      {"a range one field short", RangeBytes(sim::hosts::ClientRange(2, 16, 32, 8000, 768000), 80), 104,
       STATUS_NO_MATCH, 0, 0},
      {"a specifier without wave fields", RangeBytes(otherSpecifier), 104, STATUS_NO_MATCH, 0, 0},
      {"too small an output", RangeBytes(sim::hosts::ClientRange(2, 16, 32, 8000, 768000)), 64,
       STATUS_BUFFER_TOO_SMALL, 0, 0},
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
    EXPECT_EQ(wave.dwChannelMask, 3u);
  }
}

TEST_F(IsoClientTest, ArbitrationAsPinsSeeIt) {
  ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
  AudioFilter& filter = *Engine().Filter();
  const ULONG renderPin = Engine().Stream(false)->PinId();
  const std::vector<std::uint8_t> format = Engine().Stream(false)->Format();
  // A second render pin while the first exists.
  std::unique_ptr<AudioPin> second;
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(WhileStepping([&] { return Engine().CloseStream(false); }), STATUS_SUCCESS);
  // The private side holds render: the pin is refused busy until it lets go.
  ASSERT_EQ(Adapter()->AcquireStreams(0, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), kDeviceBusy);
  Adapter()->ReleaseStreams(0, 1);
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_SUCCESS);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Close(), STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->renderHolders, 0u);
}

TEST_F(IsoClientTest, AStreamGoingAwayRefusesANewOneUntilItIsGone) {
  ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
  AudioFilter& filter = *OpenEngine().Filter();
  ULONG renderPin = 0;
  ASSERT_EQ(filter.FindStreamingPin(KSPIN_DATAFLOW_IN, &renderPin), STATUS_SUCCESS);
  std::vector<std::uint8_t> format;
  ASSERT_EQ(Engine().NegotiateFormat(renderPin, &format), STATUS_SUCCESS);
  std::unique_ptr<AudioPin> first;
  ASSERT_EQ(filter.CreatePin(renderPin, format, &first), STATUS_SUCCESS);

  // The engine is inside a slot call on the stream: its destructor waits for the call to end.
  CUSBWaveRTMiniport* miniport = Miniport();
  ASSERT_NE(miniport, nullptr);
  ASSERT_NE(miniport->GetStreamRef(0), nullptr);
  std::atomic<PKTHREAD> closer{nullptr};
  std::atomic<bool> closed{false};
  std::thread port([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);
    closer = self;
    first->Close();
    closed = true;
  });
  // The closer may wait briefly on the way down (state steps); what matters is that it waits in the
  // destructor for the slot call to end, which is when the direction's door no longer lets anyone in.
  const auto doorClosed = [&] {
    if (miniport->GetStreamRef(0) == nullptr) return true;
    miniport->DropStreamRef(0);
    return false;
  };
  while (!closed.load() &&
         (closer.load() == nullptr || !platform::km::ThreadWaiting(closer.load()) || !doorClosed()))
    std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  // Port class holds the filter while a pin closes, so the miniport is asked as port class would ask it
  // next: the direction is still reserved by the stream going away.
  PMINIPORTWAVERTSTREAM refused = nullptr;
  EXPECT_EQ(miniport->NewStream(&refused, nullptr, renderPin, FALSE, reinterpret_cast<PKSDATAFORMAT>(format.data())),
            kDeviceBusy);
  EXPECT_EQ(refused, nullptr);
  miniport->DropStreamRef(0);
  port.join();
  ObDereferenceObject(closer.load());
  EXPECT_TRUE(closed.load());
  std::unique_ptr<AudioPin> second;
  EXPECT_EQ(filter.CreatePin(renderPin, format, &second), STATUS_SUCCESS);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Close(), STATUS_SUCCESS);
}

TEST_F(IsoClientTest, RateChangeLeavesAnOldFilterHandleAnsweringFromItsOwnFilter) {
  ASSERT_EQ(StartLoopback(), STATUS_SUCCESS);
  EXPECT_EQ(References(pdo_), std::vector<std::u16string>{iso_adapter_test::WaveName(44100)});
  AudioEngine& old = OpenEngine();
  auto oldEngine = std::move(engine_);
  // Two changes: the filter in between comes and goes while the old handle stays open.
  for (ULONG rate : {48000u, 96000u}) {
    ASSERT_EQ(WhileStepping([&] { return Adapter()->SetSampleRate(rate); }), STATUS_SUCCESS);
    EXPECT_EQ(References(pdo_), std::vector<std::u16string>{iso_adapter_test::WaveName(rate)});
  }
  // The old handle's property and intersection requests are answered from the filter it opened.
  ULONG pins = 0;
  EXPECT_EQ(old.Filter()->PinCount(&pins), STATUS_SUCCESS);
  EXPECT_EQ(pins, 4u);
  KSCOMPONENTID id{};
  EXPECT_EQ(old.Filter()->Get(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, &id).status, STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(id.Product, kIsoComponentProduct));
  ULONG renderPin = 0;
  ASSERT_EQ(old.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &renderPin), STATUS_SUCCESS);
  std::vector<std::uint8_t> result;
  const auto range = RangeBytes(sim::hosts::ClientRange(2, 8, 32, 8000, 768000));
  EXPECT_EQ(old.Filter()->IntersectRaw(renderPin, range, &result, 0).status, STATUS_BUFFER_OVERFLOW);
  // Its ranges name the rate it was made for, which the device no longer runs at.
  EXPECT_EQ(old.Filter()->IntersectRaw(renderPin, range, &result, 104).status, STATUS_NO_MATCH);
  oldEngine->Close();
  oldEngine.reset();

  // A new engine finds the renamed filter and streams at the new rate.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  EXPECT_EQ(Engine().FilterReference(), iso_adapter_test::WaveName(96000));
  EXPECT_EQ(sim::hosts::ShapeOf(Engine().Stream(false)->Format()).rate, 96000u);
  Stream(200);
  const auto check = CheckLoopback();
  EXPECT_TRUE(check.Intact()) << check.Text();
}

}  // namespace
}  // namespace iso_client_test
