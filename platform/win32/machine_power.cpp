/*
 * Pairs window broadcasts with device power changes over the PnP device list: Suspend tells the
 * windows before lowering the devices, while Resume raises the devices before telling the windows.
 */
#include "platform/win32/machine_power.h"

#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "platform/win32/window.h"

namespace platform::win32::machine {

void BroadcastPowerEvent(WPARAM event) { BroadcastMessage(WM_POWERBROADCAST, event, 0); }

NTSTATUS SetStartedDevicesPower(DEVICE_POWER_STATE state) {
  NTSTATUS result = STATUS_SUCCESS;
  for (const auto& device : platform::km::pnp::Devices()) {
    // Devices that are not started or have no service are left alone.
    if (device.state != platform::km::pnp::DeviceState::Started || device.service.empty()) continue;
    const NTSTATUS status = platform::km::power::ChangeDevicePowerState(device.pdo, state);
    // A failure is kept only if it is the first, and the remaining devices are still changed.
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

NTSTATUS Suspend() {
  BroadcastPowerEvent(PBT_APMSUSPEND);
  return SetStartedDevicesPower(PowerDeviceD3);
}

NTSTATUS Resume() {
  const NTSTATUS status = SetStartedDevicesPower(PowerDeviceD0);
  BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
  BroadcastPowerEvent(PBT_APMRESUMESUSPEND);
  return status;
}

bool EndSession(LPARAM reason) {
  bool agreed = true;
  // Every window is asked even after one says no; any zero answer vetoes.
  for (LRESULT answer : BroadcastMessage(WM_QUERYENDSESSION, 0, reason))
    if (answer == 0) agreed = false;
  BroadcastMessage(WM_ENDSESSION, agreed ? TRUE : FALSE, reason);
  return agreed;
}

}  // namespace platform::win32::machine
