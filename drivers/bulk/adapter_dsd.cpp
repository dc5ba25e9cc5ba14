// CUSBAudioAdapter: the device's modes. The DSD (interface) mode switches every streaming interface
// between PCM and native DSD; the clock-source ("device") mode selects one of the device's clock sources
// and is remembered in a persistent device property; the transfer mode is the maker's Vandrel scheme.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/adapter_models.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

constexpr USHORT kInterfaceModePcm = 0;
constexpr USHORT kInterfaceModeDsd = 1;
// The transfer mode travels in a 16-bit request field.
constexpr ULONG kLargestTransferMode = 0xFFFF;

}  // namespace

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetDsdMode(USHORT mode) {
  if (mode != kInterfaceModePcm && mode != kInterfaceModeDsd) return STATUS_INVALID_PARAMETER;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  // The whole switch is one step for every other user of the device: streams, rate and formats wait.
  AdapterMutexHold hold(this);
  if (mode == usbDevice->GetInterfaceMode()) return STATUS_SUCCESS;
  if (captureWdmRunning != 0 || renderWdmRunning != 0 || asioStreaming != 0) return STATUS_DEVICE_BUSY;

  if (usbDevice->GetInterface(kDirectionCapture) != nullptr) DropStartReference(kDirectionCapture);
  if (usbDevice->GetInterface(kDirectionRender) != nullptr) DropStartReference(kDirectionRender);
  StopStreamThreads();

  // The device changes its interfaces' mode only while render is idle; one vendor's devices do not need that.
  const bool reselect = usbDevice->GetCurrentAltSetting(kDirectionRender) != 0 &&
                        usbDevice->DeviceDescriptor().idVendor != kDsdRenderKeptVendor;
  if (reselect) {
    const NTSTATUS idle =
        usbDevice->SelectStreamingFormat(kDirectionRender, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(idle))
      BlkTrace(TRACE_LEVEL_WARNING, "SetDsdMode(%u): render not idled 0x%08x", mode, idle);
  }
  const NTSTATUS status = usbDevice->SetInterfaceMode(mode);
  if (!NT_SUCCESS(status)) BlkTrace(TRACE_LEVEL_ERROR, "SetDsdMode(%u): device refused 0x%08x", mode, status);
  if (reselect) ApplyStreamFormat(kDirectionRender);
  return status;
}

STDMETHODIMP_(ULONG) CUSBAudioAdapter::GetDsdFlag() { return dsdSupported; }

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetDsdMode(USHORT* mode) {
  if (mode == nullptr) return STATUS_INVALID_PARAMETER;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  *mode = usbDevice->GetInterfaceMode();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetDeviceMode(ULONG mode, ULONG force) {
  AdapterMutexHold hold(this);
  return SetDeviceMode(mode, static_cast<BOOLEAN>(force != 0));
}

NTSTATUS CUSBAudioAdapter::SetDeviceMode(ULONG mode, BOOLEAN force) {
  if (mode < kDeviceModeFirst || mode > kDeviceModeLast) return STATUS_INVALID_PARAMETER;
  if (EngineThreadExists()) return STATUS_UNSUCCESSFUL;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  NTSTATUS status = usbDevice->SelectClockSource(static_cast<UCHAR>(mode), force != 0);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "SetDeviceMode(%u): clock source not selected 0x%08x", mode, status);
    return status;
  }
  status = IoSetDevicePropertyData(physicalDeviceObject, &kDeviceModePropertyKey, 0,
                                   PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32, sizeof(mode), &mode);
  if (!NT_SUCCESS(status)) BlkTrace(TRACE_LEVEL_ERROR, "SetDeviceMode(%u): not stored 0x%08x", mode, status);
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetTransferMode(ULONG mode) {
  // A mode the request cannot carry would reach the device as another mode.
  if (mode > kLargestTransferMode) return STATUS_INVALID_PARAMETER;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  return usbDevice->SendTransferMode(static_cast<USHORT>(mode));
}

}  // namespace drivers::bulk
