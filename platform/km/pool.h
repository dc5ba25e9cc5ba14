// Kernel pool. Every block carries a header and a trailing guard, is accounted to the module that asked
// for it (the driver library, found from the caller's address), and is checked on free: double free, a
// pointer that is no pool block, a tag mismatch and guard overwrites are verifier stops. Fresh blocks are
// filled with a pattern (pool memory is not zeroed) and freed blocks are poisoned.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/km/nt_types.h"

enum POOL_TYPE : int {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);  // Tag 0 frees a block of any tag
void ExFreePool(PVOID P);

namespace platform::km::pool {

inline constexpr ULONG kAnyTag = 0;

// The bytes of a tag as they appear in memory: MakeTag("USBA") reads U, S, B, A in a dump.
constexpr ULONG MakeTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}
std::string TagText(ULONG tag);  // "USBA"; unprintable bytes as '.'

// Allocation on behalf of code elsewhere: the block is accounted to the module holding `caller` (e.g. the
// lookaside routines pass their caller's address so entries belong to the driver).
PVOID AllocateFor(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller);

// Stops with UseAfterFree, naming the block, when [address, address + bytes) lies in a pool block freed
// recently (still held back); `what` names the routine. False after a stop: the caller refuses the call.
bool CheckNotFreed(const void* address, std::size_t bytes, const char* what);

struct Block {
  PVOID address;
  SIZE_T size;
  ULONG tag;
  POOL_TYPE type;
  std::string module;  // path of the owner module
};

// Blocks still allocated by one module: by the handle dlopen returned, by its path (as the loader knows it,
// or any path naming the same file), or by any address inside it.
std::vector<Block> Outstanding(void* moduleHandle);
std::vector<Block> Outstanding(const std::string& modulePath);
std::vector<Block> OutstandingAt(const void* addressInModule);
std::vector<Block> OutstandingAll();

// Stops with PoolLeak (one stop naming tag and size of every block) when the module still owns blocks;
// `who` names the driver in the report. Returns the number of leaked blocks.
std::size_t VerifyNoLeaks(void* moduleHandle, const std::string& who);

// Owner lookups are cached by caller address; a loader that unloads a module calls this so a module later
// loaded at the same address is not mistaken for it.
void ForgetModuleCache();

// Failure injection: an allocation that matches an armed rule returns null (and counts in FailuresInjected).
inline constexpr ULONG kAlways = 0xFFFFFFFFu;
void FailByTag(ULONG tag, ULONG times = kAlways);
void FailBySize(SIZE_T minimumBytes, SIZE_T maximumBytes, ULONG times = kAlways);
void FailNth(ULONG n);  // the nth allocation from now fails; 1 is the very next
void ClearFailures();
ULONG FailuresInjected();

// Clears the failure rules on both ends of a test.
class ScopedFailures {
 public:
  ScopedFailures() { ClearFailures(); }
  ~ScopedFailures() { ClearFailures(); }
  ScopedFailures(const ScopedFailures&) = delete;
  ScopedFailures& operator=(const ScopedFailures&) = delete;
};

struct Statistics {
  std::uint64_t allocations;
  std::uint64_t frees;
  std::uint64_t failures;
  std::uint64_t bytesOutstanding;
};
Statistics GetStatistics();

}  // namespace platform::km::pool
