// The isochronous WaveRT stream's own rules, white-box: the position the engine drives (frozen outside RUN,
// one byte behind), the notification events at the buffer's half and end, the silence written over
// consumed render bytes, and RUN to PAUSE waiting for a fill of the engine in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drivers/iso/cyclic_position.h"
#include "drivers/iso/wavert_miniport.h"
#include "drivers/iso/wavert_stream.h"
#include "platform/km/dispatcher.h"

using namespace drivers::iso;

namespace {

constexpr ULONG kBuffer = 9600;

// A stream as the port leaves it with a buffer of `size` bytes in RUN, its event registered.
class RunningStream {
 public:
  RunningStream(ULONG size, ULONG notifications) {
    KeInitializeEvent(&event_, NotificationEvent, FALSE);
    stream_.bufferSize = size;
    stream_.notificationCount = notifications;
    stream_.position.Init(size);
    stream_.position.Unfreeze();
    EXPECT_EQ(stream_.RegisterNotificationEvent(&event_), STATUS_SUCCESS);
  }
  ~RunningStream() { stream_.UnregisterNotificationEvent(&event_); }

  // Advances and tells whether the event was signalled by it.
  bool Advance(ULONG bytes) {
    KeClearEvent(&event_);
    stream_.AdvancePosition(bytes);
    return KeReadStateEvent(&event_) != 0;
  }
  CUSBWaveRTStream& Stream() { return stream_; }

 private:
  KEVENT event_{};
  CUSBWaveRTStream stream_;
};

TEST(IsoStreamNotifications, SignalAtHalfAndEndAsTheEngineAdvances) {
  struct Step {
    ULONG bytes;
    ULONG offsetAfter;
    bool signalled;
  };
  struct Case {
    const char* what;
    ULONG notifications;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one per buffer: a pass ending exactly at 0 is signalled at the next advance",
       1,
       {{9000, 9000, false}, {600, 0, false}, {500, 500, true}, {500, 1000, false}}},
      {"one per buffer: a wrap past 0 signals at once",
       1,
       {{9000, 9000, false}, {700, 100, true}, {100, 200, false}}},
      {"two per buffer: the half crossed, and the end",
       2,
       {{4000, 4000, false}, {1000, 5000, true}, {1000, 6000, false}, {3700, 100, true}}},
      {"two per buffer: the half reached is not crossed",
       2,
       {{4800, 4800, false}, {1, 4801, true}}},
      {"the first advance after a start never signals the end", 1, {{9600, 0, false}, {100, 100, true}}},
      {"no events asked for", 0, {{4000, 4000, false}, {6000, 400, false}}},
      {"nothing delivered moves nothing", 1, {{9000, 9000, false}, {0, 9000, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningStream s(kBuffer, c.notifications);
    for (const Step& step : c.steps) {
      EXPECT_EQ(s.Advance(step.bytes), step.signalled) << "advance by " << step.bytes;
      EXPECT_EQ(s.Stream().position.GetPosition(), step.offsetAfter);
    }
  }
}

TEST(IsoStreamPosition, ReportsOneByteBehindTheEngine) {
  struct Case {
    const char* what;
    ULONG bufferSize;
    ULONG advanced;
    ULONG reported;
  };
  const Case cases[] = {
      {"at the start: the buffer's last byte", kBuffer, 0, kBuffer - 1},
      {"inside the buffer", kBuffer, 100, 99},
      {"round to the start again", kBuffer, kBuffer, kBuffer - 1},
      {"no buffer", 0, 100, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningStream s(c.bufferSize, 1);
    s.Advance(c.advanced);
    KSAUDIO_POSITION position{};
    EXPECT_EQ(s.Stream().GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position.PlayOffset, c.reported);
    EXPECT_EQ(position.WriteOffset, c.reported);
  }
}

TEST(IsoCyclicPosition, AdvancesOnlyWhileUnfrozen) {
  CCyclicPosition position;
  position.Init(100);
  EXPECT_TRUE(position.IsFrozen());
  position.Advance(30);
  EXPECT_EQ(position.GetPosition(), 0u);  // frozen from Init: STOP, ACQUIRE and PAUSE before RUN
  position.Unfreeze();
  position.Advance(30);
  position.Advance(90);
  EXPECT_EQ(position.GetPosition(), 20u);
  EXPECT_EQ(position.GetPreviousPosition(), 30u);
  EXPECT_EQ(position.Freeze(), 20u);
  position.Advance(10);  // the engine goes on delivering in PAUSE
  EXPECT_EQ(position.GetPosition(), 20u);
  position.Unfreeze();  // RUN again: previous = current, no jump
  EXPECT_EQ(position.GetPreviousPosition(), 20u);
  position.Advance(5);
  EXPECT_EQ(position.GetPosition(), 25u);
  position.Init(0);  // no buffer: inert
  position.Unfreeze();
  position.Advance(5);
  EXPECT_EQ(position.GetPosition(), 0u);
}

// A miniport with one render stream reachable through its guard, as NewStream leaves them.
class MiniportWithStream {
 public:
  MiniportWithStream() {
    miniport_.renderStream = &stream_;
    miniport_.renderGuard.Open();
  }
  ~MiniportWithStream() {
    stream_.state = KSSTATE_STOP;  // no adapter to step down through
    miniport_.renderGuard.CloseAndWait();
    miniport_.renderStream = nullptr;
  }
  CUSBWaveRTMiniport& Miniport() { return miniport_; }
  CUSBWaveRTStream& Stream() { return stream_; }

 private:
  CUSBWaveRTMiniport miniport_{nullptr};
  CUSBWaveRTStream stream_;
};

TEST(IsoMiniportSlots, ConsumedRenderBytesBecomeSilence) {
  struct Case {
    USHORT bits;
    UCHAR silence;
  };
  for (const Case c : {Case{8, 0x80}, Case{16, 0x00}, Case{24, 0x00}, Case{32, 0x00}}) {
    SCOPED_TRACE(c.bits);
    MiniportWithStream m;
    m.Stream().bitsPerSample = c.bits;
    std::vector<UCHAR> bytes(64, 0x5A);
    m.Miniport().FillSilence(0, bytes.data() + 8, 48);
    for (size_t i = 0; i < bytes.size(); ++i)
      EXPECT_EQ(bytes[i], i >= 8 && i < 56 ? c.silence : 0x5A) << "byte " << i;
    // No capture stream: nothing is touched.
    std::vector<UCHAR> other(16, 0x5A);
    m.Miniport().FillSilence(1, other.data(), 16);
    EXPECT_EQ(other, std::vector<UCHAR>(16, 0x5A));
  }
}

TEST(IsoMiniportSlots, RunningIsAnsweredOnlyInRun) {
  MiniportWithStream m;
  EXPECT_FALSE(m.Miniport().AcquireRunning(0));  // PAUSE: runGuard closed
  m.Stream().state = KSSTATE_PAUSE;
  m.Stream().position.Init(kBuffer);
  EXPECT_EQ(m.Stream().SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_TRUE(m.Miniport().AcquireRunning(0));
  m.Miniport().ReleaseRunning(0);
  EXPECT_FALSE(m.Miniport().AcquireRunning(1));  // no capture stream
  m.Miniport().SyncRunning(0);
  EXPECT_EQ(m.Stream().runGuard.Count(), 0u);
  EXPECT_EQ(m.Stream().SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_FALSE(m.Miniport().AcquireRunning(0));
}

TEST(IsoMiniportSlots, RunToPauseWaitsForTheFillInProgress) {
  MiniportWithStream m;
  m.Stream().state = KSSTATE_PAUSE;
  m.Stream().position.Init(kBuffer);
  ASSERT_EQ(m.Stream().SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // The render source starts a fill of the stream's buffer.
  ASSERT_TRUE(m.Miniport().AcquireRunning(0));

  std::atomic<PKTHREAD> pauser{nullptr};
  std::atomic<bool> paused{false};
  std::thread port([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);
    pauser = self;
    EXPECT_EQ(m.Stream().SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    paused = true;
  });
  while (pauser.load() == nullptr || !platform::km::ThreadWaiting(pauser.load())) std::this_thread::yield();
  // The pause waits; no new fill may start meanwhile, and the position no longer moves.
  EXPECT_FALSE(paused.load());
  EXPECT_FALSE(m.Miniport().AcquireRunning(0));
  const ULONG before = m.Stream().position.GetPosition();
  m.Miniport().AdvancePosition(0, 100);
  EXPECT_EQ(m.Stream().position.GetPosition(), before);
  // The fill ends: the pause completes.
  m.Miniport().ReleaseRunning(0);
  port.join();
  ObDereferenceObject(pauser.load());
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(m.Stream().state, KSSTATE_PAUSE);
}

}  // namespace
