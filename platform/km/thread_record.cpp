// Thread records: lazily created for any thread that touches the kernel, ended when the thread ends.
#include "platform/km/thread_record.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/km/kernel_lock.h"
#include "platform/km/list_entry.h"
#include "platform/km/object_manager.h"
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
  KTHREAD* thread = CurrentThread();
  std::lock_guard<std::mutex> guard(DispatcherLock());
  thread->service = true;
}

}  // namespace platform::km::detail

void platform::km::ParkCurrentThread() { detail::MarkServiceThread(); }

namespace platform::km::detail {

void AdoptThreadRecord(KTHREAD* thread) { tHolder.thread = thread; }

KTHREAD* CurrentThreadIfAny() { return tHolder.thread; }

KTHREAD* CurrentThread() {
  if (tHolder.thread == nullptr) tHolder.thread = NewThreadRecord(false);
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
