// Each verifier stop fires on a deliberately faulty snippet, the faulty call returns safely, and a clean
// run of the same routines reports nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/km/pnp.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"
#include "tests/platform/io/fake_bus.h"
#include "tests/platform/km/km_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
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

constexpr ULONG kTag = platform::km::pool::MakeTag("Vrfy");

struct FaultCase {
  const char* name;
  StopCode expected;
  std::function<void()> snippet;
  std::function<void()> cleanTwin = {};  // the same routines used correctly: no stop
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

void AtDispatch(const std::function<void()>& body) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  body();
  KeLowerIrql(old);
}

// The stand-in driver library (test_driver_module.cpp) as the PnP manager loads it: its DriverEntry does one
// thing, tidily or leaving it behind, and fails, so the driver is unloaded with the verifier's checks at once.
enum TestDriverThing { kOpenKey, kSetPeriodicTimer, kStartSystemThread, kSetTimerResolution };

template <typename Fn>
Fn* TestDriverExport(const char* name) {
  static void* module = dlopen(ORVANE_TEST_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);  // kept: one mapping
  return reinterpret_cast<Fn*>(dlsym(module, name));
}

void LoadTestDriver(TestDriverThing thing, bool leave) {
  namespace pnp = platform::km::pnp;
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
  TestDriverExport<void()>("TestDriverReleaseThread")();
  km_test::WaitFor([running] { return platform::km::threads::RunningSystemThreads() == running; });
}

// A program that exits on its own, with or without closing the event it made.
void ProcessExits(bool closeTheEvent) {
  auto process = platform::win32::Process::Create({});
  process->Call([closeTheEvent] {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (closeTheEvent) CloseHandle(event);
  });
  process->Exit(0);
  process->Join();
}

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

void DpcReleasesItsLock(bool release) {
  struct Context {
    KSPIN_LOCK lock;
    bool release;
  } context{0, release};
  KeInitializeSpinLock(&context.lock);
  KDPC dpc;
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

const FaultCase kFaults[] = {
    {"raise_irql_down", StopCode::IrqlNotGreaterOrEqual,
     [] {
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
       KeAcquireSpinLock(&lock, &a);
       KeAcquireSpinLock(&lock, &b);  // returns without taking it again
       KeReleaseSpinLock(&lock, b);
       KeLowerIrql(a);
     }},
    {"spin_lock_released_by_other_thread", StopCode::SpinLockNotOwner,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KIRQL old;
       KeAcquireSpinLock(&lock, &old);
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
       KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &b);
       KeReleaseInStackQueuedSpinLock(&a);
     }},
    {"dpc_level_lock_at_passive", StopCode::SpinLockIrql,
     [] {
       KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       KeAcquireSpinLockAtDpcLevel(&lock);
       AtDispatch([&] { KeReleaseSpinLockFromDpcLevel(&lock); });
     }},
    {"semaphore_past_limit", StopCode::SemaphoreLimitExceeded,
     [] {
       KSEMAPHORE s;
       KeInitializeSemaphore(&s, 3, 3);
       KeReleaseSemaphore(&s, IO_NO_INCREMENT, 1, FALSE);
     }},
    {"mutex_released_unowned", StopCode::MutexNotOwner,
     [] {
       KMUTEX m;
       KeInitializeMutex(&m, 0);
       KeReleaseMutex(&m, FALSE);
     }},
    {"mutex_polled_at_dispatch", StopCode::MutexIrql,
     [] {
       KMUTEX m;
       KeInitializeMutex(&m, 0);
       LARGE_INTEGER poll{};
       AtDispatch([&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &poll); });
     }},
    {"thread_ends_holding_mutex", StopCode::MutexHeldAtThreadExit,
     [] {
       KMUTEX m;
       KeInitializeMutex(&m, 0);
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
       int local = 0;
       ExFreePool(&local);
     }},
    {"pool_tag_mismatch", StopCode::PoolTagMismatch,
     [] {
       ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), platform::km::pool::MakeTag("Othr"));
     }},
    {"pool_overrun", StopCode::PoolCorruption,
     [] {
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
       void* p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
       AtDispatch([&] { ExFreePoolWithTag(p, kTag); });
     }},
    {"pool_zero_bytes", StopCode::PoolZeroSize,
     [] { ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 0, kTag)); }},
    {"pool_freed_with_timer_set", StopCode::PoolFreeActiveTimer,
     [] {
       auto* t = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag));
       KeInitializeTimer(t);
       KeSetTimer(t, km_test::Relative(3600LL * 10'000'000), nullptr);
       ExFreePoolWithTag(t, kTag);  // refused: the block stays
       KeCancelTimer(t);
       ExFreePoolWithTag(t, kTag);
     }},
    {"pool_freed_with_dpc_queued", StopCode::PoolFreeQueuedDpc,
     [] {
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
       KeSetTargetProcessorDpc(&blocker, 0);
       KeInsertQueueDpc(&blocker, nullptr, nullptr);
       km_test::WaitFor([&] { return running.load(); });
       auto* d = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), kTag));
       KeInitializeDpc(
           d, [](KDPC*, PVOID, PVOID, PVOID) {}, nullptr);
       KeSetTargetProcessorDpc(d, 0);
       KeInsertQueueDpc(d, nullptr, nullptr);
       ExFreePoolWithTag(d, kTag);  // refused while queued
       KeRemoveQueueDpc(d);
       ExFreePoolWithTag(d, kTag);
       release = true;
       KeFlushQueuedDpcs();
     }},
    {"list_entry_removed_twice", StopCode::ListCorruption,
     [] {
       LIST_ENTRY head, a, b;
       InitializeListHead(&head);
       InsertTailList(&head, &a);
       InsertTailList(&head, &b);
       RemoveEntryList(&a);
       RemoveEntryList(&a);  // a's neighbours no longer point at it
       EXPECT_EQ(head.Flink, &b);
     }},
    {"event_never_initialised", StopCode::UninitializedObject,
     [] {
       KEVENT e{};
       EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
     }},
    {"four_objects_without_wait_blocks", StopCode::TooManyWaitObjects,
     [] {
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
       NPAGED_LOOKASIDE_LIST l;
       ExInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 16, kTag, 0);
       ExDeleteNPagedLookasideList(&l);
       EXPECT_EQ(ExAllocateFromNPagedLookasideList(&l), nullptr);
     }},
    {"dpc_returns_at_passive", StopCode::DpcIrqlMismatch,
     [] {
       KDPC d;
       KeInitializeDpc(
           &d, [](KDPC*, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
       KeInsertQueueDpc(&d, nullptr, nullptr);
       KeFlushQueuedDpcs();
     }},
    {"system_thread_ends_at_dispatch", StopCode::IrqlNotLessOrEqual,
     [] {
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
       std::size_t running = platform::km::threads::RunningSystemThreads();
       LoadTestDriver(kStartSystemThread, true);
       ReleaseTestDriverThread(running);
     },
     [] { LoadTestDriver(kStartSystemThread, false); }},
    {"driver_unloads_with_timer_resolution_set", StopCode::TimerResolutionAtUnload,
     [] { LoadTestDriver(kSetTimerResolution, true); }, [] { LoadTestDriver(kSetTimerResolution, false); }},
};

class VerifierStop : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VerifierStop, FiresOnTheFaultySnippet) {
  const FaultCase& c = GetParam();
  ScopedCapture capture;
  c.snippet();
  EXPECT_GE(capture.Count(c.expected), 1u) << "expected " << platform::verifier::StopName(c.expected);
  for (const auto& stop : capture.Stops()) {
    EXPECT_EQ(stop.code, c.expected) << platform::verifier::StopName(stop.code) << ": " << stop.text;
    EXPECT_FALSE(stop.text.empty());
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifierStop, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class VerifierCleanTwin : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VerifierCleanTwin, ReportsNothing) {
  ScopedCapture capture;
  GetParam().cleanTwin();
  for (const auto& stop : capture.Stops())
    ADD_FAILURE() << platform::verifier::StopName(stop.code) << ": " << stop.text;
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

std::vector<FaultCase> WithCleanTwin() {
  std::vector<FaultCase> cases;
  for (const auto& c : kFaults)
    if (c.cleanTwin) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifierCleanTwin, ::testing::ValuesIn(WithCleanTwin()),
                         [](const auto& info) { return std::string(info.param.name); });

// An unloading driver's leftovers are named with the driver's service, and what they would still run with
// the driver's function.
TEST(Verifier, StopsAtUnloadNameTheDriver) {
  ScopedCapture capture;
  LoadTestDriver(kSetPeriodicTimer, true);
  ASSERT_EQ(capture.Count(StopCode::TimerSetAtUnload), 1u);
  std::string text = capture.Stops()[0].text;
  EXPECT_NE(text.find("driver VerifierTestDriver"), std::string::npos) << text;
  EXPECT_NE(text.find("periodic every 1 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("TimerDpc"), std::string::npos) << text;
}

std::string gStack;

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
  EXPECT_NE(report.find("!(anonymous namespace)::LowerIrqlUpInTest()+0x"), std::string::npos) << report;
  EXPECT_EQ(report.find("PrintReport"), std::string::npos) << report;
}

TEST(Verifier, StackReportsNameTheDriversAndTheTestsFunctions) {
  TestDriverExport<void(void (*)())>("TestDriverCallThrough")(&RecordStackInTest);
  EXPECT_NE(gStack.find("!(anonymous namespace)::RecordStackInTest()+0x"), std::string::npos) << gStack;
  EXPECT_NE(gStack.find("!(anonymous namespace)::CallThroughDriverFrame(void (*)())+0x"), std::string::npos)
      << gStack;
  EXPECT_NE(gStack.find("libplatform_km_test_driver.so!TestDriverCallThrough+0x"), std::string::npos) << gStack;
}

TEST(Verifier, CleanRunOfTheSameRoutinesReportsNothing) {
  ScopedCapture capture;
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
    std::thread([] { KeLowerIrql(HIGH_LEVEL); }).join();
    EXPECT_EQ(inner.Count(StopCode::IrqlNotLessOrEqual), 1u);
  }
  EXPECT_TRUE(outer.Empty());
}

TEST(VerifierDeathTest, UncapturedStopReportsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::verifier::SetHandler({});
        KeLowerIrql(HIGH_LEVEL);
      },
      "VERIFIER STOP IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
