// Deferred procedure calls. Each simulated processor has a DPC thread that runs its queue at
// DISPATCH_LEVEL, in order (high-importance DPCs go to the front). A DPC object is in at most one queue, but
// may run on one processor while queued again on another, as on Windows.
// A DPC a dispatch routine queues below DISPATCH_LEVEL on its own idle processor runs at once, on the
// calling thread, as the processor takes the DPC interrupt (dpc_interrupt.h).
#pragma once

#include "platform/km/nt_types.h"

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                    PVOID SystemArgument2);

enum KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance };

struct KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;  // target processor + 1; 0 queues on the caller's processor
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID volatile DpcData;  // the queue that holds it; null when not queued
};

using KAFFINITY = ULONG_PTR;
using PKAFFINITY = KAFFINITY*;

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);  // FALSE if queued
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);                                                // TRUE if it was queued
void KeFlushQueuedDpcs();  // returns once every DPC queued before the call has run
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number);
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);

namespace platform::km::dpc {
inline constexpr ULONG kDefaultProcessors = 2;
// Sets the number of simulated processors; effective only before the first DPC is queued.
void SetProcessorCount(ULONG count);
ULONG ProcessorCount();
bool OnDpcThread();  // the caller is a DPC thread
// No DPC queued (held ones aside) and no routine running, on any processor.
bool QueuesIdle();
// Test control over one DPC object, as a processor too busy to get to it: while held its routine does not
// run. Queued meanwhile it stays queued (KeInsertQueueDpc answers FALSE, KeRemoveQueueDpc takes it out)
// and runs once released, on the processor it was queued on. KeFlushQueuedDpcs does not wait for a held
// DPC; it does wait for a routine of it already running when the hold began.
void Hold(PRKDPC Dpc);
void Release(PRKDPC Dpc);
// Tells the verifier whether freed memory [address, address + size) holds a queued DPC.
bool RangeHoldsQueuedDpc(const void* address, SIZE_T size);
}  // namespace platform::km::dpc
