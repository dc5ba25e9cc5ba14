#include "platform/win32/system_info.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace_sink.h"
#include "platform/win32/last_error.h"
#include "platform/win32/strings.h"

namespace platform::win32 {
namespace {

// hardware_concurrency may report 0, so the result is at least 1.
DWORD HostProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::atomic<DWORD> g_processors{0};
std::mutex g_lock;
std::set<std::string>& Removed() {
  // Allocated and never destroyed, so lookups stay valid however late they run.
  static auto* removed = new std::set<std::string>;
  return *removed;
}

// The address stands for the library's handle; nothing is mapped there.
char g_kernel32;

struct Export {
  const char* name;
  void* address;
};
const Export kKernel32Exports[] = {
    {"GetLogicalProcessorInformation", reinterpret_cast<void*>(&::GetLogicalProcessorInformation)},
    {"OutputDebugStringW", reinterpret_cast<void*>(&::OutputDebugStringW)},
    {"OutputDebugStringA", reinterpret_cast<void*>(&::OutputDebugStringA)},
};

}  // namespace

void SetLogicalProcessorCount(DWORD count) { g_processors = count; }
DWORD LogicalProcessorCount() {
  const DWORD n = g_processors.load();
  return n != 0 ? n : HostProcessors();
}

HMODULE SystemModule(std::u16string_view name) {
  std::u16string lower = ToLower(std::u16string(name));
  // The comparison ignores case, and the name is accepted with or without the ".dll" suffix.
  if (lower == u"kernel32" || lower == u"kernel32.dll") return reinterpret_cast<HMODULE>(&g_kernel32);
  return nullptr;
}

void* SystemExport(HMODULE module, const char* name) {
  if (module != reinterpret_cast<HMODULE>(&g_kernel32) || name == nullptr) return nullptr;
  std::lock_guard guard(g_lock);
  // A removed name is hidden even though the table still lists it; names are matched
  // case-sensitively.
  if (Removed().count(name) != 0) return nullptr;
  for (const Export& e : kKernel32Exports)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

void SetSystemExportRemoved(std::string_view name, bool removed) {
  std::lock_guard guard(g_lock);
  if (removed)
    Removed().insert(std::string(name));
  else
    Removed().erase(std::string(name));
}

void ResetSystemInfo() {
  g_processors = 0;
  std::lock_guard guard(g_lock);
  Removed().clear();
}

}  // namespace platform::win32

BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD returnedLength) {
  if (returnedLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The count is capped at the number of bits in ULONG_PTR so that every processor owns one mask
  // bit.
  const DWORD processors = std::min<DWORD>(platform::win32::LogicalProcessorCount(), sizeof(ULONG_PTR) * 8);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
  auto add = [&](ULONG_PTR mask, LOGICAL_PROCESSOR_RELATIONSHIP relation, BYTE cacheLevel) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
    r.ProcessorMask = mask;
    r.Relationship = relation;
    // Each cache is described as 8-way with 64-byte lines; level 1 is 32 KiB, while levels 2 and 3
    // are both 256 KiB.
    if (relation == RelationCache) r.Cache = {cacheLevel, 8, 64, cacheLevel == 1 ? 32768u : 262144u, CacheUnified};
    records.push_back(r);
  };
  // A full-width shift would be undefined, so a full count uses all ones. For 4 processors the
  // mask is 0xF and there are 2 + 3×4 + 1 = 15 records.
  const ULONG_PTR all = processors >= sizeof(ULONG_PTR) * 8 ? ~ULONG_PTR{0} : (ULONG_PTR{1} << processors) - 1;
  add(all, RelationProcessorPackage, 0);
  add(all, RelationNumaNode, 0);
  for (DWORD i = 0; i < processors; ++i) {
    add(ULONG_PTR{1} << i, RelationProcessorCore, 0);
    add(ULONG_PTR{1} << i, RelationCache, 1);
    add(ULONG_PTR{1} << i, RelationCache, 2);
  }
  add(all, RelationCache, 3);
  const DWORD needed = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  // A null or short buffer still reports the size needed, so callers can ask once for the size and
  // call again.
  if (buffer == nullptr || *returnedLength < needed) {
    *returnedLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, records.data(), needed);
  *returnedLength = needed;
  return TRUE;
}

