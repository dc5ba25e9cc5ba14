// A stand-in driver library for the ownership tests: its pool blocks and trace registrations must be
// accounted to it, not to the test program that calls it.
#include "platform/km/kernel.h"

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
