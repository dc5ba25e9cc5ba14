/*
 * Records the mask and IRQL of a save and copies no registers. A restore checks that it runs at or
 * below its save's IRQL, then clears the mask.
 */
#include "platform/km/xstate.h"

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
  if (!platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSaveExtendedProcessorState"))
    return STATUS_INVALID_DEVICE_STATE;
  XStateSave->Mask = Mask;
  XStateSave->Irql = KeGetCurrentIrql();
  return STATUS_SUCCESS;
}

void KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
  platform::km::CheckIrqlAtMost(XStateSave->Irql, "KeRestoreExtendedProcessorState");
  XStateSave->Mask = 0;
}
