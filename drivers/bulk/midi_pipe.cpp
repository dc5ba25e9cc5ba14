#include "drivers/bulk/midi_pipe.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/midi_miniport.h"
#include "drivers/bulk/spin_lock_guard.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

constexpr ULONG kPoolTagMidi = PoolTag("MSUA");
constexpr UCHAR kDirectionIn = 1;
constexpr UCHAR kDirectionOut = 0;
// Pause waits this long for the aborted transfer before it aborts again.
constexpr LONGLONG kIdleWaitTicks = -10'000'000;  // 1 s, relative

}  // namespace

void CUSBMidiPipe::Initialize(CUSBMidiMiniport* owner, ULONG in) {
  miniport = owner;
  pipe = nullptr;
  buffer = nullptr;
  bufferLength = 0;
  isIn = in;
  active = 0;
  KeInitializeEvent(&idleEvent, NotificationEvent, TRUE);
  KeInitializeSpinLock(&lock);
}

bool CUSBMidiPipe::IsActive() {
  SpinLockHold hold(&lock);
  return active != 0;
}

void CUSBMidiPipe::SetIdle() {
  SpinLockHold hold(&lock);
  KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CUSBMidiPipe::Open() {
  if (buffer != nullptr) return STATUS_UNSUCCESSFUL;
  CUSBAudioCL* device = miniport->Device();
  const USB_ENDPOINT_DESCRIPTOR* endpoint = isIn ? device->GetMidiInEndpoint() : device->GetMidiOutEndpoint();
  if (endpoint == nullptr) return STATUS_UNSUCCESSFUL;
  pipe = device->FindPipe(endpoint->bEndpointAddress);
  // No pipe means the device was never configured (its start failed): nothing could be transferred.
  if (pipe == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBMidiPipe::Open: no pipe for endpoint %02x", endpoint->bEndpointAddress);
    return STATUS_UNSUCCESSFUL;
  }
  bufferLength = endpoint->wMaxPacketSize;
  // A failed allocation leaves the record without a buffer; Run then fails.
  buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, bufferLength, kPoolTagMidi));
  return STATUS_SUCCESS;
}

NTSTATUS CUSBMidiPipe::Run() {
  if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
  bool start = false;
  {
    SpinLockHold hold(&lock);
    if (active == 0) {
      active = 1;
      start = true;
    }
  }
  if (start) return isIn ? StartIn() : StartOut(false);
  // Already running: a capture loop keeps itself going; render starts a transfer only when idle.
  return isIn ? STATUS_SUCCESS : StartOut(false);
}

NTSTATUS CUSBMidiPipe::StartIn() {
  {
    SpinLockHold hold(&lock);
    if (active == 0) {
      KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
      return STATUS_UNSUCCESSFUL;
    }
    KeClearEvent(&idleEvent);
  }
  const NTSTATUS status =
      miniport->Device()->SubmitBulkTransfer(pipe, buffer, bufferLength, kDirectionIn, InComplete, this);
  if (!NT_SUCCESS(status)) SetIdle();
  return status;
}

NTSTATUS CUSBMidiPipe::Kick() { return isIn ? STATUS_SUCCESS : StartOut(false); }

void CUSBMidiPipe::InComplete(NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
  auto* self = static_cast<CUSBMidiPipe*>(context);
  if (NT_SUCCESS(status)) self->miniport->DispatchCaptureData(self->buffer, bytes);
  self->miniport->NotifyPort();
  if (!NT_SUCCESS(status)) {
    // The loop stays stopped until the direction pauses and runs again, or the device returns to D0.
    BlkTrace(TRACE_LEVEL_WARNING, "CUSBMidiPipe::InComplete 0x%08x", status);
    self->SetIdle();
    return;
  }
  self->StartIn();
}

NTSTATUS CUSBMidiPipe::StartOut(bool fromCompletion) {
  ULONG length = 0;
  {
    // The idle test, the drain and clearing idle are one step, so two callers never both submit.
    SpinLockHold hold(&lock);
    if (active == 0) {
      // Only the end of our own transfer makes the record idle: a caller that merely finds the pipe
      // paused must not signal idle under a transfer still in flight.
      if (fromCompletion) KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
      return STATUS_UNSUCCESSFUL;
    }
    if (!fromCompletion && KeReadStateEvent(&idleEvent) == 0) return STATUS_SUCCESS;  // its completion drains
    length = miniport->DrainRenderEvents(buffer, bufferLength);
    if (length == 0) {
      KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
      return STATUS_SUCCESS;
    }
    KeClearEvent(&idleEvent);
  }
  const NTSTATUS status =
      miniport->Device()->SubmitBulkTransfer(pipe, buffer, length, kDirectionOut, OutComplete, this);
  if (!NT_SUCCESS(status)) {
    miniport->ResetRenderEvents();
    SetIdle();
  }
  return status;
}

void CUSBMidiPipe::OutComplete(NTSTATUS status, ULONG, PVOID context, ULONG) {
  auto* self = static_cast<CUSBMidiPipe*>(context);
  if (NT_SUCCESS(status)) {
    self->StartOut(true);
    return;
  }
  BlkTrace(TRACE_LEVEL_WARNING, "CUSBMidiPipe::OutComplete 0x%08x: render events dropped", status);
  self->miniport->ResetRenderEvents();
  self->SetIdle();
}

NTSTATUS CUSBMidiPipe::Pause() {
  {
    SpinLockHold hold(&lock);
    active = 0;
  }
  CUSBAudioCL* device = miniport->Device();
  if (pipe != nullptr) {
    device->AbortPipe(pipe);
    device->ResetPipe(pipe);
  }
  // A transfer submitted just before active fell may reach the bus after the abort: abort again until the
  // record is idle, so its buffer is never released under a transfer.
  LARGE_INTEGER timeout;
  timeout.QuadPart = kIdleWaitTicks;
  while (KeWaitForSingleObject(&idleEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
    BlkTrace(TRACE_LEVEL_WARNING, "CUSBMidiPipe::Pause: transfer still in flight, aborting again");
    if (pipe != nullptr) device->AbortPipe(pipe);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBMidiPipe::Close() {
  if (IsActive() || !IsIdle()) Pause();
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagMidi);
  buffer = nullptr;
  pipe = nullptr;
  return STATUS_SUCCESS;
}

void CUSBMidiPipe::Service(DEVICE_POWER_STATE state) {
  if (!isIn || state != PowerDeviceD0) return;
  bool restart = false;
  {
    SpinLockHold hold(&lock);
    restart = active != 0 && KeReadStateEvent(&idleEvent) != 0;
  }
  if (restart) StartIn();
}

}  // namespace drivers::bulk
