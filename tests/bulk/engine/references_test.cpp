// Start references: every start of the engine adds one to each direction, every stop gives one back, the
// last one stops the threads; opening and closing only mark the directions. Whatever the order, the counts
// never go below zero and the threads run exactly while a reference is held.
#include <gtest/gtest.h>

#include <functional>

#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

enum class Op {
  kOpenRender,
  kOpenCapture,
  kStartRender,
  kStartCapture,
  kStopRender,
  kStopCapture,
  kCloseRender,
  kCloseCapture
};

struct Expect {
  Op op;
  LONG references;  // each direction's count afterwards
};

struct SequenceCase {
  const char* name;
  std::vector<Expect> steps;
};

class References : public EngineTest, public ::testing::WithParamInterface<SequenceCase> {
 protected:
  NTSTATUS Do(Op op) {
    const StreamFormat f{2, 16, 48000};
    switch (op) {
      case Op::kOpenRender:
        return Adapter().OpenStream(kRender, 1, f.channels, f.bits, f.rate);
      case Op::kOpenCapture:
        return Adapter().OpenStream(kCapture, 1, f.channels, f.bits, f.rate);
      case Op::kStartRender:
        return StartStreamOnMachineClock(kRender);
      case Op::kStartCapture:
        return StartStreamOnMachineClock(kCapture);
      case Op::kStopRender:
        return Adapter().StopStream(kRender);
      case Op::kStopCapture:
        return Adapter().StopStream(kCapture);
      case Op::kCloseRender:
        return Adapter().CloseStream(kRender);
      case Op::kCloseCapture:
        return Adapter().CloseStream(kCapture);
    }
    return STATUS_UNSUCCESSFUL;
  }
};

TEST_P(References, BalanceInEveryOrder) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  int index = 0;
  for (const Expect& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    ASSERT_EQ(Do(step.op), STATUS_SUCCESS);
    EXPECT_EQ(Adapter().captureStreams, step.references);
    EXPECT_EQ(Adapter().renderStreams, step.references);
    const bool running = step.references > 0;
    EXPECT_EQ(Adapter().captureThread != nullptr, running);
    EXPECT_EQ(Adapter().renderThread != nullptr, running);
    EXPECT_EQ(KeReadStateEvent(&Engine().captureStop) != 0, !running);
    EXPECT_EQ(KeReadStateEvent(&Engine().renderStop) != 0, !running);
  }
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
  EXPECT_EQ(Device().Inner().AlternateSetting(models::kRenderInterface), 0);
  EXPECT_EQ(Device().Inner().AlternateSetting(models::kCaptureInterface), 0);
}

using O = Op;
INSTANTIATE_TEST_SUITE_P(
    Orders, References,
    ::testing::Values(
        SequenceCase{"open_start_stop_close",
                     {{O::kOpenRender, 0}, {O::kStartRender, 1}, {O::kStopRender, 0}, {O::kCloseRender, 0}}},
        SequenceCase{"both_directions_nested",
                     {{O::kOpenRender, 0},
                      {O::kOpenCapture, 0},
                      {O::kStartRender, 1},
                      {O::kStartCapture, 2},
                      {O::kStopCapture, 1},
                      {O::kStopRender, 0},
                      {O::kCloseCapture, 0},
                      {O::kCloseRender, 0}}},
        SequenceCase{"second_opens_while_running",
                     {{O::kOpenCapture, 0},
                      {O::kStartCapture, 1},
                      {O::kOpenRender, 1},
                      {O::kStartRender, 2},
                      {O::kStopRender, 1},
                      {O::kCloseRender, 1},
                      {O::kStopCapture, 0},
                      {O::kCloseCapture, 0}}},
        SequenceCase{"close_before_stop",
                     {{O::kOpenRender, 0}, {O::kStartRender, 1}, {O::kCloseRender, 1}, {O::kStopRender, 0}}},
        SequenceCase{"stop_without_start",
                     {{O::kOpenRender, 0}, {O::kStopRender, 0}, {O::kStopCapture, 0}, {O::kCloseRender, 0}}},
        SequenceCase{"more_stops_than_starts",
                     {{O::kOpenRender, 0},
                      {O::kStartRender, 1},
                      {O::kStopRender, 0},
                      {O::kStopRender, 0},
                      {O::kStartRender, 1},
                      {O::kStopCapture, 0}}},
        SequenceCase{"restart_after_close",
                     {{O::kOpenRender, 0},
                      {O::kStartRender, 1},
                      {O::kStopRender, 0},
                      {O::kCloseRender, 0},
                      {O::kOpenRender, 0},
                      {O::kStartRender, 1},
                      {O::kStopRender, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start while the engine runs only adds references; ASIO streaming refuses it.
TEST_F(EngineTest, StartWhileAsioStreamsIsRefused) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
  Adapter().asioStreaming = 1;
  EXPECT_EQ(Adapter().StartStream(kRender), STATUS_DEVICE_BUSY);
  EXPECT_EQ(Adapter().ApplyWdmMargin(kRender), STATUS_DEVICE_BUSY);
  Adapter().asioStreaming = 0;
  EXPECT_EQ(Adapter().renderStreams, 0);
  EXPECT_EQ(Adapter().renderThread, nullptr);
}

// Opening refuses what the device's running state cannot take.
TEST_F(EngineTest, OpenStreamRefusesConflictingRates) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  struct Case {
    UCHAR direction;
    ULONG rate;
    NTSTATUS expected;
  };
  for (const Case c :
       {Case{kRender, 44100, STATUS_INVALID_PARAMETER}, Case{kRender, 48000, STATUS_SUCCESS},
        Case{kCapture, 96000, STATUS_INVALID_PARAMETER}, Case{kCapture, 48000, STATUS_SUCCESS}}) {
    EXPECT_EQ(Adapter().OpenStream(c.direction, 1, 2, 16, c.rate), c.expected) << c.rate;
  }
  // The render open gave capture a format at the rate too.
  EXPECT_EQ(Adapter().captureRequested.sampleRate, 48000u);
}

// Every way an open can go. Rows that need a device without a current rate (no common clock: the rate
// follows the opens) clear it on the adapter.
TEST_F(EngineTest, OpenStreamBranches) {
  struct Open {
    UCHAR direction;
    ULONG channels, bits, rate;
  };
  struct Case {
    const char* what;
    std::shared_ptr<UacDevice> (*make)(UsbSpeed);
    bool noCurrentRate;
    std::function<void()> before;  // on the started adapter
    std::function<void()> after;   // right after the open
    Open open;
    bool reopen;  // ReopenStream instead of OpenStream
    NTSTATUS status;
    FormatRecord render, capture;  // the requested records afterwards
    UCHAR renderOpen, captureOpen;
  };
  // Render records queued for the engine (ReopenStream frees them).
  UCHAR windowsBuffer[64] = {};
  LIST_ENTRY savedFormats{};  // the head moves back unchanged, so the entries' links stay right
  const Case cases[] = {
      {"the same format again while streaming", &models::MakeUac2StereoDevice, false,
       [&] {
         ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
         ASSERT_EQ(Adapter().StartStream(kRender), STATUS_SUCCESS);
         ASSERT_EQ(Adapter().CloseStream(kRender), STATUS_SUCCESS);
       },
       {}, {kRender, 2, 16, 48000}, false, STATUS_SUCCESS, {1, 2, 16, 48000, 4}, {1, 2, 32, 48000, 8}, 1, 0},
      {"another rate while the direction streams", &models::MakeUac2StereoDevice, true,
       [&] {
         ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
         ASSERT_EQ(Adapter().StartStream(kRender), STATUS_SUCCESS);
       },
       {}, {kRender, 2, 16, 96000}, false, STATUS_UNSUCCESSFUL, {1, 2, 16, 48000, 4}, {1, 2, 32, 48000, 8}, 1, 0},
      {"the other direction open at another rate", &models::MakeUac2StereoDevice, true,
       [&] { ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS); }, {},
       {kCapture, 2, 16, 96000}, false, STATUS_UNSUCCESSFUL, {1, 2, 16, 48000, 4}, {1, 2, 32, 48000, 8}, 1, 0},
      {"the other direction closed follows the new rate", &models::MakeUac2StereoDevice, true,
       [&] {
         ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
         ASSERT_EQ(Adapter().CloseStream(kRender), STATUS_SUCCESS);
       },
       {}, {kCapture, 2, 16, 96000}, false, STATUS_SUCCESS, {1, 2, 32, 96000, 8}, {1, 2, 16, 96000, 4}, 0, 1},
      // Capture has no format at 32 kHz, neither as an ASIO format nor as a match: nothing is opened.
      {"the other direction has no format at the rate", &models::MakeUac1StereoDevice, true, {}, {},
       {kRender, 2, 16, 32000}, false, STATUS_NOT_SUPPORTED, {}, {}, 0, 0},
      // Capture's format list has nothing at the rate (as after a list built for another mode) while its
      // alternate settings match: capture gets the matching setting's format, in the caller's tag. (Its
      // endpoint runs at 44.1 kHz until told otherwise, which a class 1.0 match asks the device.)
      {"the other direction's format from its alternate settings", &models::MakeUac1StereoDevice, true,
       [&] {
         StreamingInterface* si = Adapter().usbDevice->GetInterface(kCapture);
         savedFormats = si->formatEntries;
         InitializeListHead(&si->formatEntries);
       },
       [&] { Adapter().usbDevice->GetInterface(kCapture)->formatEntries = savedFormats; },
       {kRender, 2, 16, 44100}, false, STATUS_SUCCESS, {1, 2, 16, 44100, 4}, {1, 2, 16, 44100, 4}, 1, 0},
      {"reopen frees the queued Windows render audio", &models::MakeUac2StereoDevice, false,
       [&] {
         ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 48000), STATUS_SUCCESS);
         Adapter().QueueRenderBuffer(windowsBuffer, sizeof windowsBuffer);
         Adapter().QueueRenderBuffer(windowsBuffer, sizeof windowsBuffer);
       },
       {}, {kRender, 2, 24, 48000}, true, STATUS_SUCCESS, {1, 2, 24, 48000, 6}, {1, 2, 32, 48000, 8}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(c.make(UsbSpeed::High), {}, 48000), STATUS_SUCCESS);
    if (c.noCurrentRate) Adapter().currentRate = 0;
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }
    const Open& o = c.open;
    const NTSTATUS status = c.reopen ? Adapter().ReopenStream(o.direction, 1, o.channels, o.bits, o.rate)
                                     : Adapter().OpenStream(o.direction, 1, o.channels, o.bits, o.rate);
    if (c.after) c.after();
    EXPECT_EQ(status, c.status);
    for (const auto& [actual, expected] :
         {std::pair{Adapter().renderRequested, c.render}, std::pair{Adapter().captureRequested, c.capture}}) {
      EXPECT_EQ(actual.formatTag, expected.formatTag);
      EXPECT_EQ(actual.channels, expected.channels);
      EXPECT_EQ(actual.bitsPerSample, expected.bitsPerSample);
      EXPECT_EQ(actual.sampleRate, expected.sampleRate);
      EXPECT_EQ(actual.bytesPerFrame, expected.bytesPerFrame);
    }
    EXPECT_EQ(Adapter().renderOpen, c.renderOpen);
    EXPECT_EQ(Adapter().captureOpen, c.captureOpen);
    EXPECT_TRUE(IsListEmpty(&Engine().renderRecords)) << "no Windows render audio is left queued";
    while (Adapter().renderStreams > 0) Adapter().StopStream(kRender);
    Unplug();
  }
}

}  // namespace
}  // namespace engine_test
