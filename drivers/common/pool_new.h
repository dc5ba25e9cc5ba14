// The driver's allocation operators: every object of the driver comes from pool with a tag, e.g.
// `new (gPoolType, kPoolTagDriver) CUSBCL`, and a null result means out of pool (check it).
//
// The global operator new and delete (plain, sized and array forms) are replaced inside the driver too, so
// that `delete` of any driver object returns the block to pool. The library's version script keeps these
// replacements local: they bind inside the driver and never interpose on the process's allocator.
#pragma once

#include <cstddef>

#include "platform/km/wdm.h"

// A zeroed block of `size` bytes from `poolType` with `tag`, or null.
void* operator new(std::size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
void* operator new[](std::size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
// Only reached when a constructor throws, which no driver constructor does; kept for symmetry.
void operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;
void operator delete[](void* block, POOL_TYPE poolType, ULONG tag) noexcept;
