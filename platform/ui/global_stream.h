// Movable global memory blocks and a read-only stream over one, as the logo loader hands a PNG resource to
// the image decoder.
#pragma once

#include "platform/com/com_types.h"
#include "platform/ui/resources.h"

inline constexpr UINT GMEM_MOVEABLE = 0x0002;
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);  // FALSE once the block is no longer locked
HGLOBAL GlobalFree(HGLOBAL block);  // null on success
SIZE_T GlobalSize(HGLOBAL block);

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

// The part of IStream a decoder reads through.
struct IStream : IUnknown {
  STDMETHOD(Read)(void* buffer, ULONG bytes, ULONG* read) PURE;
  STDMETHOD(Seek)(LONGLONG move, DWORD origin, ULONGLONG* position) PURE;
  STDMETHOD(GetSize)(ULONGLONG* size) PURE;

 protected:
  ~IStream() = default;
};
inline constexpr GUID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A stream over the block's bytes (GlobalSize of them); the block is freed on the last release only with
// `deleteOnRelease`.
HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream);

namespace platform::ui {
// Global blocks allocated and not yet freed.
size_t LiveGlobalBlocks();
}  // namespace platform::ui
