// Pool choices both kernel drivers share: the tags their blocks carry and the pool type every allocation
// uses. Each driver defines the two globals and sets them once at entry or start.
#pragma once

#include "platform/km/wdm.h"

// A pool tag as the four characters appear in memory ("USBA" reads U, S, B, A in a pool dump).
constexpr ULONG PoolTag(const char (&t)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}
inline constexpr ULONG kPoolTagDriver = PoolTag("USBA");   // device model and every other driver block
inline constexpr ULONG kPoolTagAdapter = PoolTag("PcCr");  // adapter and miniport objects

// NonPagedPool before Windows 8, NonPagedPoolNx from 6.2 on; every driver allocation but the paged
// registry-read buffers uses it.
extern POOL_TYPE gPoolType;
// Or-ed with NormalPagePriority into every MmMapLockedPagesSpecifyCache: MdlMappingNoExecute from 6.2.
extern ULONG gMappingPriorityFlags;

// Flags of a driver lookaside list: no-execute pool when the driver's pool type is.
inline ULONG LookasideFlags() { return gPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0; }
