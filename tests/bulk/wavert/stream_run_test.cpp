// Streams whose states drive the adapter's engine against the streaming device model on the manual clock:
// what a render stream hands the engine, what the device plays, and the states a busy device leaves.
#include <algorithm>
#include <cstring>

#include "tests/bulk/wavert/wavert_fixture.h"

namespace wavert_test {
namespace {

constexpr StreamFormat kStereo32{2, 32, 48000};  // 8-byte frames
constexpr ULONG kBufferFrames = 9600;

// Frame f, channel c: a sample no idle frame holds.
std::vector<UCHAR> Ramp(ULONG frames, ULONG channels) {
  std::vector<UCHAR> bytes(frames * channels * 4);
  for (ULONG f = 0; f < frames; ++f)
    for (ULONG c = 0; c < channels; ++c) {
      const ULONG sample = (c + 1) << 24 | (f + 1);
      std::memcpy(&bytes[(f * channels + c) * 4], &sample, 4);
    }
  return bytes;
}

class StreamRunTest : public WaveRtTest {
 protected:
  CUSBWaveRTStream* OpenRender() {
    EXPECT_EQ(StartDriver(models::MakeUac2StereoDevice(), kStereo32.rate), STATUS_SUCCESS);
    CUSBWaveRTStream* stream =
        NewStream(kRender, WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, kStereo32));
    EXPECT_NE(stream, nullptr);
    return stream;
  }
  NTSTATUS StepWhileClockRuns(CUSBWaveRTStream* stream, KSSTATE target) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunWhileStepping([&] { status = StepTo(stream, target); });
    return status;
  }
  void Close(CUSBWaveRTStream*& stream) {
    RunWhileStepping([&] { CloseStream(stream); });
  }
};

TEST_F(StreamRunTest, TheDevicePlaysTheCyclicBufferFromTheStartOfRun) {
  CUSBWaveRTStream* stream = OpenRender();
  ASSERT_NE(stream, nullptr);
  Device().RecordPlayed(models::kRenderEndpoint, 48000);
  ASSERT_EQ(AllocateBuffer(stream, kBufferFrames * kStereo32.BlockAlign(), 2), STATUS_SUCCESS);
  const std::vector<UCHAR> ramp = Ramp(kBufferFrames, kStereo32.channels);
  ASSERT_EQ(stream->bufferSize, ramp.size());
  std::memcpy(stream->buffer, ramp.data(), ramp.size());
  {
    platform::km::clock::ScopedManual manual;
    ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < 40; ++i) Step(5'000);
    // Before RUN nothing of the buffer was handed over, and the device played only idle frames.
    EXPECT_EQ(stream->queuedOffset, 0u);
    const sim::streaming::PlayedFrames idle = Device().TakePlayed(models::kRenderEndpoint);
    EXPECT_GT(idle.Frames(), 0u);
    EXPECT_EQ(std::count(idle.bytes.begin(), idle.bytes.end(), 0), static_cast<ptrdiff_t>(idle.bytes.size()));
    Device().RecordPlayed(models::kRenderEndpoint, 48000);

    // RUN hands over 1.2 ms beyond the play position: ceil(48000 x 6 / 5000) = 58 frames.
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(stream->queuedOffset, 58u * 8u);
    for (int i = 0; i < 200; ++i) Step(5'000);  // 100 ms
    ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  }
  // The device played the buffer's frames in order, from its first frame on, once its idle frames ended.
  const sim::streaming::PlayedFrames played = Device().TakePlayed(models::kRenderEndpoint);
  ASSERT_EQ(played.bytesPerFrame, kStereo32.BlockAlign());
  size_t first = 0;
  while (first < played.Frames() && played.bytes[first * 8] == 0 && played.bytes[first * 8 + 3] == 0) ++first;
  ASSERT_LT(first, played.Frames());
  size_t matched = 0;
  while (first + matched < played.Frames() && matched < kBufferFrames &&
         std::memcmp(&played.bytes[(first + matched) * 8], &ramp[matched * 8], 8) == 0)
    ++matched;
  EXPECT_GE(matched, 4000u) << "frames in order from the buffer's start";
  Close(stream);
}

// A stream that leaves RUN and comes back carries on from the position it left, also when the engine
// stopped and started again in between (the way a power change takes streams down to ACQUIRE and back):
// the client's cursors and the data handed to the engine still agree. Only STOP starts from the buffer's
// beginning again.
TEST_F(StreamRunTest, RunAgainCarriesOnFromThePositionLeftUntilStop) {
  CUSBWaveRTStream* stream = OpenRender();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(AllocateBuffer(stream, kBufferFrames * kStereo32.BlockAlign(), 2), STATUS_SUCCESS);
  const ULONG lead = 58 * kStereo32.BlockAlign();
  {
    platform::km::clock::ScopedManual manual;
    ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 100; ++i) Step(5'000);  // 50 ms
    KSAUDIO_POSITION left{};
    ASSERT_EQ(stream->GetPosition(&left), STATUS_SUCCESS);
    ASSERT_GT(left.PlayOffset, lead);
    ASSERT_LT(left.PlayOffset, stream->bufferSize - 1);
    const ULONG leftOffset = left.PlayOffset + 1;

    struct Case {
      const char* what;
      KSSTATE down;  // how far the stream goes before it runs again
      ULONG offset;  // the buffer offset it runs again from
    };
    const Case cases[] = {
        {"paused", KSSTATE_PAUSE, leftOffset},
        {"the engine stopped and started again", KSSTATE_ACQUIRE, leftOffset},
        {"stopped", KSSTATE_STOP, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(StepWhileClockRuns(stream, c.down), STATUS_SUCCESS);
      if (c.down != KSSTATE_PAUSE) {
        ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
        // The buffer is handed over from where the stream carries on.
        EXPECT_EQ(stream->queuedOffset, c.offset);
      }
      ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
      KSAUDIO_POSITION position{};
      ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
      EXPECT_EQ(position.PlayOffset, c.offset != 0 ? c.offset - 1 : stream->bufferSize - 1);
      EXPECT_EQ(stream->queuedOffset, (c.offset + lead) % stream->bufferSize);
      ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
      ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  }
  Close(stream);
}

TEST_F(StreamRunTest, StatesTheAdapterRefuses) {
  CUSBWaveRTStream* stream = OpenRender();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(AllocateBuffer(stream, kBufferFrames * kStereo32.BlockAlign(), 2), STATUS_SUCCESS);

  // A reopen that fails still leaves the stream in ACQUIRE.
  Adapter().currentRate = 96000;
  EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->state, KSSTATE_ACQUIRE);
  Adapter().currentRate = kStereo32.rate;

  platform::km::clock::ScopedManual manual;
  // An ASIO stream holds the device: no start, and the stream stays in ACQUIRE.
  WriteFlag<UCHAR>(Adapter().asioStreaming, 1);
  EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(stream->state, KSSTATE_ACQUIRE);
  WriteFlag<UCHAR>(Adapter().asioStreaming, 0);
  ASSERT_EQ(StepWhileClockRuns(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
  // RUN is recorded even when the adapter refuses the margin.
  WriteFlag<UCHAR>(Adapter().asioStreaming, 1);
  EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_DEVICE_BUSY);
  EXPECT_EQ(stream->state, KSSTATE_RUN);
  WriteFlag<UCHAR>(Adapter().asioStreaming, 0);
  // Unknown steps are refused and change nothing.
  EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->SetState(static_cast<KSSTATE>(7)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stream->state, KSSTATE_RUN);
  EXPECT_EQ(stream->SetFormat(nullptr), STATUS_NOT_SUPPORTED);
  Close(stream);
}

// The engine's capture DPCs look for the capture stream on every transfer, also while capture pins run,
// stop and close beside a running render stream, which keeps the engine going: a stream is never reached
// half made or half gone.
TEST_F(StreamRunTest, CapturePinsComeAndGoWhileTheEngineRuns) {
  CUSBWaveRTStream* render = OpenRender();
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(AllocateBuffer(render, kBufferFrames * kStereo32.BlockAlign(), 2), STATUS_SUCCESS);
  const std::vector<UCHAR> format = WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, kStereo32);
  platform::km::clock::ScopedManual manual;
  ASSERT_EQ(StepWhileClockRuns(render, KSSTATE_RUN), STATUS_SUCCESS);
  const LONG64 before = Read(Engine().statistics.captureTransfers);
  for (int i = 0; i < 8; ++i) {
    CUSBWaveRTStream* capture = NewStream(kCapture, format);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(AllocateBuffer(capture, kBufferFrames * kStereo32.BlockAlign(), 2), STATUS_SUCCESS);
    EXPECT_EQ(StepWhileClockRuns(capture, KSSTATE_RUN), STATUS_SUCCESS);
    for (int step = 0; step < 10; ++step) Step(5'000);
    Close(capture);
  }
  EXPECT_GT(Read(Engine().statistics.captureTransfers), before);
  EXPECT_EQ(WaveMiniport()->captureStream, nullptr);
  EXPECT_EQ(Adapter().captureUsers, 0u);
  Close(render);
}

}  // namespace
}  // namespace wavert_test
