// CUSBAudioAdapter: the device-wide rate of a device whose directions share a clock. A new rate renames
// the wave filter: the wave subdevice is unregistered and installed again under the rate's reference
// string, so the audio stack sees a new filter at the new rate. A change that cannot complete leaves the
// device with its old rate, clock, stored value and filter.
#include "drivers/common/device_registry.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/wave_subdevice_names.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/driver_entry.h"

namespace drivers::iso {

namespace {

constexpr WCHAR kSampleRateValue[] = u"SampleRate";

}  // namespace

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSampleRate(PULONG rate) {
  if (rate == nullptr) return STATUS_INVALID_PARAMETER;
  *rate = currentRate;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetSampleRate(ULONG rate) {
  if (!HasSharedClock()) return STATUS_INVALID_DEVICE_REQUEST;
  if (rate == currentRate && pendingRate == 0) return STATUS_SUCCESS;
  // A rate without a reference string would leave the device without a wave filter.
  if (LookupWaveSubdeviceName(rate) == nullptr) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(usb.IsRateSupported(rate))) return STATUS_INVALID_PARAMETER;

  KLOCK_QUEUE_HANDLE lock;
  IUSBWaveRTMiniport* miniport = AcquireWaveMiniport(&lock);
  if (miniport != nullptr) miniport->AddRef();
  ReleaseWaveMiniport(&lock);
  if (miniport == nullptr) return STATUS_DEVICE_NOT_READY;

  const ULONG previousRate = currentRate;
  if (usb.IsUac2()) {
    // The clock first: a device that refuses the rate keeps its filter and its rate.
    const NTSTATUS clock = usb.SetClockRate(rate);
    if (!NT_SUCCESS(clock)) {
      DriverTrace(TRACE_LEVEL_ERROR, "SetSampleRate(%u): clock refused 0x%08x", rate, clock);
      usb.currentRate = previousRate;
      usb.SetClockRate(previousRate);
      miniport->Release();
      return clock;
    }
  }

  NTSTATUS status = miniport->UnregisterSubdevice(functionalDevice);
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "SetSampleRate(%u): wave subdevice not unregistered 0x%08x", rate, status);
    if (usb.IsUac2()) usb.SetClockRate(previousRate);
    miniport->Release();
    return status;
  }
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  if (waveMiniport == miniport) waveMiniport = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
  miniport->Release();

  ULONG previousStored = 0;
  bool hadStored = false;
  {
    StreamMutexHold hold(this);
    pendingRate = 0;
    currentRate = rate;
    if (!usb.IsUac2()) {
      // Class 1.0 has no clock entity: the rate reaches the device with the next selection.
      const NTSTATUS clock = usb.SetClockRate(rate);
      if (!NT_SUCCESS(clock)) DriverTrace(TRACE_LEVEL_INFORMATION, "SetSampleRate(%u): clock 0x%08x", rate, clock);
    }
    hadStored = NT_SUCCESS(ReadDeviceRegistryDword(physicalDevice, kSampleRateValue, &previousStored));
    const NTSTATUS stored = WriteDeviceRegistryDword(physicalDevice, kSampleRateValue, rate);
    if (!NT_SUCCESS(stored))
      DriverTrace(TRACE_LEVEL_WARNING, "SetSampleRate(%u): \"SampleRate\" not written 0x%08x", rate, stored);
  }

  PUNKNOWN self = static_cast<IUSBAudioAdapter*>(this);
  status = InstallSubdevices(functionalDevice, self);
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;

  DriverTrace(TRACE_LEVEL_ERROR, "SetSampleRate(%u): wave subdevice not installed 0x%08x; back to %u Hz", rate,
              status, previousRate);
  {
    StreamMutexHold hold(this);
    currentRate = previousRate;
    usb.SetClockRate(previousRate);
    if (hadStored)
      WriteDeviceRegistryDword(physicalDevice, kSampleRateValue, previousStored);
    else
      DeleteDeviceRegistryValue(physicalDevice, kSampleRateValue);
  }
  const NTSTATUS restored = InstallSubdevices(functionalDevice, self);
  if (!NT_SUCCESS(restored))
    DriverTrace(TRACE_LEVEL_ERROR, "SetSampleRate: wave subdevice at %u Hz not restored 0x%08x", previousRate,
                restored);
  return status;
}

}  // namespace drivers::iso
