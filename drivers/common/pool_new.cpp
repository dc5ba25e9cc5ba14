#include "drivers/common/pool_new.h"

#include "drivers/common/driver_pool.h"

namespace {

void* AllocateZeroed(std::size_t size, POOL_TYPE poolType, ULONG tag) {
  if (size == 0) size = 1;  // C++ wants a distinct block; pool refuses zero bytes
  void* block = ExAllocatePoolWithTag(poolType, size, tag);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

void FreeBlock(void* block) {
  if (block != nullptr) ExFreePoolWithTag(block, 0);
}

}  // namespace

void* operator new(std::size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return AllocateZeroed(size, poolType, tag);
}

void* operator new[](std::size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return AllocateZeroed(size, poolType, tag);
}

void operator delete(void* block, POOL_TYPE, ULONG) noexcept { FreeBlock(block); }
void operator delete[](void* block, POOL_TYPE, ULONG) noexcept { FreeBlock(block); }

// The replaceable global forms. The driver itself allocates only through the pool form above; these keep
// anything else in the driver on the same pool so that `delete` always matches its allocation. Like the
// kernel's own, a failed plain allocation returns null rather than throwing.
void* operator new(std::size_t size) { return AllocateZeroed(size, gPoolType, kPoolTagDriver); }
void* operator new[](std::size_t size) { return AllocateZeroed(size, gPoolType, kPoolTagDriver); }
void operator delete(void* block) noexcept { FreeBlock(block); }
void operator delete[](void* block) noexcept { FreeBlock(block); }
void operator delete(void* block, std::size_t) noexcept { FreeBlock(block); }
void operator delete[](void* block, std::size_t) noexcept { FreeBlock(block); }
