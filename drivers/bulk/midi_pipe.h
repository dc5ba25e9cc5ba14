// CUSBMidiPipe: one per direction of the MIDI miniport. Keeps a single bulk transfer of one endpoint
// packet circulating: IN transfers while the direction runs, OUT transfers while render events wait.
// idleEvent is signalled exactly while no transfer of the record is in flight, and the buffer is freed
// only then.
#pragma once

#include "drivers/bulk/usb_device.h"

namespace drivers::bulk {

class CUSBMidiMiniport;

class CUSBMidiPipe {
 public:
  void Initialize(CUSBMidiMiniport* owner, ULONG in);

  NTSTATUS Open();
  NTSTATUS Run();
  NTSTATUS Pause();
  // New render events: starts an OUT transfer when the record runs and none is in flight.
  NTSTATUS Kick();
  NTSTATUS Close();
  // A device power change; restarts a capture loop a failed transfer stopped once the device is in D0.
  void Service(DEVICE_POWER_STATE state);

  bool IsActive();
  bool IsIdle() { return KeReadStateEvent(&idleEvent) != 0; }

 private:
  NTSTATUS StartIn();
  // `fromCompletion`: our own transfer just ended, so the record is not idle and may go on.
  NTSTATUS StartOut(bool fromCompletion);
  void SetIdle();
  static void InComplete(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration);
  static void OutComplete(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration);

  CUSBMidiMiniport* miniport;
  PUSBD_PIPE_INFORMATION pipe;
  PUCHAR buffer;
  USHORT bufferLength;
  ULONG isIn;
  ULONG active;  // under lock
  KEVENT idleEvent;
  KSPIN_LOCK lock;
};

}  // namespace drivers::bulk
