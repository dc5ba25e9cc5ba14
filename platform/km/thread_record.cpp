// Thread records: lazily created for any thread that touches the kernel, ended when the thread ends.
#include "platform/km/thread_record.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/kernel_lock.h"
#include "platform/km/list_entry.h"
#include "platform/km/object_manager.h"
#include "platform/km/system_thread.h"
#include "platform/km/verifier.h"

namespace platform::km::detail {
namespace {

std::atomic<ULONG_PTR> gNextThreadId{1};

// Holds the calling thread's record; its destructor runs when the thread ends.
struct Holder {
  KTHREAD* thread = nullptr;
  ~Holder() {
    if (thread == nullptr) return;
    EndThread(thread, thread->exitStatus == STATUS_PENDING ? STATUS_SUCCESS : thread->exitStatus);
    ObfDereferenceObject(thread);
  }
};

thread_local Holder tHolder;

// Threads held at their first kernel call, for tests (HoldUnknownThreads).
struct UnknownHold {
  std::mutex lock;
  std::condition_variable released;
  bool on = false;
  std::size_t held = 0;
};

UnknownHold& Hold() {
  static auto* hold = new UnknownHold;  // never destroyed: held threads may end during exit
  return *hold;
}

void WaitWhileHeld() {
  UnknownHold& h = Hold();
  std::unique_lock<std::mutex> guard(h.lock);
  if (!h.on) return;
  ++h.held;
  h.released.wait(guard, [&] { return !h.on; });
}

std::set<KTHREAD*>& Live() {
  static auto* live = new std::set<KTHREAD*>;  // never destroyed: threads end during exit
  return *live;
}

}  // namespace

KTHREAD* NewThreadRecord(bool system) {
  auto* t = new KTHREAD;
  InitHeader(&t->Header, ThreadObject, sizeof(DISPATCHER_HEADER), 0);
  InitializeListHead(&t->ownedMutants);
  t->system = system;
  t->id = gNextThreadId.fetch_add(1);
  objects::Create(t, *PsThreadType, [](void* object) { delete static_cast<KTHREAD*>(object); });
  std::lock_guard<std::mutex> guard(DispatcherLock());
  Live().insert(t);
  return t;
}

const std::set<KTHREAD*>& LiveThreadsLocked() { return Live(); }

void MarkServiceThread() {
  // The platform's own threads take their record at once: holding newcomers stands for a busy host's
  // threads, and a held timer or DPC thread would stop the machine.
  if (tHolder.thread == nullptr) tHolder.thread = NewThreadRecord(false);
  KTHREAD* thread = tHolder.thread;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  thread->service = true;
}

}  // namespace platform::km::detail

void platform::km::ParkCurrentThread() { detail::MarkServiceThread(); }

namespace platform::km::detail {

void AdoptThreadRecord(KTHREAD* thread) { tHolder.thread = thread; }

KTHREAD* CurrentThreadIfAny() { return tHolder.thread; }

KTHREAD* CurrentThread() {
  if (tHolder.thread == nullptr) {
    WaitWhileHeld();
    tHolder.thread = NewThreadRecord(false);
  }
  return tHolder.thread;
}

void EndThread(KTHREAD* thread, NTSTATUS status) {
  std::vector<std::string> heldMutexes;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (thread->terminated) return;
    thread->terminated = true;
    Live().erase(thread);
    thread->exitStatus = status;
    thread->apcs.clear();
    // What the thread still owns is abandoned; a kernel mutex held to the end is a driver fault as well.
    while (!IsListEmpty(&thread->ownedMutants)) {
      KMUTANT* m = CONTAINING_RECORD(thread->ownedMutants.Flink, KMUTANT, MutantListEntry);
      if (m->ApcDisable != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(m));
        heldMutexes.push_back(text);
      }
      AbandonMutantLocked(m);
    }
    thread->Header.SignalState = 1;
    WakeWaiters(&thread->Header);
  }
  for (const auto& m : heldMutexes) {
    verifier::Stop(verifier::StopCode::MutexHeldAtThreadExit,
                   "thread " + std::to_string(thread->id) + " ended holding kernel mutex " + m);
  }
}

}  // namespace platform::km::detail

namespace platform::km::threads {

void HoldUnknownThreads(bool on) {
  detail::UnknownHold& h = detail::Hold();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    h.on = on;
    if (on) h.held = 0;
  }
  if (!on) h.released.notify_all();
}

std::size_t UnknownThreadsHeld() {
  detail::UnknownHold& h = detail::Hold();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.held;
}

}  // namespace platform::km::threads
