// Position clocks on the machine's manual clock: the documented cases, and a device whose sample clock
// runs off the host's with jitter on every completion.
#include "drivers/bulk/position_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/verifier_gtest.h"

using namespace drivers::bulk;

namespace {

namespace clk = platform::km::clock;

constexpr LONGLONG kFrequency = 10'000'000;

// Reads and sets the estimator's state.
class ClockProbe : public CRatePosition {
 public:
  LONGLONG Period() const { return period; }
  LONGLONG NominalPeriod() const { return nominalPeriod; }
  LONGLONG LearnedRate() const { return rate; }
  LONGLONG Error() const { return error; }
  LONGLONG Base() const { return basePosition; }
  LONGLONG Counted() const { return truePosition; }
  LONGLONG Deviation() const { return deviation; }
  LONGLONG Frequency() const { return frequency; }
  void SetState(LONGLONG base, LONGLONG counted, LONGLONG smoothedDeviation) {
    basePosition = base;
    truePosition = counted;
    deviation = smoothedDeviation;
    firstAdvance = 0;
  }
};

class PositionClock : public ::testing::Test {
 protected:
  clk::ScopedManual manual_;
};

// ---- CCyclicPosition ----

struct CyclicCase {
  ULONG size;
  std::vector<ULONG> advances;
  LONGLONG position;
  LONGLONG previous;
  ULONG lastCycles;
};

TEST(CyclicPosition, AdvancesAndWraps) {
  const CyclicCase cases[] = {
      {0, {5, 7}, 12, 5, 0},      {0, {0xFFFFFFFFu, 0xFFFFFFFFu}, 0x1FFFFFFFELL, 0xFFFFFFFFLL, 0},
      {100, {90, 25}, 15, 90, 1}, {100, {250}, 50, 0, 2},
      {100, {60, 40}, 0, 60, 1},  {100, {99}, 99, 0, 0},
  };
  for (const CyclicCase& c : cases) {
    CCyclicPosition p;
    p.Init(c.size);
    ULONG cycles = 0;
    for (ULONG units : c.advances) cycles = p.Advance(units);
    EXPECT_EQ(p.GetPosition(), c.position) << "size " << c.size;
    EXPECT_EQ(p.GetPreviousPosition(), c.previous) << "size " << c.size;
    EXPECT_EQ(cycles, c.lastCycles) << "size " << c.size;
    p.Reset();
    EXPECT_EQ(p.GetPosition(), 0);
    EXPECT_EQ(p.GetPreviousPosition(), 0);
    p.Advance(c.size + 3);
    EXPECT_EQ(p.GetPosition(), 3) << "size survives Reset";
  }
}

// ---- CRatePosition start ----

struct NominalCase {
  ULONG rate;
  ULONG unitsPerPeriod;
  LONGLONG period;
  LONGLONG measuredRate;
};

TEST_F(PositionClock, StartNominalDerivesThePeriodFromTheRate) {
  const NominalCase cases[] = {
      {48000, 384, 80000, 48000},
      {44100, 441, 100000, 44100},
      {768000, 6144, 80000, 768000},
      {32000, 100, 31250, 32000},
      {0, 384, 0, 0},  // no clock
      {48000, 0, 0, 0},
  };
  for (const NominalCase& c : cases) {
    ClockProbe probe;
    ASSERT_EQ(probe.Frequency(), kFrequency);
    probe.StartNominal(c.rate, c.unitsPerPeriod);
    EXPECT_EQ(probe.Period(), c.period) << c.rate << " Hz, " << c.unitsPerPeriod;
    EXPECT_EQ(probe.NominalPeriod(), c.period) << c.rate << " Hz, " << c.unitsPerPeriod;
    EXPECT_EQ(probe.GetRate(), c.measuredRate) << c.rate << " Hz, " << c.unitsPerPeriod;
    EXPECT_EQ(probe.GetInterpolatedPosition(), 0);
  }
}

TEST_F(PositionClock, RateZeroHasNoPeriodAndNeverDivides) {
  ClockProbe probe;
  probe.StartNominal(0, 384);
  LONGLONG last = 0;
  for (int i = 1; i <= 8; ++i) {
    clk::Advance(80000);
    probe.Advance(384);
    // Without a rate the estimate only follows the counted frames through its deviation correction.
    const LONGLONG p = probe.GetInterpolatedPosition();
    EXPECT_GE(p, last);
    EXPECT_LE(p, 384 * i);
    last = p;
  }
  EXPECT_EQ(probe.Period(), 0);
  EXPECT_EQ(probe.LearnedRate(), 0);
  EXPECT_EQ(probe.GetRate(), 0);
}

// ---- CSmoothedPosition::Advance ----

struct IntervalCase {
  const char* what;
  LONGLONG interval;
  LONGLONG period;  // after the advance
  LONGLONG base;    // estimated position after the advance
};

TEST_F(PositionClock, OutlyingIntervalsLeaveThePeriodAlone) {
  // 48 kHz, 384 frames per transfer: period 80,000 ticks.
  const IntervalCase cases[] = {
      {"on time", 80000, 80000, 384},
      {"2 % late moves the period by 0.02 %", 81600, 80016, 391},
      {"2 % early", 78400, 79984, 376},
      {"exactly 3 % late still counts", 82400, 80024, 395},
      {"just over 3 % late is an outlier", 82401, 80000, 384},
      {"4 % late is an outlier", 83200, 80000, 384},
      {"4 % early is an outlier", 76800, 80000, 384},
      {"a stall is an outlier", 10 * 80000, 80000, 384},
  };
  for (const IntervalCase& c : cases) {
    ClockProbe probe;
    probe.StartNominal(48000, 384);
    clk::Advance(c.interval);
    probe.Advance(384);
    EXPECT_EQ(probe.Period(), c.period) << c.what;
    // An outlier steps by the period, not by the interval: the estimate does not run ahead of the data.
    EXPECT_EQ(probe.Base(), c.base) << c.what;
  }
}

TEST_F(PositionClock, FirstAdvanceAfterAStartAddsNothingToError) {
  ClockProbe probe;
  probe.StartNominal(48000, 384);
  clk::Advance(80000);
  probe.Advance(400);  // 16 more than the estimate stepped
  EXPECT_EQ(probe.Error(), 0);
  EXPECT_EQ(probe.LearnedRate(), 400 * kFrequency / 80000);
  clk::Advance(80000);
  probe.Advance(384);  // the estimate now steps 400
  EXPECT_EQ(probe.Error(), -16);
  // A restart forgets the error.
  probe.StartNominal(48000, 384);
  EXPECT_EQ(probe.Error(), 0);
  EXPECT_EQ(probe.LearnedRate(), 48000);
}

TEST_F(PositionClock, PausedClockIgnoresAdvanceButInterpolates) {
  ClockProbe probe;
  probe.StartNominal(48000, 384);
  probe.Pause();
  clk::Advance(10000);  // 1 ms: an early completion would be an outlier stepping a whole period
  probe.Advance(384);
  EXPECT_EQ(probe.Counted(), 0);
  EXPECT_EQ(probe.GetInterpolatedPosition(), 48);
  clk::Advance(90000);
  EXPECT_EQ(probe.GetInterpolatedPosition(), 480);
}

struct WrapCase {
  LONGLONG base;
  LONGLONG counted;
  LONGLONG deviation;  // after the advance, from 128 before it
};

TEST_F(PositionClock, DeviationOnACycleTakesTheShorterWay) {
  // Rate 0: the step is 0, so the advance only compares the two positions.
  const WrapCase cases[] = {
      {10, 990, (20 + 127 * 128) / 128},    // 20 ahead across the wrap, not 980 behind
      {990, 10, (-20 + 127 * 128) / 128},   // 20 behind across the wrap
      {600, 400, (200 + 127 * 128) / 128},  // no wrap
      {400, 600, (-200 + 127 * 128) / 128},
  };
  for (const WrapCase& c : cases) {
    ClockProbe probe;
    probe.Start(1000, 0, 80000);
    probe.SetState(c.base, c.counted, 128);
    clk::Advance(80000);
    probe.Advance(0);
    EXPECT_EQ(probe.Deviation(), c.deviation) << c.base << " against " << c.counted;
    EXPECT_EQ(probe.Base(), c.base - c.deviation / 4) << c.base << " against " << c.counted;
  }
}

TEST_F(PositionClock, InterpolatedPositionWrapsAtTheCycle) {
  ClockProbe probe;
  probe.Start(1000, 48000, 80000);
  clk::Advance(200000);  // 20 ms: 960 frames
  EXPECT_EQ(probe.GetInterpolatedPosition(), 960);
  clk::Advance(20000);  // 1,056 frames: once round
  EXPECT_EQ(probe.GetInterpolatedPosition(), 56);
  EXPECT_EQ(probe.GetPreviousPosition(), 960);
}

// ---- stream counters ----

TEST_F(PositionClock, CaptureCounterCountsFrames) {
  CCaptureStreamCounter counter;
  EXPECT_TRUE(counter.Start(48000, 384));
  counter.Add(100);
  counter.Add(28);
  EXPECT_EQ(counter.GetTotal(), 128);
  EXPECT_EQ(counter.GetPosition(), 128);
  clk::Advance(kFrequency);
  counter.Stop();
  EXPECT_EQ(counter.GetPosition(), 128);
  EXPECT_TRUE(counter.Start(48000, 384));
  EXPECT_EQ(counter.GetTotal(), 0);
  EXPECT_EQ(counter.Clock().GetPosition(), 0);  // the capture clock is never driven
}

TEST_F(PositionClock, RenderCounterDrivesItsClockUntilStopped) {
  CRenderStreamCounter counter;
  EXPECT_TRUE(counter.Start(48000, 384));
  EXPECT_EQ(counter.Clock().GetRate(), 48000);
  clk::Advance(80000);
  counter.Add(384);
  clk::Advance(80000);
  counter.Add(384);
  EXPECT_EQ(counter.GetTotal(), 768);
  EXPECT_EQ(counter.GetPosition(), 768);
  clk::Advance(40000);
  EXPECT_EQ(counter.GetPosition(), 960);

  counter.Stop();
  clk::Advance(10000);
  counter.Add(384);  // counted, but a stopped clock is not advanced
  EXPECT_EQ(counter.GetTotal(), 1152);
  EXPECT_EQ(counter.GetPosition(), 768 + 240);

  EXPECT_TRUE(counter.Start(44100, 441));
  EXPECT_EQ(counter.GetTotal(), 0);
  EXPECT_EQ(counter.GetPosition(), 0);
  EXPECT_EQ(counter.Clock().GetRate(), 44100);
}

// ---- against a device clock that drifts ----

struct DriftCase {
  const char* name;
  double ppm;           // device clock against the host's
  double jitter;        // completion jitter, fraction of a period either way
  int outlierEvery;     // every n-th completion is 4.5 % late (0: none)
  double ratePpmLimit;  // how close the mean measured rate must come to the truth
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DeviceDrift : public ::testing::TestWithParam<DriftCase> {
 protected:
  clk::ScopedManual manual_;
};

TEST_P(DeviceDrift, LearnedRateConvergesAndPositionNeverRunsBackwards) {
  const DriftCase& c = GetParam();
  constexpr ULONG kRate = 48000;
  constexpr ULONG kFrames = 384;
  constexpr int kTransfers = 20000;  // 160 s of audio
  constexpr int kSettled = 5000;     // the last 15,000 transfers are judged
  const double trueRate = kRate * (1.0 + c.ppm * 1e-6);
  const double truePeriod = kFrames * double(kFrequency) / trueRate;

  ClockProbe probe;
  probe.StartNominal(kRate, kFrames);
  const LONGLONG start = clk::Now();
  uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto uniform = [&seed] {  // [-1, 1)
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return double(seed >> 11) / double(1ull << 52) - 1.0;
  };

  LONGLONG last = 0;
  LONGLONG counted = 0;
  LONGLONG worstLag = 0;
  double measuredSum = 0, learnedSum = 0;
  int judged = 0;
  auto sample = [&](const char* when) {
    const LONGLONG p = probe.GetInterpolatedPosition();
    ASSERT_GE(p, last) << when << " after " << counted << " frames";
    last = p;
  };
  for (int k = 1; k <= kTransfers; ++k) {
    double offset = c.jitter * uniform();
    if (c.outlierEvery != 0 && k % c.outlierEvery == 0) offset = 0.045;
    const LONGLONG due = start + std::llround((k + offset) * truePeriod);
    while (clk::Now() + 5000 < due) {
      clk::Advance(5000);
      ASSERT_NO_FATAL_FAILURE(sample("between completions"));
    }
    clk::AdvanceTo(due);
    ASSERT_NO_FATAL_FAILURE(sample("before a completion"));
    probe.Advance(kFrames);
    counted += kFrames;
    ASSERT_NO_FATAL_FAILURE(sample("after a completion"));
    if (k > kSettled) {
      const LONGLONG lag = std::llabs(last - counted);
      worstLag = lag > worstLag ? lag : worstLag;
      measuredSum += double(probe.GetRate());
      learnedSum += double(probe.LearnedRate());
      ++judged;
    }
  }
  const double measuredPpm = (measuredSum / judged / kRate - 1.0) * 1e6;
  const double learnedPpm = (learnedSum / judged / kRate - 1.0) * 1e6;
  EXPECT_NEAR(measuredPpm, c.ppm, c.ratePpmLimit) << "rate from the smoothed period";
  EXPECT_NEAR(learnedPpm, c.ppm, c.ratePpmLimit) << "rate the position runs on";
  EXPECT_NEAR(double(probe.Period()), truePeriod, truePeriod * 5e-3);
  // The estimate stays with the frames the device has taken: within a fraction of one transfer.
  EXPECT_LE(worstLag, LONGLONG{kFrames / 4});
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceDrift,
                         ::testing::Values(DriftCase{"plus100ppm_steady", 100, 0.0, 0, 25},
                                           DriftCase{"plus100ppm_jitter", 100, 0.005, 97, 25},
                                           DriftCase{"minus100ppm_jitter", -100, 0.005, 97, 25},
                                           DriftCase{"exact_jitter", 0, 0.005, 0, 25},
                                           DriftCase{"plus300ppm_heavy_jitter", 300, 0.02, 0, 100}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

}  // namespace
