// The device's frames against the bus frame numbers, learnt from 1 ms transfers of a model clock: exact
// over any span once the transfers have shown the clock's phase, at any rate, phase and place of the bus
// frame counter (also across its wrap); the nominal whole frames before anything was seen; an estimate
// within its drift over the span (and a frame) of a clock that drifts against the bus, which keeps
// contradicting what was learnt.
#include <gtest/gtest.h>

#include <cmath>

#include "drivers/iso/device_frame_clock.h"

using namespace drivers::iso;

namespace {

// A clock locked to the bus: its frame count at the start of bus frame `b` (counted from `origin`).
struct LockedClock {
  ULONG rate;
  LONGLONG phase;  // thousandths of a frame at the origin
  ULONG origin;
  LONGLONG At(ULONG b) const {
    const LONGLONG x = static_cast<LONG>(b - origin) * static_cast<LONGLONG>(rate) + phase;
    return x >= 0 ? x / 1000 : -((999 - x) / 1000);
  }
};

// Feeds `count` transfers of one bus frame each from bus frame `from` on.
void Feed(DeviceFrameClock& clock, const LockedClock& model, ULONG from, ULONG count) {
  for (ULONG b = from; b != from + count; ++b)
    clock.Observe(b, b + 1, static_cast<ULONG>(model.At(b + 1) - model.At(b)));
}

TEST(DeviceFrameClock, ExactOverAnySpanOnceThePhaseShows) {
  struct Case {
    const char* what;
    ULONG rate;
    ULONG origin;  // where the bus frame counter stands when streaming starts
    ULONG learn;   // transfers seen before the span asked about
  };
  const Case cases[] = {
      {"44.1 kHz: ten frames show the phase", 44100, 1000, 10},
      {"48 kHz: whole frames per bus frame", 48000, 5, 1},
      {"11.025 kHz: forty frames", 11025, 77, 40},
      {"88.2 kHz across the counter's wrap", 88200, 0xFFFFFFF0u, 20},
      {"a rate no divisor of 1000 helps: a thousand frames", 44101, 123456, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (LONGLONG phase = 0; phase < 1000; phase += 37) {
      const LockedClock model{c.rate, phase, c.origin};
      DeviceFrameClock clock;
      clock.Start(c.rate);
      Feed(clock, model, c.origin, c.learn);
      const ULONG end = c.origin + c.learn;
      // The spans a reset loses, from the last transfer's end and from earlier, then the transfers after
      // the gap go on being explained without a new start.
      for (ULONG span = 1; span <= 260; span += 7) {
        ASSERT_EQ(clock.FramesBetween(end, end + span), static_cast<ULONGLONG>(model.At(end + span) - model.At(end)))
            << "phase " << phase << ", " << span << " bus frames";
        ASSERT_EQ(clock.FramesBetween(end - 3, end + span),
                  static_cast<ULONGLONG>(model.At(end + span) - model.At(end - 3)));
      }
      Feed(clock, model, end + 250, 5);
      EXPECT_EQ(clock.FramesBetween(end + 255, end + 1255), static_cast<ULONGLONG>(model.At(end + 1255) - model.At(end + 255)));
    }
  }
}

TEST(DeviceFrameClock, EdgesOfWhatItAnswers) {
  DeviceFrameClock clock;
  clock.Start(44100);
  EXPECT_EQ(clock.FramesBetween(10, 20), 441u) << "nothing seen: the nominal rate";
  EXPECT_EQ(clock.FramesBetween(10, 13), 132u) << "nothing seen: whole frames";
  const LockedClock model{44100, 500, 0};
  Feed(clock, model, 0, 10);
  EXPECT_EQ(clock.FramesBetween(20, 20), 0u);
  EXPECT_EQ(clock.FramesBetween(20, 19), 0u) << "a span that ends before it starts";
  EXPECT_EQ(clock.FramesBetween(20, 20 + 0x80000000u), 0u) << "half the counter away reads as behind";
  // Transfers that no clock of the rate makes (odd lengths) teach nothing, and what they broke is learnt
  // again from the transfers after them.
  clock.Observe(10, 11, 0);
  clock.Observe(11, 12, 900);
  Feed(clock, model, 12, 10);
  EXPECT_EQ(clock.FramesBetween(22, 29), static_cast<ULONGLONG>(model.At(29) - model.At(22)));
  // A new start forgets the old rate and phase.
  clock.Start(48000);
  EXPECT_EQ(clock.FramesBetween(22, 29), 336u);
}

TEST(DeviceFrameClock, ADriftingClockIsEstimatedWithinItsDriftOverTheSpan) {
  for (const double ppm : {-300.0, 150.0, 2000.0}) {
    SCOPED_TRACE(ppm);
    const double perFrame = 44.1 * (1 + ppm / 1e6);
    const auto at = [&](ULONG b) { return static_cast<LONGLONG>(std::floor(b * perFrame + 0.3)); };
    DeviceFrameClock clock;
    clock.Start(44100);
    ULONG b = 0;
    for (int lap = 0; lap < 40; ++lap) {
      for (ULONG i = 0; i < 100; ++i, ++b) clock.Observe(b, b + 1, static_cast<ULONG>(at(b + 1) - at(b)));
      const LONGLONG truth = at(b + 77) - at(b);
      // The clock's own drift over the span, and the frame the phase leaves open.
      const LONGLONG bound = static_cast<LONGLONG>(std::ceil(std::fabs(ppm) * 1e-6 * 77 * 44.1)) + 1;
      EXPECT_LE(std::llabs(static_cast<LONGLONG>(clock.FramesBetween(b, b + 77)) - truth), bound) << "at bus frame " << b;
      b += 77;  // the span goes by unseen, as in a reset
    }
  }
}

}  // namespace
