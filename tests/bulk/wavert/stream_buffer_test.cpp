// The cyclic buffer, positions and notification events, with the stream's position set by hand: the
// engine does not run, so the adapter's counter stays at 0 and startPosition places it in the buffer.
#include "platform/km/dispatcher.h"
#include "tests/bulk/wavert/wavert_fixture.h"

namespace wavert_test {
namespace {

class StreamBufferTest : public WaveRtTest {
 protected:
  CUSBWaveRTStream* Open(UCHAR direction, const StreamFormat& format) {
    EXPECT_EQ(StartDriver(models::MakeUac2StereoDevice(), format.rate), STATUS_SUCCESS);
    return NewStream(direction, WaveFormat(Form::kWaveFormatEx, WAVE_FORMAT_PCM, format));
  }
  // The stream in RUN with the counter's frame `0` at buffer offset `offset` and the last notification
  // check at `last`; the port's state machine is bypassed, as nothing streams.
  void Place(CUSBWaveRTStream* stream, LONGLONG offset, ULONG last) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&WaveMiniport()->streamLock, &lock);
    stream->state = KSSTATE_RUN;
    stream->startPosition = static_cast<ULONGLONG>(-offset / static_cast<LONGLONG>(stream->blockAlign));
    // Render data taken up to there, as a running engine's DPC would have: the play position never
    // passes what was taken.
    stream->queuedOffset = stream->BufferOffset(0);
    stream->lastOffset = last;
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  void Stopped(CUSBWaveRTStream* stream) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&WaveMiniport()->streamLock, &lock);
    stream->state = KSSTATE_STOP;
    KeReleaseInStackQueuedSpinLock(&lock);
  }
};

TEST_F(StreamBufferTest, TheBufferHoldsWholeFramesOfWhatThePagesCover) {
  CUSBWaveRTStream* stream = Open(kRender, {2, 24, 48000});  // 6-byte frames
  ASSERT_NE(stream, nullptr);
  struct Case {
    const char* what;
    ULONG requested;
    ULONG pagesCover;  // 0: whole pages of the request
    NTSTATUS status;
    ULONG size;
  };
  const Case cases[] = {
      {"the request in whole frames", 9600, 0, STATUS_SUCCESS, 9600},
      {"a request cut to whole frames", 100, 0, STATUS_SUCCESS, 96},
      {"pages covering less than asked", 9600, 5000, STATUS_SUCCESS, 4998},
      {"pages covering less than a frame", 9600, 5, STATUS_UNSUCCESSFUL, 0},
      {"less than a frame asked", 4, 0, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    portStream_.ShortenNext(c.pagesCover);
    PMDL mdl = nullptr;
    ULONG actual = 0xFFFF;
    ULONG offset = 0xFFFF;
    MEMORY_CACHING_TYPE cache = MmNonCached;
    EXPECT_EQ(stream->AllocateAudioBuffer(c.requested, &mdl, &actual, &offset, &cache), c.status);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(portStream_.Outstanding(), 0u);
      EXPECT_EQ(stream->buffer, nullptr);
      continue;
    }
    EXPECT_EQ(actual, c.size);
    EXPECT_EQ(stream->bufferSize, c.size);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(cache, MmCached);
    // Everything the engine may be handed lies inside the pages.
    EXPECT_LE(stream->bufferSize, MmGetMdlByteCount(mdl));
    stream->FreeAudioBuffer(mdl, actual);
    EXPECT_EQ(stream->buffer, nullptr);
    EXPECT_EQ(stream->bufferSize, 0u);
  }
  CloseStream(stream);
}

TEST_F(StreamBufferTest, PositionsAreTheByteBeforeTheCounter) {
  for (UCHAR direction : {kRender, kCapture}) {
    SCOPED_TRACE(direction ? "capture" : "render");
    CUSBWaveRTStream* stream = Open(direction, {2, 32, 48000});  // 8-byte frames
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(AllocateBuffer(stream, 9600, 2), STATUS_SUCCESS);
    KSAUDIO_POSITION position{0xABAB, 0xCDCD};
    // Outside RUN nothing is written.
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 0xABABu);
    EXPECT_EQ(position.WriteOffset, 0xCDCDu);

    struct Case {
      LONGLONG offset;
      ULONGLONG render;
      ULONGLONG capture;
    };
    const Case cases[] = {{0, 9599, 7}, {800, 799, 807}, {9592, 9591, 9599}, {-800, 8799, 8807}};
    for (const Case& c : cases) {
      Place(stream, c.offset, 0);
      ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
      EXPECT_EQ(position.PlayOffset, direction ? c.capture : c.render) << c.offset;
      EXPECT_EQ(position.WriteOffset, position.PlayOffset);
    }
    // A counter behind the start position still names a place inside the buffer.
    Place(stream, 0, 0);
    {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&WaveMiniport()->streamLock, &lock);
      stream->startPosition = 100;  // 100 frames ahead of the counter's 0
      KeReleaseInStackQueuedSpinLock(&lock);
    }
    EXPECT_EQ(stream->BufferOffset(0), 9600u - 800u);
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, direction ? 8807u : 8799u);
    Stopped(stream);
    CloseStream(stream);
    Unplug();
  }
}

TEST_F(StreamBufferTest, NotificationsAtTheHalfAndTheEnd) {
  CUSBWaveRTStream* stream = Open(kRender, {2, 16, 48000});  // 4-byte frames
  ASSERT_NE(stream, nullptr);
  KEVENT first;
  KEVENT second;
  KeInitializeEvent(&first, NotificationEvent, FALSE);
  KeInitializeEvent(&second, NotificationEvent, FALSE);
  EXPECT_EQ(stream->RegisterNotificationEvent(&first), STATUS_SUCCESS);
  EXPECT_EQ(stream->RegisterNotificationEvent(&first), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stream->RegisterNotificationEvent(&second), STATUS_SUCCESS);
  KEVENT stranger;
  KeInitializeEvent(&stranger, NotificationEvent, FALSE);
  EXPECT_EQ(stream->UnregisterNotificationEvent(&stranger), STATUS_NOT_FOUND);

  struct Case {
    ULONG notifications;
    ULONG from;
    LONGLONG to;  // negative: the counter behind the start position
    bool signalled;
  };
  const Case cases[] = {
      {2, 4000, 5000, true},  {2, 5000, 6000, false},  {2, 9000, 100, true}, {2, 4800, 4804, true},
      {2, 4804, 5000, false}, {1, 4000, 5000, false},  {1, 9000, 100, true}, {3, 9000, 100, false},
      {2, 100, -4600, true},  {2, 5000, -4000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.notifications << ": " << c.from << " -> " << c.to);
    ASSERT_EQ(AllocateBuffer(stream, 9600, c.notifications), STATUS_SUCCESS);
    KeClearEvent(&first);
    KeClearEvent(&second);
    Place(stream, c.to, c.from);
    WaveMiniport()->CheckNotifications(kRender);
    EXPECT_EQ(KeReadStateEvent(&first) != 0, c.signalled);
    EXPECT_EQ(KeReadStateEvent(&second) != 0, c.signalled);
    EXPECT_LT(stream->lastOffset, 9600u);
    Stopped(stream);
    // Nothing outside RUN.
    KeClearEvent(&first);
    WaveMiniport()->CheckNotifications(kRender);
    EXPECT_EQ(KeReadStateEvent(&first), 0);
    FreeBuffers(stream);
  }
  EXPECT_EQ(stream->UnregisterNotificationEvent(&first), STATUS_SUCCESS);
  EXPECT_EQ(stream->UnregisterNotificationEvent(&first), STATUS_NOT_FOUND);
  // `second` stays registered: the stream frees what the port left behind.
  CloseStream(stream);
}

}  // namespace
}  // namespace wavert_test
