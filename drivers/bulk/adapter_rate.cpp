// CUSBAudioAdapter: the device's sample rate. A new rate renames the wave filter: the wave subdevice is
// unregistered and installed again under the rate's reference string, so the audio stack sees a new
// filter at the new rate. A failed change leaves the device with its old rate and its old filter.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/adapter_registry.h"
#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/wave_subdevice_names.h"

namespace drivers::bulk {

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSampleRate(PULONG rate) {
  if (rate == nullptr) return STATUS_INVALID_PARAMETER;
  *rate = currentRate;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSubdeviceRate(PULONG rate) {
  if (rate == nullptr) return STATUS_INVALID_PARAMETER;
  *rate = currentRate;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetRateRange(PULONG lowestRate, PULONG highestRate) {
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  return usbDevice->GetRateRange(lowestRate, highestRate);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::RequestSampleRate(ULONG rate, ULONG force) {
  if (currentRate != 0) return SetSampleRate(rate, force);
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  AdapterMutexHold hold(this);
  // No device rate yet: the rate is only remembered, unless an open direction already runs at another.
  const bool captureBusy = usbDevice->GetInterface(kDirectionCapture) != nullptr && captureOpen != 0 &&
                           rate != captureRequested.sampleRate;
  const bool renderBusy = usbDevice->GetInterface(kDirectionRender) != nullptr && renderOpen != 0 &&
                          rate != renderRequested.sampleRate;
  if (captureBusy || renderBusy) return STATUS_DEVICE_BUSY;
  pendingRate = rate;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetSampleRate(ULONG rate, ULONG force) {
  AdapterMutexHold hold(this);
  if (!HasCommonClock()) return STATUS_INVALID_DEVICE_REQUEST;
  if (rate == currentRate) return STATUS_SUCCESS;
  // A rate without a reference string would leave the device without a wave filter.
  if (LookupWaveSubdeviceName(rate) == nullptr) return STATUS_INVALID_PARAMETER;
  if (EngineThreadExists() && !(force != 0 && asioStreaming == 0)) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = usbDevice->IsRateSupported(kDirectionCapture, rate);
  if (!NT_SUCCESS(status)) return status;

  KLOCK_QUEUE_HANDLE lock;
  IUSBWaveRTMiniport* miniport = AcquireWaveMiniport(&lock);
  if (miniport != nullptr) miniport->AddRef();
  ReleaseWaveMiniport(&lock);
  if (miniport == nullptr) return STATUS_DEVICE_NOT_READY;

  status = miniport->UnregisterSubdevice(functionalDeviceObject);
  if (!NT_SUCCESS(status)) {
    // The old filter is still registered: the rate stays what it was.
    BlkTrace(TRACE_LEVEL_ERROR, "SetSampleRate(%u): wave subdevice not unregistered 0x%08x", rate, status);
    miniport->Release();
    return status;
  }
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  if (waveMiniport == miniport) waveMiniport = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
  miniport->Release();

  const ULONG previousRate = currentRate;
  ULONG previousStored = 0;
  const bool hadStored =
      NT_SUCCESS(ReadDeviceRegistryDword(physicalDeviceObject, kInitialSampleRateValue, &previousStored));
  const NTSTATUS stored = WriteDeviceRegistryDword(physicalDeviceObject, kInitialSampleRateValue, rate);
  if (!NT_SUCCESS(stored))
    BlkTrace(TRACE_LEVEL_WARNING, "SetSampleRate(%u): rate not stored 0x%08x", rate, stored);
  currentRate = rate;
  usbDevice->currentRate = rate;

  PUNKNOWN self = static_cast<IUSBAudioAdapter*>(this);
  status = InstallSubdevices(functionalDeviceObject, nullptr, self, nullptr);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "SetSampleRate(%u): wave subdevice not installed 0x%08x; back to %u Hz", rate,
             status, previousRate);
    currentRate = previousRate;
    usbDevice->currentRate = previousRate;
    if (hadStored)
      WriteDeviceRegistryDword(physicalDeviceObject, kInitialSampleRateValue, previousStored);
    else
      DeleteDeviceRegistryValue(physicalDeviceObject, kInitialSampleRateValue);
    const NTSTATUS restored = InstallSubdevices(functionalDeviceObject, nullptr, self, nullptr);
    if (!NT_SUCCESS(restored))
      BlkTrace(TRACE_LEVEL_ERROR, "SetSampleRate: wave subdevice at %u Hz not restored 0x%08x", previousRate,
               restored);
    return status;
  }
  NotifyPowerState(PowerDeviceD0);
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
