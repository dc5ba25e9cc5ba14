// What the engine's files share and nobody else uses.
#pragma once

#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/engine.h"

namespace drivers::iso {

namespace iso_engine {

inline void WaitFor(PVOID object) { KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }
inline bool Signalled(PKEVENT event) { return KeReadStateEvent(event) != 0; }
inline void GiveUnit(PKSEMAPHORE units) { KeReleaseSemaphore(units, IO_NO_INCREMENT, 1, FALSE); }
// Relative waits in 100 ns units.
void Delay(LONGLONG ticks);
inline constexpr LONGLONG kMillisecond = 10'000;

// STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE, STATUS_DELETE_PENDING.
bool IsDeviceGone(NTSTATUS status);

// One more transfer in flight (the first clears `drained`), or one fewer (the last sets it).
void AddInFlight(LONG volatile* count, KSPIN_LOCK* lock, PKEVENT drained);
void DropInFlight(LONG volatile* count, KSPIN_LOCK* lock, PKEVENT drained);

// The direction's next transfer starts afresh ahead of the bus.
void Reschedule(IsoStreamEngine::Direction& d);
// The start frame of the direction's next transfer, `step` after the last one or, after a restart, `lead`
// ahead of `now`; `catchUp` also starts afresh when the schedule has fallen behind the bus. With
// d.scheduleLock held until the transfer is submitted.
ULONG TakeStartFrame(IsoStreamEngine::Direction& d, ULONG now, ULONG step, ULONG lead, bool catchUp);
// The start frame TakeStartFrame would give now, taking nothing.
ULONG NextStartFrame(const IsoStreamEngine::Direction& d, ULONG now, ULONG step, ULONG lead, bool catchUp);

// --- capture (engine_capture.cpp) ---
void CaptureThread(PVOID engine);
void CaptureCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID record, ULONG duration);
void CaptureDpc(PKDPC dpc, PVOID engine, PVOID, PVOID);

// --- render (engine_render.cpp) ---
void RenderThread(PVOID engine);
void RenderCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID record, ULONG duration);
void RenderDpc(PKDPC dpc, PVOID engine, PVOID, PVOID);
// Capture-clocked: the capture side fills the free render records' lengths while a measurement is armed.
void TakeCaptureMeasure(IsoStreamEngine& engine, ULONG captureBytes);

// --- feedback (engine_feedback.cpp) ---
void QueueFeedbackTransfer(IsoStreamEngine& engine, PUCHAR buffer, StreamTransferRecord* record);

}  // namespace iso_engine

}  // namespace drivers::iso
