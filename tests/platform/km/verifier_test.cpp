// Each verifier stop fires on a deliberately faulty snippet, the faulty call returns safely, and a clean
// run of the same routines reports nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/km/pnp.h"
#include "platform/km/verifier_gtest.h"
#include "platform/km/xstate.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "tests/platform/io/fake_bus.h"
#include "tests/platform/km/km_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer through __SANITIZE_ADDRESS__ and Clang through
// __has_feature(address_sanitizer). Either path defines KM_TEST_ASAN, which gates the sanitizer
// header, the unpoisoning in pool_overrun and the freed-memory death tests at the end of the file.
#define KM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_TEST_ASAN 1
#endif
#endif
#ifdef KM_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using platform::verifier::ScopedCapture;
using platform::verifier::StopCode;

// Every pool block in this file is allocated with this tag. pool_tag_mismatch frees with a
// different tag on purpose, and the freed-pool death test expects the report to quote 'Vrfy'.
constexpr ULONG kTag = platform::km::pool::MakeTag("Vrfy");

// One row per verifier stop. snippet must raise at least one stop, and every stop it raises must
// carry `expected`. cleanTwin is optional: only rows whose std::function is non-empty reach the
// VerifierCleanTwin suite through WithCleanTwin.
struct FaultCase {
  const char* name;
  StopCode expected;
  std::function<void()> snippet;
  std::function<void()> cleanTwin = {};  // the same routines used correctly: no stop
};
// gtest calls PrintTo to describe a parameter, so a failing case is shown by its name instead of a
// byte dump of the std::function members.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Restores exactly the IRQL saved before the raise. A body that raises or lowers on its own and
// returns still ends back at the caller's level, which both parameterised tests check as
// PASSIVE_LEVEL.
void AtDispatch(const std::function<void()>& body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  body();
  KeLowerIrql(old);
}

// The stand-in driver library (test_driver_module.cpp) as the PnP manager loads it: its DriverEntry does one
// thing, tidily or leaving it behind, and fails, so the driver is unloaded with the verifier's checks at once.
enum TestDriverThing { kOpenKey, kSetPeriodicTimer, kStartSystemThread, kSetTimerResolution };

// The function-local static runs dlopen once, and its initialisation is thread-safe. Every lookup
// therefore shares one mapping, and the handle is never closed, so the module stays mapped even
// while one of its threads is still running.
template <typename Fn>
Fn* TestDriverExport(const char* name) {
  static void* module = dlopen(ORVANE_TEST_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);  // kept: one mapping
  return reinterpret_cast<Fn*>(dlsym(module, name));
}

// DriverEntry fails every time, so DeviceArrived returns its STATUS_UNSUCCESSFUL and the service
// is left unloaded. The verifier's unload checks run inside that call. The PDO, the device and the
// service are then removed again, so the next call starts from an empty install.
void LoadTestDriver(TestDriverThing thing, bool leave) {
  namespace pnp = platform::km::pnp;
  // This has to come before DeviceArrived, because DriverEntry reads the choice while
  // DeviceArrived is running.
  TestDriverExport<void(TestDriverThing, bool)>("TestDriverLeave")(thing, leave);
  const std::u16string hwid = u"USB\\VID_0000&PID_7E57";
  ASSERT_EQ(pnp::InstallService(u"VerifierTestDriver", {ORVANE_TEST_DRIVER_MODULE, nullptr, nullptr}, {hwid}),
            STATUS_SUCCESS);
  testing_bus::FakeBus bus;
  PDEVICE_OBJECT pdo = bus.NewPdo();
  EXPECT_EQ(pnp::DeviceArrived(pdo, {hwid}, u"USB\\VERIFIER\\1"), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"VerifierTestDriver"));
  bus.Unplug(pdo);
  pnp::DeviceRemoved(pdo);
  pnp::UninstallService(u"VerifierTestDriver");
}

// A thread the test driver left running: its module stayed mapped; let the thread end.
void ReleaseTestDriverThread(std::size_t running) {
  // `running` is the thread count sampled before the driver loaded. Once the module lets its
  // thread end, the wait holds until the count falls back to it, so later cases do not see the
  // driver's thread.
  TestDriverExport<void()>("TestDriverReleaseThread")();
  km_test::WaitFor([running] { return platform::km::threads::RunningSystemThreads() == running; });
}

// A program that exits on its own, with or without closing the event it made.
void ProcessExits(bool closeTheEvent) {
  // Call runs the lambda inside the new process, so the event handle belongs to that process's
  // table. Exit then Join makes the exit-time handle check run before this function returns, and
  // that is where the open handle is reported.
  auto process = platform::win32::Process::Create({});
  process->Call([closeTheEvent] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (closeTheEvent) CloseHandle(event);
  });
  process->Exit(0);
  process->Join();
}

// With otherThread set, the second thread's leave is refused with CriticalSectionNotOwner, and the
// owner's own leave still balances the enter. Without it this is a plain enter and leave pair, the
// clean twin.
void LeaveCriticalSectionOn(bool otherThread) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  if (otherThread) std::thread([&] { LeaveCriticalSection(&section); }).join();  // refused: still ours
  LeaveCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // free again, so the refused leave changed nothing
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

// Context lives on this stack frame. KeFlushQueuedDpcs returns only after the queued DPC has run,
// which keeps the lock and the flag valid for the whole routine.
void DpcReleasesItsLock(bool release) {
  struct Context {
    KSPIN_LOCK lock;
    bool release;
  } context{0, release};
  KeInitializeSpinLock(&context.lock);
  KDPC dpc;
  // The routine is a capture-less lambda so that it converts to the plain function pointer a DPC
  // needs. Its state arrives through DeferredContext, which is &context.
  KeInitializeDpc(
      &dpc,
      [](KDPC*, PVOID c, PVOID, PVOID) {
        auto* ctx = static_cast<Context*>(c);
        KeAcquireSpinLockAtDpcLevel(&ctx->lock);
        if (ctx->release) KeReleaseSpinLockFromDpcLevel(&ctx->lock);
      },
      &context);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_TRUE(KeTestSpinLock(&context.lock));  // freed either way: by the routine or after the stop
}

// A device of a test driver whose every dispatch routine runs `gDispatch`, and one request to it built at
// PASSIVE_LEVEL: sent while the device lives, after IoDeleteDevice with a reference still held, or after
// the last reference went too.
enum class DeviceFate { Live, DeletedButReferenced, Freed };
// The MajorFunction entries are capture-less lambdas, which are plain function pointers. This
// global is the only way per-call state reaches them: SendToDevice sets it and clears it before
// returning.
std::function<NTSTATUS(PIRP)> gDispatch;
// METHOD_BUFFERED with no input or output buffer. The dispatch routines only complete the request,
// so the code itself is never examined.
constexpr ULONG kTestIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS CompleteAtPassive(PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Live: dispatch runs once and the IRP completes with STATUS_SUCCESS. DeletedButReferenced and
// Freed: IoCallDriver refuses without calling dispatch and completes the IRP with
// STATUS_NO_SUCH_DEVICE. The IRP is built while the device still exists, because building it needs
// a valid target.
void SendToDevice(DeviceFate fate, std::function<NTSTATUS(PIRP)> dispatch = CompleteAtPassive) {
  int calls = 0;
  // Captures locals by reference, so the lambda is valid only while this frame lives. That is why
  // gDispatch is reset on the last line.
  gDispatch = [&calls, &dispatch](PIRP irp) {
    ++calls;
    return dispatch(irp);
  };
  PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"VerifierTestDevice");
  for (auto& f : driver->MajorFunction) f = [](PDEVICE_OBJECT, PIRP irp) { return gDispatch(irp); };
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  // Clearing DO_DEVICE_INITIALIZING lets the device take requests, the step a driver performs once
  // its device is ready.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The I/O manager fills iosb and signals `done` on completion. The checks below read
  // iosb.Status, not the return of IoCallDriver.
  PIRP irp = IoBuildDeviceIoControlRequest(kTestIoctl, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // The extra reference must be taken before IoDeleteDevice. Otherwise the deletion drops the last
  // reference and the case becomes Freed.
  if (fate == DeviceFate::DeletedButReferenced) ObReferenceObject(device);
  if (fate != DeviceFate::Live) IoDeleteDevice(device);
  NTSTATUS status = IoCallDriver(device, irp);
  // Wait only on STATUS_PENDING. A request completed synchronously, or refused, has already
  // signalled `done`.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_TRUE(KeReadStateEvent(&done));  // completed either way: by the driver or by the refusal
  EXPECT_EQ(calls, fate == DeviceFate::Live ? 1 : 0);
  EXPECT_EQ(iosb.Status, fate == DeviceFate::Live ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
  // Clean-up mirrors the fate. A live device is deleted now, and the held reference of
  // DeletedButReferenced is dropped, which frees that device.
  if (fate == DeviceFate::Live) IoDeleteDevice(device);
  if (fate == DeviceFate::DeletedButReferenced) ObDereferenceObject(device);
  platform::km::io::DeleteDriverObject(driver);
  gDispatch = nullptr;
}

// The dispatch routine completes its request at `irql`.
// Saving the extended register state is refused above DISPATCH_LEVEL.
void SaveExtendedStateAt(KIRQL irql) {
  KIRQL old;
  KeRaiseIrql(irql, &old);
  XSTATE_SAVE state;
  const NTSTATUS status = KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &state);
  if (NT_SUCCESS(status)) KeRestoreExtendedProcessorState(&state);
  KeLowerIrql(old);
  EXPECT_EQ(NT_SUCCESS(status), irql <= DISPATCH_LEVEL);
}

// The routine raises, completes and lowers inside the dispatch routine of a live device.
// HIGH_LEVEL is the faulty case and DISPATCH_LEVEL the clean twin; both still complete the
// request.
void CompleteRequestAt(KIRQL irql) {
  SendToDevice(DeviceFate::Live, [irql](PIRP irp) {
    KIRQL old;
    KeRaiseIrql(irql, &old);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    return STATUS_SUCCESS;
  });
}

// `device` stays null when creation is refused, so only a created device is deleted.
// IoCreateDevice succeeds only at PASSIVE_LEVEL, as the expectation spells out.
void CreateDeviceAt(KIRQL irql) {
  PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"VerifierTestDevice");
  PDEVICE_OBJECT device = nullptr;
  KIRQL old;
  KeRaiseIrql(irql, &old);
  NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  KeLowerIrql(old);
  EXPECT_EQ(NT_SUCCESS(status), irql == PASSIVE_LEVEL);
  if (device) IoDeleteDevice(device);
  platform::km::io::DeleteDriverObject(driver);
}

// The request is built at `irql` and, when built, sent from PASSIVE_LEVEL.
void BuildIoctlRequestAt(KIRQL irql) {
  // Every major function completes synchronously through CompleteAtPassive, so IoCallDriver
  // returns STATUS_SUCCESS and `done` never needs a wait.
  PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"VerifierTestDevice");
  for (auto& f : driver->MajorFunction) f = [](PDEVICE_OBJECT, PIRP irp) { return CompleteAtPassive(irp); };
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  KIRQL old;
  KeRaiseIrql(irql, &old);
  PIRP irp = IoBuildDeviceIoControlRequest(kTestIoctl, device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  KeLowerIrql(old);
  EXPECT_EQ(irp != nullptr, irql == PASSIVE_LEVEL);
  if (irp) {
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
  }
  IoDeleteDevice(device);
  platform::km::io::DeleteDriverObject(driver);
}

// KeSetEvent with Wait TRUE, then the wait it promises or something else.
void SetEventThenWait(bool wait) {
  // With Wait TRUE, KeSetEvent promises that the caller's next call is a wait. The notification
  // event is already signalled, so the kept promise returns STATUS_SUCCESS at once. The else
  // branch makes pool calls instead of the wait.
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  KeSetEvent(&e, IO_NO_INCREMENT, TRUE);
  if (wait) {
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  } else {
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), kTag);  // at the raised IRQL
  }
}

// An event in pool, set before or after the block is freed.
void SetEventInPool(bool afterFree) {
  // KeSetEvent returns the previous state, which is 0 both ways: the live event was never
  // signalled, and on freed pool the call is refused.
  auto* e = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kTag));
  KeInitializeEvent(e, NotificationEvent, FALSE);
  if (afterFree) ExFreePoolWithTag(e, kTag);
  EXPECT_EQ(KeSetEvent(e, IO_NO_INCREMENT, FALSE), 0);
  if (!afterFree) ExFreePoolWithTag(e, kTag);
}

// An MDL over pool, mapped before or after IoFreeMdl.
void MapMdl(bool afterFree) {
  // In the clean case the mapping of an MDL over nonpaged pool is expected to be the buffer's own
  // address. A freed MDL maps to nullptr. The pool buffer outlives the MDL in both cases and is
  // freed last.
  void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
  PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  if (afterFree) IoFreeMdl(mdl);
  PVOID va = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
  EXPECT_EQ(va, afterFree ? nullptr : buffer);
  if (!afterFree) {
    MmUnmapLockedPages(va, mdl);
    IoFreeMdl(mdl);
  }
  ExFreePoolWithTag(buffer, kTag);
}

// Each row's name is the test name in both suites, so names must be unique and valid identifiers.
const FaultCase kFaults[] = {
    {"raise_irql_down", StopCode::IrqlNotGreaterOrEqual,
     [] {
       // Raising to PASSIVE_LEVEL from DISPATCH_LEVEL is a drop in IRQL, and that is what the stop
       // reports.
       AtDispatch([] {
         KIRQL old;
         KeRaiseIrql(PASSIVE_LEVEL, &old);
       });
     }},
    {"lower_irql_up", StopCode::IrqlNotLessOrEqual, [] { KeLowerIrql(DISPATCH_LEVEL); }},
    {"wait_at_dispatch", StopCode::WaitAtDispatch,
     [] {
       KEVENT e;
       KeInitializeEvent(&e, NotificationEvent, FALSE);
       // Nothing ever signals e, so a wait that is carried out ends in STATUS_TIMEOUT.
       LARGE_INTEGER timeout = km_test::Relative(1);
       AtDispatch([&] {
         EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
       });
     }},
    {"delay_at_dispatch", StopCode::WaitAtDispatch,
     [] {
       LARGE_INTEGER interval = km_test::Relative(10 * km_test::kMs);
       AtDispatch([&] { KeDelayExecutionThread(KernelMode, FALSE, &interval); });
     }},
    {"spin_lock_taken_twice", StopCode::SpinLockRecursive,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL a, b;
       // The first acquire leaves the thread at DISPATCH_LEVEL holding the lock.
       KeAcquireSpinLock(&lock, &a);
       KeAcquireSpinLock(&lock, &b);  // returns without taking it again
       // A single release matches the single acquisition that took effect. KeLowerIrql(a) then
       // returns to the IRQL the first acquire saved.
       KeReleaseSpinLock(&lock, b);
       KeLowerIrql(a);
     }},
    {"spin_lock_released_by_other_thread", StopCode::SpinLockNotOwner,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
       // The second thread does not own the lock, so its release is refused and the owner releases
       // it afterwards.
       std::thread([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).join();
       EXPECT_FALSE(KeTestSpinLock(&lock));  // still ours
       KeReleaseSpinLock(&lock, old);
     }},
    {"in_stack_lock_taken_twice", StopCode::SpinLockRecursive,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KLOCK_QUEUE_HANDLE a, b;
       KeAcquireInStackQueuedSpinLock(&lock, &a);
       // The second acquisition of the same lock through another queue handle is the recursion.
       // Only `a`, the acquisition that took effect, is released.
       KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &b);
       KeReleaseInStackQueuedSpinLock(&a);
     }},
    {"dpc_level_lock_at_passive", StopCode::SpinLockIrql,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       // Taking a DPC-level lock at PASSIVE_LEVEL is the faulty step. The release is made at
       // DISPATCH_LEVEL so that only the acquire is reported.
       KeAcquireSpinLockAtDpcLevel(&lock);
       AtDispatch([&] { KeReleaseSpinLockFromDpcLevel(&lock); });
     }},
    {"semaphore_past_limit", StopCode::SemaphoreLimitExceeded,
     [] {
       KSEMAPHORE s;
       // Count 3 with limit 3 is already at the limit, so releasing 1 would make the count 4.
       KeInitializeSemaphore(&s, 3, 3);
       KeReleaseSemaphore(&s, IO_NO_INCREMENT, 1, FALSE);
     }},
    {"mutex_released_unowned", StopCode::MutexNotOwner,
     [] {
       KMUTEX m;
       // A freshly initialised mutex is signalled and has no owner, so this release comes from a
       // thread that never acquired it.
       KeInitializeMutex(&m, 0);
       KeReleaseMutex(&m, FALSE);
     }},
    {"mutex_polled_at_dispatch", StopCode::MutexIrql,
     [] {
       KMUTEX m;
       KeInitializeMutex(&m, 0);
       // A zero timeout turns the wait into a poll, and even a poll of a mutex at DISPATCH_LEVEL
       // is reported.
       LARGE_INTEGER poll{};
       AtDispatch([&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &poll); });
     }},
    {"thread_ends_holding_mutex", StopCode::MutexHeldAtThreadExit,
     [] {
       KMUTEX m;
       KeInitializeMutex(&m, 0);
       // The thread takes the mutex and exits without releasing it. The next wait then acquires it
       // abandoned, and the release leaves it unowned again.
       std::thread([&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); }).join();
       EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_ABANDONED_WAIT_0);
       KeReleaseMutex(&m, FALSE);
     }},
    {"pool_double_free", StopCode::PoolDoubleFree,
     [] {
       void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
       ExFreePoolWithTag(p, kTag);
       ExFreePoolWithTag(p, kTag);
     }},
    {"pool_bad_pointer", StopCode::PoolBadPointer,
     [] {
       // A stack address that no pool allocation ever returned.
       int local = 0;
       ExFreePool(&local);
     }},
    {"pool_tag_mismatch", StopCode::PoolTagMismatch,
     [] {
       ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), platform::km::pool::MakeTag("Othr"));
     }},
    {"pool_overrun", StopCode::PoolCorruption,
     [] {
       // Bytes 0 to 9 belong to the block, so p[10] is the first byte past it.
       auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, kTag));
#ifdef KM_TEST_ASAN
       ASAN_UNPOISON_MEMORY_REGION(p + 10, 1);  // the sanitizer would catch the write itself
#endif
       p[10] = 0;  // one byte past the end
       ExFreePoolWithTag(p, kTag);
     }},
    {"paged_pool_at_dispatch", StopCode::PoolIrql,
     [] { AtDispatch([] { EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTag), nullptr); }); }},
    {"paged_pool_freed_at_dispatch", StopCode::PoolIrql,
     [] {
       // Allocating paged pool at PASSIVE_LEVEL is allowed; only the free at DISPATCH_LEVEL is the
       // faulty step.
       void* p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
       AtDispatch([&] { ExFreePoolWithTag(p, kTag); });
     }},
    {"pool_zero_bytes", StopCode::PoolZeroSize,
     [] { ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag)); }},
    {"pool_freed_with_timer_set", StopCode::PoolFreeActiveTimer,
     [] {
       auto* t = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag));
       KeInitializeTimer(t);
       // 3600 × 10,000,000 units of 100 ns is one hour, so the timer cannot fire while the case
       // runs.
       KeSetTimer(t, km_test::Relative(3600LL * 10'000'000), nullptr);
       ExFreePoolWithTag(t, kTag);  // refused: the block stays
       // The block survived the refused free, so the timer can still be cancelled, after which the
       // second free succeeds.
       KeCancelTimer(t);
       ExFreePoolWithTag(t, kTag);
     }},
    {"pool_freed_with_dpc_queued", StopCode::PoolFreeQueuedDpc,
     [] {
       // These flags live on this frame. The final KeFlushQueuedDpcs returns only after the
       // blocker DPC has ended, so they outlast its use.
       std::atomic<bool> running{false}, release{false};
       struct Flags {
         std::atomic<bool>* running;
         std::atomic<bool>* release;
       } flags{&running, &release};
       KDPC blocker;
       KeInitializeDpc(
           &blocker,
           [](KDPC*, PVOID c, PVOID, PVOID) {
             auto* f = static_cast<Flags*>(c);
             *f->running = true;
             km_test::WaitFor([f] { return f->release->load(); });
           },
           &flags);
       // The blocker holds processor 0 until `release` is set, so a DPC queued to processor 0
       // after it stays queued while it runs.
       KeSetTargetProcessorDpc(&blocker, 0);
       KeInsertQueueDpc(&blocker, nullptr, nullptr);
       // Waiting until the blocker runs ensures d is queued behind a busy processor rather than
       // run at once.
       km_test::WaitFor([&] { return running.load(); });
       auto* d = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), kTag));
       KeInitializeDpc(
           d, [](KDPC*, PVOID, PVOID, PVOID) {}, nullptr);
       KeSetTargetProcessorDpc(d, 0);
       KeInsertQueueDpc(d, nullptr, nullptr);
       ExFreePoolWithTag(d, kTag);  // refused while queued
       KeRemoveQueueDpc(d);
       ExFreePoolWithTag(d, kTag);
       // The blocker is released only after d has been removed and freed. Setting it earlier could
       // let d run from a freed block.
       release = true;
       KeFlushQueuedDpcs();
     }},
    {"list_entry_removed_twice", StopCode::ListCorruption,
     [] {
       // a and b need no initialisation, because InsertTailList writes both of their links.
       LIST_ENTRY head, a, b;
       InitializeListHead(&head);
       InsertTailList(&head, &a);
       InsertTailList(&head, &b);
       RemoveEntryList(&a);
       // a's links still name head and b. Those entries no longer point back at a, and that check
       // is what reports the list corruption.
       RemoveEntryList(&a);  // a's neighbours no longer point at it
       EXPECT_EQ(head.Flink, &b);
     }},
    {"event_never_initialised", StopCode::UninitializedObject,
     [] {
       // Zero-filled but never passed to KeInitializeEvent. The refused set returns 0.
       KEVENT e{};
       EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
     }},
    {"four_objects_without_wait_blocks", StopCode::TooManyWaitObjects,
     [] {
       // KeWaitForMultipleObjects has only a small built-in set of wait blocks
       // (THREAD_WAIT_OBJECTS, three), so four objects need a caller-supplied array. The events
       // start signalled, so a wait that was accepted would return at once.
       KEVENT e[4];
       PVOID objects[4];
       for (int i = 0; i < 4; ++i) {
         KeInitializeEvent(&e[i], NotificationEvent, TRUE);
         objects[i] = &e[i];
       }
       EXPECT_EQ(
           KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
           STATUS_INVALID_PARAMETER);
     }},
    {"dereference_unknown_object", StopCode::ObjectReferenceUnderflow,
     [] {
       // The address of a plain int was never registered as an object.
       int object = 0;
       ObDereferenceObject(&object);
     }},
    {"reference_unknown_object", StopCode::BadObject,
     [] {
       int object = 0;
       ObReferenceObject(&object);
     }},
    {"close_unknown_handle", StopCode::BadHandle,
     [] { EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE); }},
    {"terminate_outside_system_thread", StopCode::ThreadTerminateMisuse,
     [] { EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER); }},
    {"lookaside_used_after_delete", StopCode::LookasideMisuse,
     [] {
       // The list is deleted, and the allocation that follows is refused with nullptr.
       NPAGED_LOOKASIDE_LIST l;
       ExInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 16, kTag, 0);
       ExDeleteNPagedLookasideList(&l);
       EXPECT_EQ(ExAllocateFromNPagedLookasideList(&l), nullptr);
     }},
    {"dpc_returns_at_passive", StopCode::DpcIrqlMismatch,
     [] {
       KDPC d;
       // A DPC routine must return at DISPATCH_LEVEL. This one lowers to PASSIVE_LEVEL and returns
       // there.
       KeInitializeDpc(
           &d, [](KDPC*, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
       KeInsertQueueDpc(&d, nullptr, nullptr);
       KeFlushQueuedDpcs();
     }},
    {"system_thread_ends_at_dispatch", StopCode::IrqlNotLessOrEqual,
     [] {
       // The thread raises to DISPATCH_LEVEL and ends without lowering. Waiting on the thread
       // object and then dereferencing it leaves no thread behind.
       PKTHREAD t = platform::km::threads::Start(
           [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
           },
           true);
       KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
       ObDereferenceObject(t);
     }},
    {"flush_dpcs_at_dispatch", StopCode::IrqlNotLessOrEqual, [] { AtDispatch([] { KeFlushQueuedDpcs(); }); }},
    {"dpc_returns_holding_spin_lock", StopCode::DpcHoldsSpinLock, [] { DpcReleasesItsLock(false); },
     [] { DpcReleasesItsLock(true); }},
    {"critical_section_left_by_other_thread", StopCode::CriticalSectionNotOwner,
     [] { LeaveCriticalSectionOn(true); }, [] { LeaveCriticalSectionOn(false); }},
    {"process_exits_with_handle_open", StopCode::HandleLeak, [] { ProcessExits(false); },
     [] { ProcessExits(true); }},
    {"driver_unloads_with_kernel_handle_open", StopCode::HandleLeak, [] { LoadTestDriver(kOpenKey, true); },
     [] { LoadTestDriver(kOpenKey, false); }},
    {"driver_unloads_with_periodic_timer_set", StopCode::TimerSetAtUnload,
     [] { LoadTestDriver(kSetPeriodicTimer, true); }, [] { LoadTestDriver(kSetPeriodicTimer, false); }},
    {"driver_unloads_with_system_thread_running", StopCode::ThreadRunningAtUnload,
     [] {
       // Sampled before the load so that ReleaseTestDriverThread can tell when the driver's thread
       // has ended.
       std::size_t running = platform::km::threads::RunningSystemThreads();
       LoadTestDriver(kStartSystemThread, true);
       ReleaseTestDriverThread(running);
     },
     [] { LoadTestDriver(kStartSystemThread, false); }},
    {"driver_unloads_with_timer_resolution_set", StopCode::TimerResolutionAtUnload,
     [] { LoadTestDriver(kSetTimerResolution, true); }, [] { LoadTestDriver(kSetTimerResolution, false); }},
    {"call_driver_on_deleted_device", StopCode::DeviceDeleted,
     [] { SendToDevice(DeviceFate::DeletedButReferenced); }, [] { SendToDevice(DeviceFate::Live); }},
    {"call_driver_on_freed_device", StopCode::UseAfterFree, [] { SendToDevice(DeviceFate::Freed); },
     [] { SendToDevice(DeviceFate::Live); }},
    {"complete_request_above_dispatch", StopCode::IrqlNotLessOrEqual, [] { CompleteRequestAt(HIGH_LEVEL); },
     [] { CompleteRequestAt(DISPATCH_LEVEL); }},
    {"save_extended_state_above_dispatch", StopCode::IrqlNotLessOrEqual,
     [] { SaveExtendedStateAt(HIGH_LEVEL); }, [] { SaveExtendedStateAt(DISPATCH_LEVEL); }},
    {"create_device_at_dispatch", StopCode::IrqlNotLessOrEqual, [] { CreateDeviceAt(DISPATCH_LEVEL); },
     [] { CreateDeviceAt(PASSIVE_LEVEL); }},
    {"build_ioctl_request_at_dispatch", StopCode::IrqlNotLessOrEqual, [] { BuildIoctlRequestAt(DISPATCH_LEVEL); },
     [] { BuildIoctlRequestAt(PASSIVE_LEVEL); }},
    {"set_event_wait_not_followed_by_wait", StopCode::WaitNextNotFollowed, [] { SetEventThenWait(false); },
     [] { SetEventThenWait(true); }},
    {"event_in_freed_pool", StopCode::UseAfterFree, [] { SetEventInPool(true); }, [] { SetEventInPool(false); }},
    {"mdl_mapped_after_free", StopCode::UseAfterFree, [] { MapMdl(true); }, [] { MapMdl(false); }},
};

class VerifierStop : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VerifierStop, FiresOnTheFaultySnippet) {
  const FaultCase& c = GetParam();
  // While this object lives, stops are collected instead of going to the program's handler, so the
  // snippet returns normally.
  ScopedCapture capture;
  c.snippet();
  EXPECT_GE(capture.Count(c.expected), 1u) << "expected " << platform::verifier::StopName(c.expected);
  // Every collected stop must carry the expected code and a non-empty description, so a snippet
  // that raises an extra kind of stop fails.
  for (const auto& stop : capture.Stops()) {
    EXPECT_EQ(stop.code, c.expected) << platform::verifier::StopName(stop.code) << ": " << stop.text;
    EXPECT_FALSE(stop.text.empty());
  }
  // Each snippet must hand back the thread at PASSIVE_LEVEL, including snippets the verifier
  // stopped in mid-sequence.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The generated name is the row's name, so both suites list the same case names.
INSTANTIATE_TEST_SUITE_P(Faults, VerifierStop, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class VerifierCleanTwin : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VerifierCleanTwin, ReportsNothing) {
  ScopedCapture capture;
  // Any stop at all fails the twin, and each stop is reported with its name and text.
  GetParam().cleanTwin();
  for (const auto& stop : capture.Stops())
    ADD_FAILURE() << platform::verifier::StopName(stop.code) << ": " << stop.text;
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A std::function converts to true only when it holds a target, so rows without a twin are left
// out.
std::vector<FaultCase> WithCleanTwin() {
  std::vector<FaultCase> cases;
  for (const auto& c : kFaults)
    if (c.cleanTwin) cases.push_back(c);
  return cases;
}

// Same instantiation prefix as above but a different fixture, so the generated test names do not
// collide.
INSTANTIATE_TEST_SUITE_P(Faults, VerifierCleanTwin, ::testing::ValuesIn(WithCleanTwin()),
                         [](const auto& info) { return std::string(info.param.name); });

// An unloading driver's leftovers are named with the driver's service, and what they would still run with
// the driver's function.
TEST(Verifier, StopsAtUnloadNameTheDriver) {
  ScopedCapture capture;
  LoadTestDriver(kSetPeriodicTimer, true);
  // Exactly one stop of this code. That is what lets the text be read from Stops()[0].
  ASSERT_EQ(capture.Count(StopCode::TimerSetAtUnload), 1u);
  std::string text = capture.Stops()[0].text;
  EXPECT_NE(text.find("driver VerifierTestDriver"), std::string::npos) << text;
  // The text names the service, the timer's period and the routine the timer would still run.
  EXPECT_NE(text.find("periodic every 1 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("TimerDpc"), std::string::npos) << text;
}

// Written by RecordStackInTest and read back after the call through the driver module returns.
std::string gStack;

// noinline keeps a frame of its own for this function. The empty volatile asm after the call keeps
// it from becoming a tail call, which would drop this frame from the stack.
__attribute__((noinline)) void RecordStackInTest() {
  gStack = platform::verifier::CallStack();
  asm volatile("");
}

__attribute__((noinline)) void LowerIrqlUpInTest() {
  KeLowerIrql(HIGH_LEVEL);
  asm volatile("");
}

TEST(Verifier, AStopsReportShowsTheStackOfTheFaultyCall) {
  std::string report;
  // The replacement handler prints the report to captured stderr, so the test can read exactly
  // what the program would print.
  platform::verifier::SetHandler([&report](const platform::verifier::StopRecord& record) {
    ::testing::internal::CaptureStderr();
    platform::verifier::PrintReport(record);
    report = ::testing::internal::GetCapturedStderr();
  });
  LowerIrqlUpInTest();
  platform::verifier::testing::VerifierEnvironment().SetUp();  // the program's handler again
  EXPECT_NE(report.find("VERIFIER STOP IRQL_NOT_LESS_OR_EQUAL"), std::string::npos) << report;
#if !defined(__OPTIMIZE__)
  // An optimised build may fold the platform routine's own frame into the verifier's check.
  EXPECT_NE(report.find("!KeLowerIrql(unsigned char)+0x"), std::string::npos) << report;
#endif
  // The report's stack reaches back to the test function that made the faulty call.
  EXPECT_NE(report.find("!(anonymous namespace)::LowerIrqlUpInTest()+0x"), std::string::npos) << report;
  // The stack starts at the faulty call; the reporting code's own frames are left out.
  EXPECT_EQ(report.find("PrintReport"), std::string::npos) << report;
}

TEST(Verifier, StackReportsNameTheDriversAndTheTestsFunctions) {
  // The module's exported function calls back into this file, so the recorded stack holds frames
  // from both.
  TestDriverExport<void(void (*)())>("TestDriverCallThrough")(&RecordStackInTest);
  EXPECT_NE(gStack.find("!(anonymous namespace)::RecordStackInTest()+0x"), std::string::npos) << gStack;
  EXPECT_NE(gStack.find("!(anonymous namespace)::CallThroughDriverFrame(void (*)())+0x"), std::string::npos)
      << gStack;
  EXPECT_NE(gStack.find("libplatform_km_test_driver.so!TestDriverCallThrough+0x"), std::string::npos) << gStack;
}

TEST(Verifier, CleanRunOfTheSameRoutinesReportsNothing) {
  ScopedCapture capture;
  // The global count must not move either: stops from this thread go only to the capture and are
  // never counted when none occur.
  std::size_t before = platform::verifier::TotalStops();
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
  ExFreePoolWithTag(block, kTag);
  KeReleaseSpinLock(&lock, old);
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&mutex, FALSE);
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 0, 1);
  KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 1, FALSE);
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, kTag, 0);
  ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
  ExDeleteNPagedLookasideList(&list);
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](KDPC*, PVOID, PVOID, PVOID) {}, nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  KTIMER timer;
  KeInitializeTimer(&timer);
  // Set for an hour and cancelled at once, so it never fires and nothing stays pending.
  KeSetTimer(&timer, km_test::Relative(3600LL * 10'000'000), nullptr);
  KeCancelTimer(&timer);
  EXPECT_TRUE(capture.Empty());
  EXPECT_EQ(platform::verifier::TotalStops(), before);
  EXPECT_TRUE(platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&AtDispatch)).empty());
}

TEST(Verifier, NestedCaptureTakesStopsFromAnyThread) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    // The stop is raised on another thread yet lands in the inner capture.
    std::thread([] { KeLowerIrql(HIGH_LEVEL); }).join();
    EXPECT_EQ(inner.Count(StopCode::IrqlNotLessOrEqual), 1u);
  }
  // A stop goes only to the innermost live capture, never to an enclosing one as well.
  EXPECT_TRUE(outer.Empty());
}

TEST(VerifierDeathTest, UncapturedStopReportsAndAborts) {
  // The threadsafe style runs the statement in a freshly started process, which suits a test
  // binary that already runs other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::verifier::SetHandler({});
        KeLowerIrql(HIGH_LEVEL);
      },
      "VERIFIER STOP IRQL_NOT_LESS_OR_EQUAL");
}

#ifdef KM_TEST_ASAN
// A driver's own access to freed pool or a freed device object is the sanitizer's to stop; the verifier's
// report before it names what the memory was.
TEST(VerifierDeathTest, ADriversOwnAccessToFreedMemoryIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block is accessed through a volatile pointer, so the write after the free is really made
  // and the sanitizer catches it.
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
        ExFreePoolWithTag(const_cast<UCHAR*>(p), kTag);
        p[4] = 1;
      },
      "VERIFIER STOP USE_AFTER_FREE\n\\*\\*\\* access to .*, inside freed pool block .*tag 'Vrfy'");
  // The device object is read through a volatile reference, so the store after IoDeleteDevice
  // reaches freed memory.
  EXPECT_DEATH(
      {
        PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"VerifierTestDevice");
        PDEVICE_OBJECT device = nullptr;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        IoDeleteDevice(device);
        static_cast<volatile ULONG&>(device->Flags) = 0;
      },
      "VERIFIER STOP USE_AFTER_FREE\n\\*\\*\\* access to .*, inside device object .*freed after IoDeleteDevice");
}
#endif

}  // namespace
