// Position clocks. A bulk device reports no position: the driver only learns that a transfer of so many
// frames completed. The render direction therefore learns the real completion period from the performance
// counter, estimates the device's true frame rate from the frames actually counted, and interpolates the
// play position between completions; the capture direction keeps a plain frame count.
#pragma once

#include "platform/km/kernel.h"

namespace drivers::bulk {

// A position in units (frames) that wraps at an optional cycle length. Not the isochronous driver's class of
// this name: drivers/common/README.md says how the two differ.
class CCyclicPosition {
 public:
  CCyclicPosition() = default;
  CCyclicPosition(const CCyclicPosition&) = delete;
  CCyclicPosition& operator=(const CCyclicPosition&) = delete;
  virtual ~CCyclicPosition() = default;

  virtual void Init(ULONG size);
  virtual void Reset();
  // Returns the number of whole cycles passed (0 without a cycle length).
  virtual ULONG Advance(ULONG units);
  virtual LONGLONG GetPosition();
  virtual LONGLONG GetPreviousPosition();
  virtual void Nop() {}

 protected:
  ULONG size = 0;  // 0: no wrap
  LONGLONG position = 0;
  LONGLONG previousPosition = 0;
};

// A cyclic position estimated from the performance counter between advances.
class CSmoothedPosition : public CCyclicPosition {
 public:
  CSmoothedPosition();

  ULONG Advance(ULONG units) override;
  LONGLONG GetPosition() override { return GetInterpolatedPosition(); }
  virtual void Start(ULONG size, LONGLONG rate, LONGLONG nominalPeriod);
  virtual void Pause();

  // The position now: the estimate at the last advance run on at the learned rate. Never below a position
  // it returned before since the last start.
  LONGLONG GetInterpolatedPosition();

 protected:
  // Zeroes the estimator and restarts it at `now`; the caller holds the lock.
  void RestartLocked(ULONG cycle, LONGLONG startRate, LONGLONG startPeriod, LONGLONG now);

  BOOLEAN paused = 1;         // Advance does nothing
  BOOLEAN firstAdvance = 1;   // until the first Advance after a start
  LONGLONG frequency = 0;     // performance-counter ticks per second
  LONGLONG lastTime = 0;      // counter value of the last Advance or start
  LONGLONG period = 0;        // smoothed ticks between two advances
  LONGLONG basePosition = 0;  // estimated position at lastTime
  LONGLONG error = 0;         // accumulated difference between counted units and estimated steps
  LONGLONG nominalPeriod = 0;
  LONGLONG rate = 0;          // estimated units per second
  LONGLONG truePosition = 0;  // units actually counted, modulo size
  LONGLONG deviation = 0;     // smoothed difference between basePosition and truePosition
  // Highest interpolated position handed out since the last start, in basePosition's terms: the
  // estimate is pulled back toward the counted total at each advance, which must not move the reported
  // position backwards.
  LONGLONG reportedPosition = 0;
  BOOLEAN reported = 0;
  BOOLEAN holding = 0;  // the last position returned was held at reportedPosition
  // What the period smoothing and the step division cut off, carried into the next advance. Dropped, the
  // truncation biases the period low and the step short by half a unit each time, which reads as an error
  // of several hundred ppm in the learned rate: more than the drift the clock is there to measure.
  LONGLONG periodRemainder = 0;
  LONGLONG stepRemainder = 0;
  KSPIN_LOCK lock = 0;
};

// A smoothed position started from a nominal rate and a nominal number of units per advance.
class CRatePosition : public CSmoothedPosition {
 public:
  // A rate of 0 gives no clock: the period stays 0 and nothing divides by it.
  virtual void StartNominal(ULONG rate, ULONG unitsPerPeriod);
  // The measured rate in units per second; 0 while the period is 0.
  virtual LONGLONG GetRate();

 protected:
  ULONG unitsPerPeriod = 0;
};

// The frame total of one direction. The capture form counts only; the render form also drives a
// CRatePosition whose interpolated position is the render position.
class CStreamCounter {
 public:
  explicit CStreamCounter(BOOLEAN isCapture) : isCapture(isCapture) {}
  CStreamCounter(const CStreamCounter&) = delete;
  CStreamCounter& operator=(const CStreamCounter&) = delete;

  virtual bool Start(ULONG rate, ULONG framesPerTransfer);
  virtual void Stop();
  virtual LONGLONG GetPosition();
  virtual void Add(ULONG frames);
  virtual LONGLONG GetTotal();
  virtual ~CStreamCounter() = default;

 protected:
  BOOLEAN isCapture;
  // Render completions may run on several processors at once: the total moves with interlocked adds.
  LONG64 volatile total = 0;
};

class CCaptureStreamCounter : public CStreamCounter {
 public:
  CCaptureStreamCounter() : CStreamCounter(1) {}
  CCyclicPosition& Clock() { return clock; }

 private:
  CCyclicPosition clock;
};

class CRenderStreamCounter : public CStreamCounter {
 public:
  CRenderStreamCounter() : CStreamCounter(0) {}

  bool Start(ULONG rate, ULONG framesPerTransfer) override;
  void Stop() override;
  LONGLONG GetPosition() override;
  void Add(ULONG frames) override;

  CRatePosition& Clock() { return clock; }

 private:
  CRatePosition clock;
};

}  // namespace drivers::bulk
