// Start references: every start of the engine adds one to each direction, every stop gives one back, the
// last one stops the threads; opening and closing only mark the directions. Whatever the order, the counts
// never go below zero and the threads run exactly while a reference is held.
#include <gtest/gtest.h>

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
        return Adapter().StartStream(kRender);
      case Op::kStartCapture:
        return Adapter().StartStream(kCapture);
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

}  // namespace
}  // namespace engine_test
