/*
 * Emulates Win32 global memory handles and a read-only IStream over one. Each HGLOBAL is a pointer
 * to a heap GlobalBlock, and it counts as valid only while it is in the set that Blocks() returns.
 * Every function checks that membership under g_lock before it touches a block, so a freed or
 * foreign handle fails instead of being dereferenced. GlobalStream keeps only the handle and its
 * own position, and it looks the block up again on each call. Once the block is freed, its Read,
 * Seek and GetSize return E_INVALIDARG.
 */
#include "platform/ui/global_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// A zero-filled byte buffer plus a count that only GlobalLock and GlobalUnlock touch; GlobalFree
// ignores the count and frees a locked block too.
struct GlobalBlock {
  std::vector<unsigned char> bytes;
  int locks = 0;
};

std::mutex g_lock;
// Allocated once and never destroyed, so handle checks keep working during static destruction.
std::set<GlobalBlock*>& Blocks() {
  static auto* blocks = new std::set<GlobalBlock*>;
  return *blocks;
}

// Compares the pointer value against the set without dereferencing it; the caller must hold
// g_lock.
GlobalBlock* Find(HGLOBAL handle) {
  auto* block = static_cast<GlobalBlock*>(handle);
  return Blocks().contains(block) ? block : nullptr;
}

class GlobalStream final : public IStream {
 public:
  GlobalStream(HGLOBAL block, bool deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IStream)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<IStream*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  // The block is freed before the stream deletes itself, and only when the stream was created with
  // deleteOnRelease.
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --references_;
    if (left == 0) {
      if (deleteOnRelease_) GlobalFree(block_);
      delete this;
    }
    return left;
  }
  STDMETHODIMP Read(void* buffer, ULONG bytes, ULONG* read) override {
    std::lock_guard guard(g_lock);
    GlobalBlock* block = Find(block_);
    if (block == nullptr || buffer == nullptr) return E_INVALIDARG;
    // Example: a read of 4 bytes at position 8 of a 10-byte block copies 2, leaves the position at
    // 10 and returns S_FALSE; a position past the end copies nothing.
    const size_t available = block->bytes.size() - std::min<size_t>(position_, block->bytes.size());
    const size_t n = std::min<size_t>(bytes, available);
    if (n != 0) std::memcpy(buffer, block->bytes.data() + position_, n);
    position_ += n;
    if (read != nullptr) *read = static_cast<ULONG>(n);
    return n == bytes ? S_OK : S_FALSE;
  }
  STDMETHODIMP Seek(LONGLONG move, DWORD origin, ULONGLONG* position) override {
    std::lock_guard guard(g_lock);
    GlobalBlock* block = Find(block_);
    if (block == nullptr || origin > STREAM_SEEK_END) return E_INVALIDARG;
    const LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                      : static_cast<LONGLONG>(block->bytes.size());
    // A target past the end is allowed, but one before byte 0 is refused and the position is left
    // unchanged. Example: STREAM_SEEK_END with -3 on a 10-byte block gives 7.
    if (base + move < 0) return E_INVALIDARG;
    position_ = static_cast<size_t>(base + move);
    if (position != nullptr) *position = position_;
    return S_OK;
  }
  STDMETHODIMP GetSize(ULONGLONG* size) override {
    std::lock_guard guard(g_lock);
    GlobalBlock* block = Find(block_);
    if (block == nullptr || size == nullptr) return E_INVALIDARG;
    *size = block->bytes.size();
    return S_OK;
  }

 private:
  // Private, so only Release can delete the stream.
  ~GlobalStream() = default;
  HGLOBAL block_;
  bool deleteOnRelease_;
  // Starts at 1 for the reference that CreateStreamOnHGlobal hands out.
  std::atomic<ULONG> references_{1};
  // Each stream has its own position, so two streams over one block read independently; the
  // position is read and written only under g_lock.
  size_t position_ = 0;
};

}  // namespace

// The flags are ignored and the bytes start zeroed; the block is built before the lock is taken
// and registered under it.
HGLOBAL GlobalAlloc(UINT, SIZE_T bytes) {
  auto* block = new GlobalBlock;
  block->bytes.resize(bytes);
  std::lock_guard guard(g_lock);
  Blocks().insert(block);
  return block;
}

LPVOID GlobalLock(HGLOBAL handle) {
  std::lock_guard guard(g_lock);
  GlobalBlock* block = Find(handle);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++block->locks;
  return block->bytes.data();
}

// Example: on a block locked twice, the first unlock gives TRUE and the second FALSE; an unknown
// or unlocked handle also gives FALSE.
BOOL GlobalUnlock(HGLOBAL handle) {
  std::lock_guard guard(g_lock);
  GlobalBlock* block = Find(handle);
  if (block == nullptr || block->locks == 0) return FALSE;
  return --block->locks != 0 ? TRUE : FALSE;
}

// An unknown handle, null included, comes back unchanged to signal failure.
HGLOBAL GlobalFree(HGLOBAL handle) {
  std::lock_guard guard(g_lock);
  GlobalBlock* block = Find(handle);
  if (block == nullptr) return handle;
  Blocks().erase(block);
  delete block;
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL handle) {
  std::lock_guard guard(g_lock);
  GlobalBlock* block = Find(handle);
  return block != nullptr ? block->bytes.size() : 0;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream) {
  if (stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  if (block == nullptr) block = GlobalAlloc(GMEM_MOVEABLE, 0);
  {
    std::lock_guard guard(g_lock);
    // The lock is dropped before the stream is built; if the block is freed in between, the
    // stream's calls fail with E_INVALIDARG.
    if (Find(block) == nullptr) return E_INVALIDARG;
  }
  *stream = new GlobalStream(block, deleteOnRelease != FALSE);
  return S_OK;
}

namespace platform::ui {
size_t LiveGlobalBlocks() {
  std::lock_guard guard(g_lock);
  return Blocks().size();
}
}  // namespace platform::ui
