// A stand-in driver library for the ownership tests: its pool blocks and trace registrations must be
// accounted to it, not to the test program that calls it.
#include "platform/km/kernel.h"
#include "platform/km/registry.h"

extern "C" __attribute__((visibility("default"))) void* TestModuleAllocate(SIZE_T size, ULONG tag) {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, tag);
}

extern "C" __attribute__((visibility("default"))) void TestModuleFree(void* block) {
  ExFreePoolWithTag(block, 0);
}

extern "C" __attribute__((visibility("default"))) void* TestModuleLookasideAllocate(
    PNPAGED_LOOKASIDE_LIST list) {
  return ExAllocateFromNPagedLookasideList(list);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS TestModuleRegister(PREGHANDLE handle) {
  static const GUID provider = {0x01060FBE, 0x7FEE, 0x4152, {0xB3, 0x33, 0x55, 0x18, 0x61, 0x6B, 0x01, 0x58}};
  return EtwRegister(&provider, nullptr, nullptr, handle);
}

// As a driver the PnP manager loads: DriverEntry does what TestDriverLeave names, tidily or leaving it
// behind, and then fails, so the driver is unloaded (with the verifier's checks) right away.
enum TestDriverThing { kOpenKey, kSetPeriodicTimer, kStartSystemThread, kSetTimerResolution };

namespace {

TestDriverThing gThing = kOpenKey;
bool gLeave = false;
KTIMER gTimer;
KDPC gTimerDpc;
KEVENT gThreadRelease;

void TimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

void ThreadRoutine(PVOID) { KeWaitForSingleObject(&gThreadRelease, Executive, KernelMode, FALSE, nullptr); }

void OpenKey(PUNICODE_STRING path) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) && !gLeave) ZwClose(key);
}

void SetPeriodicTimer() {
  KeInitializeTimer(&gTimer);
  KeInitializeDpc(&gTimerDpc, TimerDpc, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;  // 1 ms
  KeSetTimerEx(&gTimer, due, 1, &gTimerDpc);
  if (!gLeave) {
    KeCancelTimer(&gTimer);
    KeFlushQueuedDpcs();
  }
}

void StartSystemThread() {
  KeInitializeEvent(&gThreadRelease, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadRoutine,
                                       nullptr)))
    return;
  if (!gLeave) {
    KeSetEvent(&gThreadRelease, IO_NO_INCREMENT, FALSE);
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
  ZwClose(handle);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void TestDriverLeave(TestDriverThing thing, bool leave) {
  gThing = thing;
  gLeave = leave;
}

// Lets a system thread left running end (the test's tidy-up after its unload).
extern "C" __attribute__((visibility("default"))) void TestDriverReleaseThread() {
  KeSetEvent(&gThreadRelease, IO_NO_INCREMENT, FALSE);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING path) {
  switch (gThing) {
    case kOpenKey:
      OpenKey(path);
      break;
    case kSetPeriodicTimer:
      SetPeriodicTimer();
      break;
    case kStartSystemThread:
      StartSystemThread();
      break;
    case kSetTimerResolution:
      ExSetTimerResolution(10'000, TRUE);
      if (!gLeave) ExSetTimerResolution(0, FALSE);
      break;
  }
  return STATUS_UNSUCCESSFUL;
}

// A frame of the driver's own, local to it, for the stack reports' symbols.
namespace {
__attribute__((noinline)) void CallThroughDriverFrame(void (*callback)()) {
  callback();
  asm volatile("");  // keeps the call from becoming a tail call
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void TestDriverCallThrough(void (*callback)()) {
  CallThroughDriverFrame(callback);
}
