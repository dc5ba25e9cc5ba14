// Device reads of host memory that a device model performs late, and the points where the machine has them
// done. A device reads host memory (an OUT transfer's packets) at instants of its own, which the host does
// not see: a model need not wake a thread for each if, by the time it reads, nothing can have written that
// memory since the instant fell due. Kernel code writes such memory only while it runs: in a DPC routine, a
// dispatch routine, a work item, or a thread going on from a kernel wait. The platform has every read that
// fell due done before any of these starts, so a read done late still finds what the memory held when it
// fell due (code already running at that instant races with the read, as it would with a real device's).
#pragma once

#include <atomic>

#include "platform/km/nt_types.h"

namespace platform::km::dma {

inline constexpr LONGLONG kNoneDue = 0x7FFFFFFFFFFFFFFFLL;

// One device model's late reads: `run(context)` does every read due by now (the machine's clock). Runs on
// whichever thread reaches a point first, outside every platform lock; it must not call into kernel code
// that could reach such a point again, and must not be entered with the model's own locks held (the model
// never calls kernel code under them).
class DeferredReads {
 public:
  using Routine = void (*)(void* context);
  DeferredReads(Routine run, void* context);
  // Unregisters; returns once no run of it is in progress.
  ~DeferredReads();
  DeferredReads(const DeferredReads&) = delete;
  DeferredReads& operator=(const DeferredReads&) = delete;

  // The machine time the next read falls due; kNoneDue when none is pending. Lock-free: callable under the
  // model's locks.
  void SetDue(LONGLONG due);
  LONGLONG Due() const { return due_.load(); }

 private:
  friend void RunDue();
  Routine run_;
  void* context_;
  std::atomic<LONGLONG> due_{kNoneDue};
  std::atomic<int> running_{0};
};

// Has every read that fell due done (cheap when none has). The points call it; a device model calls it
// before it answers a query about what it has read.
void RunDue();

}  // namespace platform::km::dma
