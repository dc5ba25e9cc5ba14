// Work items: routines queued to the machine's system worker thread, run at PASSIVE_LEVEL. A queued item
// holds a reference on its device object, so the device cannot go away under it.
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/km/dma_sync.h"
#include "platform/km/io_internal.h"
#include "platform/km/thread_record.h"
#include "platform/km/work_item_signal_hold.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

struct IO_WORKITEM {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
  bool queued;
};

namespace {
constexpr ULONG kWorkItemTag = platform::km::pool::MakeTag("IoWk");

struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<PIO_WORKITEM> queue;
  bool running = false;  // an item is being run
  bool started = false;
};
Worker& TheWorker() {
  static auto* w = new Worker();  // the thread lives as long as the process
  return *w;
}

void WorkerLoop() {
  platform::km::work_item_signal_hold::detail::workItemThread = true;
  // Idle between items outside every dispatcher wait: the clock's quiescence reads the queue instead.
  platform::km::detail::MarkServiceThread();
  Worker& w = TheWorker();
  std::unique_lock<std::mutex> l(w.lock);
  while (true) {
    w.wake.wait(l, [&] { return !w.queue.empty(); });
    PIO_WORKITEM item = w.queue.front();
    w.queue.pop_front();
    w.running = true;
    PDEVICE_OBJECT device = item->device;
    PIO_WORKITEM_ROUTINE routine = item->routine;
    PVOID context = item->context;
    item->queued = false;  // the routine may queue its item again or free it
    l.unlock();
    platform::km::dma::RunDue();  // before the routine can write what a device reads
    routine(device, context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      Stop(StopCode::IrqlNotLessOrEqual,
           "a work item routine returned at IRQL " + std::to_string(KeGetCurrentIrql()));
      platform::km::SetCurrentIrql(PASSIVE_LEVEL);
    }
    ObDereferenceObject(device);
    l.lock();
    w.running = false;
    if (w.queue.empty()) w.idle.notify_all();
  }
}
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  // Accounted to the caller, so a work item a driver never frees is a leak at its unload.
  auto* item = static_cast<PIO_WORKITEM>(platform::km::pool::AllocateFor(
      NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag, __builtin_return_address(0)));
  if (!item) return nullptr;
  *item = IO_WORKITEM{DeviceObject, nullptr, nullptr, false};
  return item;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  if (!platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem")) return;
  Worker& w = TheWorker();
  std::lock_guard<std::mutex> g(w.lock);
  if (IoWorkItem->queued) {
    Stop(StopCode::IrpMisuse,
         "IoQueueWorkItem of work item " + Hex(IoWorkItem) + ", which is already queued");
    return;
  }
  IoWorkItem->routine = WorkerRoutine;
  IoWorkItem->context = Context;
  IoWorkItem->queued = true;
  ObReferenceObject(IoWorkItem->device);
  w.queue.push_back(IoWorkItem);
  if (!w.started) {
    w.started = true;
    std::thread(WorkerLoop).detach();
  }
  w.wake.notify_one();
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  {
    Worker& w = TheWorker();
    std::lock_guard<std::mutex> g(w.lock);
    if (IoWorkItem->queued) {
      Stop(StopCode::IrpMisuse,
           "IoFreeWorkItem of work item " + Hex(IoWorkItem) + " while it is still queued");
      return;
    }
  }
  ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

namespace platform::km::io {
bool WorkItemsIdle() {
  Worker& w = TheWorker();
  std::lock_guard<std::mutex> g(w.lock);
  return w.queue.empty() && !w.running;
}

void FlushWorkItems() {
  Worker& w = TheWorker();
  std::unique_lock<std::mutex> l(w.lock);
  w.idle.wait(l, [&] { return w.queue.empty() && !w.running; });
}
}  // namespace platform::km::io
