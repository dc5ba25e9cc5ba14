// Processor information, the system libraries' by-name exports and debugger output.
#pragma once

#include <string_view>

#include "platform/win32/debug_output.h"
#include "platform/win32/win_types.h"

enum LOGICAL_PROCESSOR_RELATIONSHIP : int {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
};

enum PROCESSOR_CACHE_TYPE : int { CacheUnified = 0, CacheInstruction = 1, CacheData = 2, CacheTrace = 3 };

struct CACHE_DESCRIPTOR {
  BYTE Level;
  BYTE Associativity;
  WORD LineSize;
  DWORD Size;
  PROCESSOR_CACHE_TYPE Type;
};

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
  ULONG_PTR ProcessorMask;
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  union {
    struct {
      BYTE Flags;
    } ProcessorCore;
    struct {
      DWORD NodeNumber;
    } NumaNode;
    CACHE_DESCRIPTOR Cache;
    ULONGLONG Reserved[2];
  };
};
using PSYSTEM_LOGICAL_PROCESSOR_INFORMATION = SYSTEM_LOGICAL_PROCESSOR_INFORMATION*;
using GetLogicalProcessorInformationFunction = BOOL (*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

// Records of the simulated machine: one package and NUMA node, one core per logical processor with its
// L1 and L2 caches, one shared L3. ERROR_INSUFFICIENT_BUFFER with the size needed when `buffer` is short.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD returnedLength);

namespace platform::win32 {

// The machine's logical processor count (default: the host's, at least 1).
void SetLogicalProcessorCount(DWORD count);
DWORD LogicalProcessorCount();
// A system library ("kernel32") answers GetModuleHandleW in every process; its exports are found by name.
// Removing one makes GetProcAddress fail for it, as on a system too old to offer it.
HMODULE SystemModule(std::u16string_view name);
void* SystemExport(HMODULE module, const char* name);
void SetSystemExportRemoved(std::string_view name, bool removed);
// Back to the defaults (host processor count, every export present).
void ResetSystemInfo();

}  // namespace platform::win32
