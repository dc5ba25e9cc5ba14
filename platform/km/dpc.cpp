// DPC queues, one per simulated processor, each served by its own DPC thread at DISPATCH_LEVEL.
#include "platform/km/dpc.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/dma_sync.h"
#include "platform/km/dpc_interrupt.h"
#include "platform/km/dpc_signal_hold.h"
#include "platform/km/irql.h"
#include "platform/km/list_entry.h"
#include "platform/km/module_owner.h"
#include "platform/km/spin_lock.h"
#include "platform/km/symbolize.h"
#include "platform/km/thread_record.h"
#include "platform/km/verifier.h"

namespace {

constexpr ULONG kMaxProcessors = 64;

struct Processor {
  ULONG index = 0;
  LIST_ENTRY queue;
  LIST_ENTRY held;  // DPCs taken from `queue` while held: still queued, waiting for their release
  std::condition_variable wake;
  bool running = false;  // a routine taken from `queue` has not returned yet
  // A thread acting as an interrupt took this processor and runs the DPCs it queued itself, and those
  // their routines queue on it (`own`, still queued); the processor's own DPC thread stays asleep until
  // it lets go, and then runs whatever other threads queued meanwhile.
  bool claimed = false;
  std::vector<const KDPC*> own;
};

struct DpcState {
  std::mutex lock;
  std::vector<Processor*> processors;
  ULONG count = platform::km::dpc::kDefaultProcessors;
  bool started = false;
  std::atomic<ULONG> nextProcessor{0};
  std::vector<const KDPC*> holds;
};

DpcState& D() {
  static auto* state = new DpcState;  // never destroyed: DPC threads run until the process ends
  return *state;
}

// The service threads' CPU clocks, and the CPU time the routines they ran took while measured.
struct ServiceCpu {
  std::mutex lock;
  std::vector<clockid_t> clocks;
  std::atomic<bool> measuring{false};
  std::atomic<long long> routineNanoseconds{0};
};
ServiceCpu& Service() {
  static auto* service = new ServiceCpu;  // never destroyed: its threads run until the process ends
  return *service;
}

long long CpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A routine's time, while measured: a DPC routine runs to its end without waiting, so its elapsed time is
// its CPU time unless the host takes the core meanwhile. The steady clock is read without entering the
// kernel; a thread's CPU clock takes a system call (some 0.2 us on a KVM guest) that the timer thread would
// make twice a millisecond for the routines it runs, counted to the platform being measured.
long long RoutineNanoseconds() { return CpuNanoseconds(CLOCK_MONOTONIC); }

thread_local bool tServiceThread = false;
thread_local int tProcessor = -1;
thread_local bool tDpcThread = false;
// Set on a thread acting as an interrupt; the processor it claimed on the way.
thread_local bool tInterrupt = false;
thread_local Processor* tClaimed = nullptr;
thread_local Processor* tDraining = nullptr;  // the claimed processor whose DPCs this thread runs now
thread_local int tDispatchDepth = 0;          // dispatch routines the thread is in

// A DPC routine leaves its processor as it found it: at DISPATCH_LEVEL with no spin lock held. A lock
// left held is freed here, after the stop, so the next routine on this processor does not deadlock.
void CheckReturnedClean(PKDEFERRED_ROUTINE routine) {
  auto name = [routine] { return platform::verifier::DescribeAddress(reinterpret_cast<const void*>(routine)); };
  for (PKSPIN_LOCK held : platform::km::SpinLocksHeldByCurrentThread()) {
    char lock[40];
    std::snprintf(lock, sizeof lock, "%p", static_cast<void*>(held));
    platform::verifier::Stop(platform::verifier::StopCode::DpcHoldsSpinLock,
                             "DPC routine " + name() + " returned holding spin lock " + lock);
    platform::km::ForceReleaseSpinLock(held);
  }
  KIRQL irql = KeGetCurrentIrql();
  if (irql != DISPATCH_LEVEL) {
    platform::verifier::Stop(platform::verifier::StopCode::DpcIrqlMismatch,
                             "DPC routine " + name() + " returned at IRQL " + std::to_string(irql));
    platform::km::SetCurrentIrql(DISPATCH_LEVEL);
  }
}

// Takes the head of `p`'s queue and runs it, the lock let go meanwhile; a held DPC is set aside instead.
void RunHead(Processor* p, std::unique_lock<std::mutex>& lock) {
  DpcState& d = D();
  KDPC* dpc = CONTAINING_RECORD(RemoveHeadList(&p->queue), KDPC, DpcListEntry);
  if (!p->own.empty()) std::erase(p->own, dpc);
  if (std::find(d.holds.begin(), d.holds.end(), dpc) != d.holds.end()) {
    InsertTailList(&p->held, &dpc->DpcListEntry);
    return;
  }
  dpc->DpcData = nullptr;
  p->running = true;
  // Copied under the lock: once dequeued the DPC may be queued again, or freed by its own routine.
  PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
  PVOID context = dpc->DeferredContext;
  PVOID argument1 = dpc->SystemArgument1;
  PVOID argument2 = dpc->SystemArgument2;
  lock.unlock();
  const bool timed = tServiceThread && Service().measuring.load(std::memory_order_relaxed);
  const long long start = timed ? RoutineNanoseconds() : 0;
  // Device reads that fell due happen before the routine can write what they read (timed with it: a
  // device model counts them as its own work).
  platform::km::dma::RunDue();
  routine(dpc, context, argument1, argument2);
  CheckReturnedClean(routine);
  if (timed) Service().routineNanoseconds += RoutineNanoseconds() - start;
  lock.lock();
  p->running = false;
}

void DpcThread(Processor* p) {
  platform::km::dpc::detail::CountAsServiceThread();
  tDpcThread = true;
  tProcessor = static_cast<int>(p->index);
  // Idle between routines outside every dispatcher wait: the clock's quiescence reads its queue instead.
  platform::km::detail::MarkServiceThread();
  platform::km::SetCurrentIrql(DISPATCH_LEVEL);
  std::unique_lock<std::mutex> lock(D().lock);
  for (;;) {
    while (IsListEmpty(&p->queue) || p->claimed) p->wake.wait(lock);
    RunHead(p, lock);
  }
}

// With the lock held.
void StartLocked() {
  DpcState& d = D();
  if (d.started) return;
  d.started = true;
  for (ULONG i = 0; i < d.count; ++i) {
    auto* p = new Processor;
    p->index = i;
    InitializeListHead(&p->queue);
    InitializeListHead(&p->held);
    d.processors.push_back(p);
  }
  for (Processor* p : d.processors) std::thread(DpcThread, p).detach();
}

ULONG CurrentProcessorLocked() {
  DpcState& d = D();
  if (tProcessor < 0) tProcessor = static_cast<int>(d.nextProcessor.fetch_add(1) % d.count);
  return static_cast<ULONG>(tProcessor) % d.count;
}

// With the lock held: the calling thread takes its own processor, idle but for `dpc` just queued there, to
// run that processor's queue itself (RunClaimedQueue) instead of waking its DPC thread.
bool ClaimIdleLocked(Processor* p, ULONG target, const KDPC* dpc) {
  if (tClaimed != nullptr || target != CurrentProcessorLocked() || p->running ||
      p->queue.Flink != &dpc->DpcListEntry || p->queue.Blink != &dpc->DpcListEntry)
    return false;
  p->claimed = true;
  p->own.push_back(dpc);
  tClaimed = p;
  return true;
}

// A dispatch routine queueing a DPC below DISPATCH_LEVEL: the processor takes the DPC interrupt as soon as
// the call lowers its IRQL again, so, when its processor is idle, the routine runs on the calling thread
// before the call returns, as on Windows, and no DPC thread wakes for it. A low-importance DPC waits for the
// processor's DPC thread, and so does one the machine's own code queues (it may hold its locks) or one
// queued outside a dispatch routine (a test's thread may wait for its own DPC to run elsewhere).
bool MayRunAtOnce(const KDPC* dpc, const void* caller) {
  if (tDispatchDepth == 0 || tInterrupt || tDpcThread || tClaimed != nullptr ||
      dpc->Importance == LowImportance || platform::km::PeekCurrentIrql() >= DISPATCH_LEVEL)
    return false;
  static const void* const self =
      platform::km::detail::ModuleBaseOf(reinterpret_cast<const void*>(&KeInsertQueueDpc));
  const void* module = platform::km::detail::ModuleBaseOf(caller);
  return module != nullptr && module != self;
}

struct FlushState {
  std::mutex lock;
  std::condition_variable done;
  ULONG remaining = 0;
};

void FlushMarker(KDPC*, PVOID context, PVOID, PVOID) {
  auto* state = static_cast<FlushState*>(context);
  std::lock_guard<std::mutex> guard(state->lock);
  if (--state->remaining == 0) state->done.notify_all();
}

}  // namespace

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = 19;  // DpcObject
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

__attribute__((noinline)) BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  DpcState& d = D();
  const bool atOnce = MayRunAtOnce(Dpc, __builtin_return_address(0));
  std::unique_lock<std::mutex> lock(d.lock);
  StartLocked();
  if (Dpc->DpcData != nullptr) return FALSE;
  ULONG target = Dpc->Number != 0 ? static_cast<ULONG>(Dpc->Number - 1) % d.count : CurrentProcessorLocked();
  Processor* p = d.processors[target];
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  if (Dpc->Importance == HighImportance) {
    InsertHeadList(&p->queue, &Dpc->DpcListEntry);
  } else {
    InsertTailList(&p->queue, &Dpc->DpcListEntry);
  }
  Dpc->DpcData = p;
  // An interrupt queues its DPC on its own processor; when the processor is idle the interrupt's thread
  // runs the queue itself once it is done, sparing a wake-up of the processor's DPC thread.
  if (p->claimed) {
    if (tClaimed == p || tDraining == p) p->own.push_back(Dpc);
    return TRUE;  // the processor's DPC thread is woken when the claim ends
  }
  if (tInterrupt && ClaimIdleLocked(p, target, Dpc)) return TRUE;
  if (atOnce && ClaimIdleLocked(p, target, Dpc)) {
    lock.unlock();
    platform::km::dpc::RunClaimedQueue();
    return TRUE;
  }
  p->wake.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  std::lock_guard<std::mutex> guard(D().lock);
  if (Dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  std::erase(static_cast<Processor*>(Dpc->DpcData)->own, Dpc);
  Dpc->DpcData = nullptr;
  return TRUE;
}

bool platform::km::dpc::QueuesIdle() {
  DpcState& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  for (const Processor* p : d.processors)
    if (p->running || !IsListEmpty(&p->queue)) return false;
  return true;
}

void KeFlushQueuedDpcs() {
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) return;
  DpcState& d = D();
  FlushState state;
  std::array<KDPC, kMaxProcessors> markers;
  ULONG queued = 0;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    StartLocked();
    // A marker at the tail of every busy queue: once each has run, so has everything queued before it. A
    // processor with nothing queued and no routine running has nothing to wait for.
    for (std::size_t i = 0; i < d.processors.size(); ++i) {
      Processor* p = d.processors[i];
      if (!p->running && IsListEmpty(&p->queue)) continue;
      KeInitializeDpc(&markers[i], FlushMarker, &state);
      InsertTailList(&p->queue, &markers[i].DpcListEntry);
      markers[i].DpcData = p;
      ++queued;
      p->wake.notify_one();
    }
    // Set before the lock goes: no marker runs before that.
    state.remaining = queued;
  }
  if (queued == 0) return;
  platform::km::dpc_signal_hold::detail::Flushing();
  std::unique_lock<std::mutex> lock(state.lock);
  state.done.wait(lock, [&] { return state.remaining == 0; });
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number) {
  Dpc->Number = static_cast<USHORT>(static_cast<UCHAR>(Number) + 1);
}

ULONG KeGetCurrentProcessorNumber() {
  std::lock_guard<std::mutex> guard(D().lock);
  return CurrentProcessorLocked();
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
  ULONG count = platform::km::dpc::ProcessorCount();
  if (ActiveProcessors != nullptr) *ActiveProcessors = (KAFFINITY{1} << count) - 1;
  return count;
}

namespace platform::km::dpc {

void SetProcessorCount(ULONG count) {
  DpcState& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.started && count >= 1 && count <= kMaxProcessors) d.count = count;
}

ULONG ProcessorCount() {
  std::lock_guard<std::mutex> guard(D().lock);
  return D().count;
}

bool OnDpcThread() { return tDpcThread; }

void MeasureServiceCpu(bool on) { Service().measuring = on; }

double ServiceCpuSeconds() {
  ServiceCpu& s = Service();
  long long total = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (clockid_t clock : s.clocks) total += CpuNanoseconds(clock);
  }
  return static_cast<double>(total - s.routineNanoseconds.load()) / 1e9;
}

namespace detail {
void CountAsServiceThread() {
  tServiceThread = true;
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return;
  std::lock_guard<std::mutex> guard(Service().lock);
  Service().clocks.push_back(clock);
}
}  // namespace detail

detail::DispatchScope::DispatchScope() { ++tDispatchDepth; }
detail::DispatchScope::~DispatchScope() { --tDispatchDepth; }

Interrupt::Interrupt() { tInterrupt = true; }
Interrupt::~Interrupt() { tInterrupt = false; }

void RunClaimedQueue() {
  Processor* p = tClaimed;
  if (p == nullptr) return;
  tClaimed = nullptr;
  const KIRQL old = KeGetCurrentIrql();
  platform::km::SetCurrentIrql(DISPATCH_LEVEL);
  tDpcThread = true;
  {
    std::unique_lock<std::mutex> lock(D().lock);
    tDraining = p;
    // In queue order, up to the last of its own: a DPC another thread queued ahead of them runs here too.
    while (!p->own.empty() && !IsListEmpty(&p->queue)) RunHead(p, lock);
    tDraining = nullptr;
    p->own.clear();
    p->claimed = false;
    if (!IsListEmpty(&p->queue)) p->wake.notify_one();
  }
  tDpcThread = false;
  platform::km::SetCurrentIrql(old);
}

void Hold(PRKDPC Dpc) {
  DpcState& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  if (std::find(d.holds.begin(), d.holds.end(), Dpc) == d.holds.end()) d.holds.push_back(Dpc);
}

void Release(PRKDPC Dpc) {
  DpcState& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  d.holds.erase(std::remove(d.holds.begin(), d.holds.end(), Dpc), d.holds.end());
  for (Processor* p : d.processors) {
    for (LIST_ENTRY* e = p->held.Flink; e != &p->held; e = e->Flink) {
      if (CONTAINING_RECORD(e, KDPC, DpcListEntry) != Dpc) continue;
      RemoveEntryList(e);
      InsertTailList(&p->queue, e);
      p->wake.notify_one();
      return;
    }
  }
}

bool RangeHoldsQueuedDpc(const void* address, SIZE_T size) {
  auto begin = static_cast<const char*>(address);
  DpcState& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  for (Processor* p : d.processors) {
    for (LIST_ENTRY* list : {&p->queue, &p->held}) {
      for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
        auto dpc = reinterpret_cast<const char*>(CONTAINING_RECORD(e, KDPC, DpcListEntry));
        if (dpc >= begin && dpc < begin + size) return true;
      }
    }
  }
  return false;
}

}  // namespace platform::km::dpc
