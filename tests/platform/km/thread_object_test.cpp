/*
 * Runs system threads and the object and handle tables of the simulated kernel. A start routine
 * records the IRQL and system-thread flag it saw into a shared StartContext, which the test thread
 * reads only after waiting on the thread object. Handles and references keep objects alive: a
 * thread object outlives its thread while referenced, a counted object is destroyed when its last
 * reference goes, and a handle's close routine runs when it is closed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tests/platform/km/km_test_support.h"

namespace {

struct StartContext {
  // Starts at HIGH_LEVEL so a start routine that never ran cannot pass the PASSIVE_LEVEL check;
  // atomic because the new thread writes what the test thread reads.
  std::atomic<KIRQL> irql{HIGH_LEVEL};
  std::atomic<bool> system{false};
  std::atomic<bool> afterTerminate{false};
  // Set before the thread is created and only read by it.
  NTSTATUS exitWith = STATUS_SUCCESS;
  bool terminate = false;
};

void Nested(StartContext* c) {
  // PsTerminateSystemThread does not return, so afterTerminate stays false whenever terminate is
  // set.
  if (c->terminate) PsTerminateSystemThread(c->exitWith);
}

void StartRoutine(PVOID context) {
  auto* c = static_cast<StartContext*>(context);
  c->irql = KeGetCurrentIrql();
  c->system = PsIsSystemThread(PsGetCurrentThread()) != 0;
  Nested(c);  // terminating from a deeper frame ends the whole thread
  c->afterTerminate = true;
}

// expected is the exit status ThreadExitStatus must report; ranPastTerminate is whether the
// routine reached its last line.
struct ExitCase {
  const char* name;
  bool terminate;
  NTSTATUS exitWith;
  NTSTATUS expected;
  bool ranPastTerminate;
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class SystemThread : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SystemThread, RunsAtPassiveAndEndsWithItsStatus) {
  const ExitCase& c = GetParam();
  StartContext context;
  context.terminate = c.terminate;
  context.exitWith = c.exitWith;
  HANDLE handle = nullptr;
  ASSERT_EQ(
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StartRoutine, &context),
      STATUS_SUCCESS);
  PVOID thread = nullptr;
  // The reference is taken before the handle is closed, so the object stays valid to wait on and
  // query.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  // The thread object is signalled when the thread ends, so this returns once StartRoutine has
  // returned or terminated.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(platform::km::ThreadExitStatus(static_cast<PKTHREAD>(thread)), c.expected);
  EXPECT_EQ(context.irql.load(), PASSIVE_LEVEL);
  EXPECT_TRUE(context.system.load());
  EXPECT_EQ(context.afterTerminate.load(), c.ranPastTerminate);
  ObDereferenceObject(thread);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemThread,
    ::testing::Values(ExitCase{"returns", false, STATUS_SUCCESS, STATUS_SUCCESS, true},
                      ExitCase{"terminates", true, STATUS_SUCCESS, STATUS_SUCCESS, false},
                      ExitCase{"terminates_with_error", true, STATUS_CANCELLED, STATUS_CANCELLED, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemThread, CreationFailureIsReported) {
  // Only the next creation fails, with the given status.
  platform::km::threads::FailCreations(1, STATUS_INSUFFICIENT_RESOURCES);
  HANDLE handle = nullptr;
  StartContext context;
  EXPECT_EQ(
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StartRoutine, &context),
      STATUS_INSUFFICIENT_RESOURCES);
  // On failure no handle is written.
  EXPECT_EQ(handle, nullptr);
}

TEST(SystemThread, ThreadObjectOutlivesTheThreadWhileReferenced) {
  StartContext context;
  HANDLE handle = nullptr;
  ASSERT_EQ(
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StartRoutine, &context),
      STATUS_SUCCESS);
  PVOID thread = nullptr;
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  // The thread's own reference goes when it has fully ended; ours keeps the object.
  km_test::WaitFor([&] { return platform::km::objects::ReferenceCount(thread) == 1; });
  LARGE_INTEGER poll{};
  // A zero timeout only polls; the ended thread stays signalled.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  // Ours was the last reference, so the count reaches 0 and the object is no longer counted.
  EXPECT_EQ(ObDereferenceObject(thread), 0);
  EXPECT_FALSE(platform::km::objects::IsCounted(thread));
}

struct Widget {
  int destroyed = 0;
  int closed = 0;
};

TEST(ObjectManager, HandlesHoldReferencesAndCloseRoutinesRun) {
  Widget w;
  // Create gives the object its first reference and a destroy routine; Insert adds a handle
  // holding a second, hence 2.
  platform::km::objects::Create(&w, *IoFileObjectType, [](void* o) { ++static_cast<Widget*>(o)->destroyed; });
  HANDLE h = platform::km::handles::Insert(&w, *IoFileObjectType,
                                           [](void* o) { ++static_cast<Widget*>(o)->closed; });
  EXPECT_EQ(platform::km::objects::ReferenceCount(&w), 2);
  EXPECT_EQ(platform::km::handles::Lookup(h, *IoFileObjectType), &w);
  // Lookup checks the type, so asking for a key type finds nothing.
  EXPECT_EQ(platform::km::handles::Lookup(h, *CmKeyObjectType), nullptr);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  // Dropping the creator's reference leaves the handle's, so nothing is destroyed yet.
  EXPECT_EQ(ObDereferenceObject(&w), 1);  // the creator's reference
  EXPECT_EQ(w.destroyed, 0);
  // Closing runs the close routine and drops the last reference, which runs the destroy routine.
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(w.closed, 1);
  EXPECT_EQ(w.destroyed, 1);
  EXPECT_EQ(platform::km::handles::Lookup(h, nullptr), nullptr);
}

TEST(ObjectManager, UncountedObjectsAreReleasedByTheirCloseRoutine) {
  Widget w;
  // Inserted without Create, so the object has no reference count.
  HANDLE h =
      platform::km::handles::Insert(&w, *CmKeyObjectType, [](void* o) { ++static_cast<Widget*>(o)->closed; });
  PVOID object = nullptr;
  // Even with the matching type, an uncounted object cannot be referenced through its handle.
  EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *CmKeyObjectType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(w.closed, 1);
  // ZwClose removed the handle, so a second close fails.
  EXPECT_EQ(platform::km::handles::CloseHandle(h), STATUS_INVALID_HANDLE);
}

}  // namespace
