// Position clocks: cyclic position, the smoothed render clock and the per-direction stream counters.
#include "drivers/bulk/position_clock.h"

#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

LONGLONG PerformanceCounter() { return KeQueryPerformanceCounter(nullptr).QuadPart; }

LONGLONG PerformanceFrequency() {
  LARGE_INTEGER frequency{};
  KeQueryPerformanceCounter(&frequency);
  return frequency.QuadPart;
}

// Positions stay in [0, cycle) even when a correction pulled the estimate below 0.
LONGLONG WrapPosition(LONGLONG value, ULONG cycle) {
  // Example: value -3 on a cycle of 10 leaves remainder -3, returned as 7. A cycle of 0 means no
  // wrap.
  if (cycle == 0) return value;
  const LONGLONG r = value % cycle;
  return r < 0 ? r + cycle : r;
}

// A difference of two positions on a cycle, taken the shorter way round.
LONGLONG ShorterWay(LONGLONG difference, ULONG cycle) {
  if (cycle == 0) return difference;
  const LONGLONG magnitude = difference < 0 ? -difference : difference;
  // Example: cycle 100 and difference 90 give magnitude 90 against 10 the other way, so -10 is
  // returned. Exactly half a cycle keeps its sign.
  if (magnitude > static_cast<LONGLONG>(cycle) - magnitude)
    difference += difference > 0 ? -LONGLONG{cycle} : LONGLONG{cycle};
  return difference;
}

// Releases the lock on every return path, including the early return of a paused Advance.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &oldIrql_); }
  ~SpinLockGuard() { KeReleaseSpinLock(lock_, oldIrql_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL oldIrql_ = PASSIVE_LEVEL;
};

}  // namespace

// ---- CCyclicPosition ----

void CCyclicPosition::Init(ULONG cycle) {
  size = cycle;
  position = 0;
  previousPosition = 0;
}

void CCyclicPosition::Reset() {
  position = 0;
  previousPosition = 0;
}

ULONG CCyclicPosition::Advance(ULONG units) {
  previousPosition = position;
  const LONGLONG sum = position + units;
  if (size == 0) {
    position = sum;
    return 0;
  }
  // Example: size 100, position 90 and units 25 give sum 115, position 15 and one cycle passed.
  position = sum % size;
  return static_cast<ULONG>(sum / size);
}

LONGLONG CCyclicPosition::GetPosition() { return position; }

LONGLONG CCyclicPosition::GetPreviousPosition() { return previousPosition; }

// ---- CSmoothedPosition ----

CSmoothedPosition::CSmoothedPosition() {
  KeInitializeSpinLock(&lock);
  frequency = PerformanceFrequency();
}

void CSmoothedPosition::RestartLocked(ULONG cycle, LONGLONG startRate, LONGLONG startPeriod, LONGLONG now) {
  size = cycle;
  position = 0;
  previousPosition = 0;
  basePosition = 0;
  error = 0;
  truePosition = 0;
  deviation = 0;
  reportedPosition = 0;
  reported = 0;
  holding = 0;
  periodRemainder = 0;
  stepRemainder = 0;
  firstAdvance = 1;
  rate = startRate;
  nominalPeriod = startPeriod;
  period = startPeriod;
  lastTime = now;
  paused = 0;
}

void CSmoothedPosition::Start(ULONG cycle, LONGLONG startRate, LONGLONG startPeriod) {
  SpinLockGuard guard(&lock);
  RestartLocked(cycle, startRate, startPeriod, PerformanceCounter());
}

void CSmoothedPosition::Pause() {
  SpinLockGuard guard(&lock);
  paused = 1;
}

ULONG CSmoothedPosition::Advance(ULONG units) {
  // Checked before the lock is taken: without a frequency, no step or rate can be computed.
  if (frequency == 0) {
    BlkTrace(TRACE_LEVEL_WARNING, "CSmoothedPosition::Advance: no performance-counter frequency");
    return 0;
  }
  const LONGLONG now = PerformanceCounter();
  SpinLockGuard guard(&lock);
  if (paused) return 0;

  const LONGLONG elapsed = now - lastTime;
  const LONGLONG offBy = elapsed > period ? elapsed - period : period - elapsed;
  LONGLONG interval = elapsed;
  // Example: a smoothed period of 1000 ticks and an elapsed 1040 are 4 % apart, so the step uses
  // 1000 and the period is left as it is.
  if (offBy * 100 > period * 3) {
    // More than 3 % off the smoothed period: a late or early completion, not a change of rate.
    interval = period;
  } else {
    // The period moves one hundredth of the way toward each accepted interval.
    const LONGLONG smoothed = period * 99 + elapsed + periodRemainder;
    period = smoothed / 100;
    periodRemainder = smoothed % 100;
  }

  const LONGLONG scaled = rate * interval + stepRemainder;
  const LONGLONG step = scaled / frequency;
  stepRemainder = scaled % frequency;
  basePosition += step;
  truePosition += units;
  // The unwrapped total is kept so that the return value counts the cycles this advance crossed.
  const LONGLONG counted = truePosition;
  basePosition = WrapPosition(basePosition, size);
  truePosition = WrapPosition(truePosition, size);

  if (firstAdvance) {
    firstAdvance = 0;
  } else {
    // The first advance after a start adds nothing to error; each later one adds what was counted
    // beyond the estimated step.
    error += units - step;
  }
  // The rate is set so the next period's step covers one advance's units plus the error so far.
  // With error 2, units 480, frequency 10,000,000 and period 100,000, that gives 48,200 units per
  // second.
  if (period != 0) rate = (error + units) * frequency / period;

  const LONGLONG d = ShorterWay(basePosition - truePosition, size);
  // A one-in-128 running average. A quarter of it comes off basePosition at each advance, pulling
  // the estimate toward the counted position.
  deviation = (d + deviation * 127) / 128;
  lastTime = now;
  basePosition -= deviation / 4;
  return size == 0 ? 0 : static_cast<ULONG>(counted / size);
}

LONGLONG CSmoothedPosition::GetInterpolatedPosition() {
  if (frequency == 0) {
    BlkTrace(TRACE_LEVEL_WARNING,
             "CSmoothedPosition::GetInterpolatedPosition: no performance-counter frequency");
    return position;
  }
  const LONGLONG now = PerformanceCounter();
  SpinLockGuard guard(&lock);
  LONGLONG p = basePosition + rate * (now - lastTime) / frequency;
  // Compared the shorter way round, so a wrap of the cycle does not read as moving back.
  if (reported && ShorterWay(p - reportedPosition, size) < 0) {
    // Traced once per hold: the render DPC asks every millisecond.
    if (!holding) {
      BlkTrace(TRACE_LEVEL_VERBOSE, "CSmoothedPosition: estimate %lld below position %lld; holding",
               static_cast<long long>(p), static_cast<long long>(reportedPosition));
    }
    holding = 1;
    p = reportedPosition;
  } else {
    reportedPosition = p;
    reported = 1;
    holding = 0;
  }
  previousPosition = position;
  position = WrapPosition(p, size);
  return position;
}

// ---- CRatePosition ----

void CRatePosition::StartNominal(ULONG startRate, ULONG units) {
  SpinLockGuard guard(&lock);
  // Without a rate there is no clock; the period stays 0 so nothing divides by it.
  const LONGLONG startPeriod = startRate == 0 ? 0 : LONGLONG{units} * frequency / startRate;
  // Cycle 0: the position never wraps.
  RestartLocked(0, startRate, startPeriod, PerformanceCounter());
  unitsPerPeriod = units;
}

LONGLONG CRatePosition::GetRate() {
  SpinLockGuard guard(&lock);
  if (period == 0) return 0;
  // Example: 480 units per period, frequency 10,000,000 and period 100,000 ticks give 48,000.
  return LONGLONG{unitsPerPeriod} * frequency / period;
}

// ---- CStreamCounter ----

bool CStreamCounter::Start(ULONG, ULONG) {
  // The rate and transfer size are not used; only the total is reset.
  InterlockedExchange64(&total, 0);
  return true;
}

void CStreamCounter::Stop() {
  BlkTrace(TRACE_LEVEL_VERBOSE, "CStreamCounter::Stop %s", isCapture ? "i" : "o");
}

LONGLONG CStreamCounter::GetPosition() { return GetTotal(); }

void CStreamCounter::Add(ULONG frames) { InterlockedExchangeAdd64(&total, frames); }

// A compare-exchange of 0 with 0 reads the 64-bit total in one atomic step and never changes it.
LONGLONG CStreamCounter::GetTotal() { return InterlockedCompareExchange64(&total, 0, 0); }

bool CRenderStreamCounter::Start(ULONG rate, ULONG framesPerTransfer) {
  CStreamCounter::Start(rate, framesPerTransfer);
  clock.StartNominal(rate, framesPerTransfer);
  return true;
}

// The clock is only paused; the next Start restarts it from zero and unpauses it.
void CRenderStreamCounter::Stop() { clock.Pause(); }

LONGLONG CRenderStreamCounter::GetPosition() { return clock.GetInterpolatedPosition(); }

void CRenderStreamCounter::Add(ULONG frames) {
  CStreamCounter::Add(frames);
  clock.Advance(frames);
}

}  // namespace drivers::bulk
