// The engine's concurrent paths, the suite the ThreadSanitizer build runs: starts and stops from several
// threads while both directions stream, the render DPC queued by the timer and by kicks at once, Windows
// streams entering and leaving RUN meanwhile, and the device pulled while a start is under way. They assert
// on the state left behind; the sanitizer watches every access on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

constexpr int kRounds = 6;

TEST_F(EngineTest, StartsAndStopsFromSeveralThreadsBalance) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 96000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 96000}));
  std::atomic<bool> done{false};
  std::thread observer([&] {
    while (!done) {
      Adapter().GetStreamPosition(kRender);
      Adapter().GetStreamPosition(kCapture);
      Adapter().GetTransferBytes(kCapture);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (UCHAR direction : {kRender, kCapture}) {
    clients.emplace_back([&, direction] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(Adapter().StartStream(direction), STATUS_SUCCESS);
        EXPECT_EQ(Adapter().StopStream(direction), STATUS_SUCCESS);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(Adapter().captureStreams, 2);  // the Windows streams' own two starts
  EXPECT_TRUE(Adapter().captureThread != nullptr && Adapter().renderThread != nullptr);
  StopWindowsStreams();
  done = true;
  observer.join();
  EXPECT_EQ(Adapter().captureStreams, 0);
  EXPECT_EQ(Adapter().renderStreams, 0);
  EXPECT_TRUE(ThreadsGone());
}

TEST_F(EngineTest, RenderDpcQueuedByTimerAndKicksRunsOneBodyAtATime) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 32, 48000}));
  std::vector<std::thread> kickers;
  for (int k = 0; k < 2; ++k) {
    kickers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KeInsertQueueDpc(&Engine().renderKickDpc, nullptr, nullptr);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    Adapter().ClearWdmRunning(kRender);
    EXPECT_EQ(Adapter().ApplyWdmMargin(kRender), STATUS_SUCCESS);
  }
  for (std::thread& t : kickers) t.join();
  StopWindowsStreams();  // the timer is cancelled and its DPCs flushed
  KeFlushQueuedDpcs();
  EXPECT_EQ(Engine().renderDpcActive, 0);
  EXPECT_GT(Miniport().pumpCalls.load(), 0u);
  EXPECT_TRUE(ThreadsGone());
}

// A direction opened while the engine already streams it changes the format record the render DPC reads.
// The DPC runs on its own processor throughout: only relaxed counters pass between it and the opener, so
// nothing but the adapter's own locks orders the record's write against the DPC's reads.
TEST_F(EngineTest, RenderOpenWhileRunningWritesFormatTheRenderDpcSeesWhole) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kCapture, 1, 2, 16, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().StartStream(kCapture), STATUS_SUCCESS);
  const FormatRecord before = Adapter().renderRequested;  // what the capture open gave render
  ASSERT_NE(before.bitsPerSample, 16u);
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  CUSBAudioAdapter* adapter = &Adapter();
  std::thread dpc([&] {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (!stop.load(std::memory_order_relaxed)) {
      RenderDpc(nullptr, adapter, nullptr, nullptr);
      runs.fetch_add(1, std::memory_order_relaxed);
    }
    KeLowerIrql(old);
  });
  ASSERT_TRUE(WaitFor([&] { return runs.load(std::memory_order_relaxed) >= 2; }));
  EXPECT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
  const int opened = runs.load(std::memory_order_relaxed);
  EXPECT_TRUE(WaitFor([&] { return runs.load(std::memory_order_relaxed) >= opened + 50; }));
  stop.store(true, std::memory_order_relaxed);
  dpc.join();
  const FormatRecord after = Adapter().renderRequested;
  EXPECT_EQ(after.channels, 2u);
  EXPECT_EQ(after.bitsPerSample, 16u);
  EXPECT_EQ(after.sampleRate, 48000u);
  EXPECT_EQ(after.bytesPerFrame, 4u);
  EXPECT_EQ(Adapter().StopStream(kCapture), STATUS_SUCCESS);
  EXPECT_TRUE(ThreadsGone());
}

TEST_F(EngineTest, DevicePulledWhileStartsAndStopsRun) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 96000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 96000), STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  CUSBAudioAdapter* adapter = &Adapter();
  // The client holds its own reference, as a WaveRT stream holds the adapter through its miniport.
  adapter->AddRef();
  std::thread client([&] {
    while (!stop) {
      adapter->StartStream(kRender);
      adapter->StopStream(kRender);
      ++rounds;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return rounds >= 2; }));
  Device().Unplugged();  // the device is gone before the PnP manager hears of it
  ASSERT_TRUE(WaitFor([&] { return rounds >= 4; }));
  stop = true;
  client.join();
  EXPECT_EQ(adapter->renderStreams, 0);
  EXPECT_EQ(adapter->captureStreams, 0);
  EXPECT_TRUE(adapter->captureThread == nullptr && adapter->renderThread == nullptr);
  adapter->Release();
}

}  // namespace
}  // namespace engine_test
