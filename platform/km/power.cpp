/*
 * Sends device power IRPs down a device's stack and waits for each one to finish, and records for
 * each stack the last device state that a successful set reached. SendDevicePowerIrp builds an IRP
 * for the top attached device, waits on an event on its own stack frame that the completion
 * routine signals, then reads the status and frees the IRP itself. ChangeDevicePowerState puts the
 * query-then-set order on top of it. The state map is shared behind one mutex and keyed by the
 * stack's bottom device object, so CurrentDevicePowerState can be asked with any device of the
 * stack.
 */
#include "platform/km/power.h"

#include <map>
#include <mutex>

#include "platform/km/dispatcher.h"

namespace platform::km::power {

namespace {

// Last device state set per stack, keyed by the bottom device object.
struct PowerStates {
  std::mutex lock;
  std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> states;
};
// Allocated on the heap on first use and never deleted, so no destructor runs for it at exit; the
// function-local static makes the first call thread-safe.
PowerStates& States() {
  static auto* states = new PowerStates;
  return *states;
}

// The map only compares the pointer, so the reference taken by IoGetDeviceAttachmentBaseRef is
// dropped at once and the map does not keep the device alive.
PDEVICE_OBJECT Bottom(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(device);
  ObDereferenceObject(bottom);
  return bottom;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion processing and leaves the IRP to
// SendDevicePowerIrp, which frees it after reading its status.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS SendDevicePowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, DEVICE_POWER_STATE state) {
  if (device == nullptr || (minorFunction != IRP_MN_QUERY_POWER && minorFunction != IRP_MN_SET_POWER))
    return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A request nobody answers fails, as the power manager initialises it.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = state;
  next->Parameters.Power.ShutdownType = PowerActionNone;
  // The event lives on this frame, and the completion routine is registered for success, error and
  // cancel, so the wait below cannot end before the routine has run.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  // Only a successful set is recorded; queries and failed sets leave the map unchanged.
  if (minorFunction == IRP_MN_SET_POWER && NT_SUCCESS(status)) {
    std::lock_guard guard(States().lock);
    States().states[Bottom(device)] = state;
  }
  ObDereferenceObject(top);
  return status;
}

NTSTATUS ChangeDevicePowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
  if (state != PowerDeviceD0) {
    const NTSTATUS query = SendDevicePowerIrp(device, IRP_MN_QUERY_POWER, state);
    if (!NT_SUCCESS(query)) return query;
  }
  return SendDevicePowerIrp(device, IRP_MN_SET_POWER, state);
}

DEVICE_POWER_STATE CurrentDevicePowerState(PDEVICE_OBJECT device) {
  if (device == nullptr) return PowerDeviceUnspecified;
  const PDEVICE_OBJECT bottom = Bottom(device);
  std::lock_guard guard(States().lock);
  auto it = States().states.find(bottom);
  // A stack that was never set reports D0.
  return it == States().states.end() ? PowerDeviceD0 : it->second;
}

}  // namespace platform::km::power
