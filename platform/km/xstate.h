// Saving the processor's extended register state: kernel code may touch the upper halves of the 256-bit
// registers (and any part of the 512-bit ones) only between these two calls, at DISPATCH_LEVEL or below. Here the registers belong to the
// simulating process, which the host system saves on every switch, so the stand-in keeps the rules only:
// the IRQL, and a restore at the IRQL of its save.
#pragma once

#include "platform/km/irql.h"
#include "platform/km/nt_types.h"

inline constexpr ULONG64 XSTATE_MASK_AVX = 1ull << 2;
// The mask registers and the upper halves and upper sixteen of the 512-bit registers.
inline constexpr ULONG64 XSTATE_MASK_AVX512 = 7ull << 5;

struct XSTATE_SAVE {
  ULONG64 Mask;
  KIRQL Irql;
};
using PXSTATE_SAVE = XSTATE_SAVE*;

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
void KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);
