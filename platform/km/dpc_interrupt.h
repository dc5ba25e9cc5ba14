// DPCs run by a thread standing for an interrupt of its processor, and the platform's own CPU cost.
#pragma once

#include "platform/km/dpc.h"

namespace platform::km::dpc {

// A thread acting as an interrupt of the processor it runs on (the timer thread as the clock, a device
// model's pacing thread as its device). While an Interrupt is alive on the thread, a DPC it queues on its
// own processor, when that processor is idle, claims the processor instead of waking its DPC thread.
// RunClaimedQueue (later, with no lock held) then runs, on this thread at DISPATCH_LEVEL and in queue
// order, the DPCs it queued there and those their routines queue there (with any other thread's DPC queued
// ahead of them), and hands the processor back to its DPC thread, which runs what other threads queued
// meanwhile. The DPCs of a processor still run one at a time, in order, as on its DPC thread.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
};
void RunClaimedQueue();

// The platform's own cost, for benchmarks: CPU seconds its service threads (the DPC threads and the timer
// thread) have used apart from the DPC routines they ran. Routines are timed only while measuring is on.
void MeasureServiceCpu(bool on);
double ServiceCpuSeconds();
namespace detail {
void CountAsServiceThread();  // the calling thread is one of the platform's service threads
// Marks the calling thread as inside a driver's dispatch routine (IofCallDriver) while alive.
class DispatchScope {
 public:
  DispatchScope();
  ~DispatchScope();
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;
};
}  // namespace detail
}  // namespace platform::km::dpc
