// Interlocked operations with full barriers, as the Windows intrinsics. Return values follow Windows:
// Increment/Decrement/Add return the new value; Exchange, CompareExchange, ExchangeAdd, Or, And, Xor the
// old one.
#pragma once

#include "platform/km/nt_types.h"

namespace platform::km::interlocked_detail {
// Atomic exchange with a full barrier; returns the previous value.
template <typename T>
inline T Exchange(T volatile* target, T value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T CompareExchange(T volatile* target, T exchange, T comparand) {
  // A strong exchange, so it never fails spuriously: with *target 5, comparand 5 and exchange 9 it
  // stores 9 and returns 5; with *target 7 nothing is stored and 7 is returned.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // holds the value seen, equal to the comparand on success
}
}  // namespace platform::km::interlocked_detail

// Returns the new value: 4 becomes 5 and 5 is returned.
inline LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value: 1 becomes 0 and 0 is returned, the usual last-reference test.
inline LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return platform::km::interlocked_detail::Exchange(Target, Value);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  return platform::km::interlocked_detail::CompareExchange(Destination, Exchange, Comparand);
}
// Returns the old value: 4 plus 3 stores 7 but returns 4.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// Same addition as InterlockedExchangeAdd but returns the sum: 4 plus 3 returns 7.
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the OR: 0b0101 with 0b0010 stores 0b0111 and returns 0b0101, so a
// caller can tell whether the bit was already set.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the AND; clearing a bit this way shows whether it had been set.
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
  return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

// The 64-bit forms follow the same rules as the 32-bit ones on LONG64.
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
  return platform::km::interlocked_detail::Exchange(Target, Value);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand) {
  return platform::km::interlocked_detail::CompareExchange(Destination, Exchange, Comparand);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}

// Pointer forms use the same templates with T = PVOID, so they carry the same barrier and return
// rules.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return platform::km::interlocked_detail::Exchange(Target, Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
  return platform::km::interlocked_detail::CompareExchange(Destination, Exchange, Comparand);
}

// Plain reads and writes that other processors may race with.
inline LONG ReadNoFence(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// Pairs with WriteRelease: a value read here makes visible the writes made before the matching
// release store.
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline LONG64 ReadNoFence64(LONG64 const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// Atomic but unordered: no tearing, and no ordering against other memory accesses.
inline void WriteNoFence(LONG volatile* Destination, LONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
inline void WriteRelease(LONG volatile* Destination, LONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// A full two-way fence; no load or store crosses it.
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
