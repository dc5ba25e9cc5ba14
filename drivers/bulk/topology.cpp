// CUSBAudioAdapter: the wave filter's description. The filter descriptor is built by the USB audio device
// and kept by the wave miniport; the adapter reads its pin and node records through the miniport and
// answers the format and mode questions of the miniport's pins.
#include "drivers/bulk/topology.h"

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/uac.h"

namespace drivers::bulk {

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::BuildFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(descriptor, sizeof(*descriptor));
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  // The build rebuilds the interfaces' data ranges, which the format queries read under the same mutex.
  AdapterMutexHold hold(this);
  const NTSTATUS status = usbDevice->BuildFilter(descriptor);
  if (!NT_SUCCESS(status)) BlkTrace(TRACE_LEVEL_ERROR, "BuildFilterDescriptor: failed 0x%08x", status);
  return status;
}

STDMETHODIMP_(void) CUSBAudioAdapter::FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) {
  if (usbDevice != nullptr && descriptor != nullptr) usbDevice->FreeFilter(descriptor);
}

namespace {

// The miniport's filter descriptor, or null. The miniport stays referenced only for the call: the
// descriptor lives as long as the miniport whose filter a request is for.
const PCFILTER_DESCRIPTOR* Description(CUSBAudioAdapter* adapter) {
  KLOCK_QUEUE_HANDLE lock;
  IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&lock);
  if (miniport != nullptr) miniport->AddRef();
  adapter->ReleaseWaveMiniport(&lock);
  if (miniport == nullptr) return nullptr;
  PPCFILTER_DESCRIPTOR descriptor = nullptr;
  const NTSTATUS status = miniport->GetDescription(&descriptor);
  miniport->Release();
  return NT_SUCCESS(status) ? descriptor : nullptr;
}

}  // namespace

const FilterPinRecord* CUSBAudioAdapter::GetPinRecord(ULONG pin) {
  const PCFILTER_DESCRIPTOR* descriptor = Description(this);
  // Records shorter than ours carry no chain to read.
  if (descriptor == nullptr || descriptor->PinCount == 0 || descriptor->Pins == nullptr ||
      descriptor->PinSize < sizeof(FilterPinRecord) || pin >= descriptor->PinCount)
    return nullptr;
  return reinterpret_cast<const FilterPinRecord*>(PcFilterPin(*descriptor, pin));
}

const FilterNodeRecord* CUSBAudioAdapter::GetNodeRecord(ULONG node) {
  const PCFILTER_DESCRIPTOR* descriptor = Description(this);
  if (descriptor == nullptr || descriptor->NodeCount == 0 || descriptor->Nodes == nullptr ||
      descriptor->NodeSize < sizeof(FilterNodeRecord) || node >= descriptor->NodeCount)
    return nullptr;
  return reinterpret_cast<const FilterNodeRecord*>(PcFilterNode(*descriptor, node));
}

UCHAR CUSBAudioAdapter::GetPinDirection(ULONG pin) {
  const FilterPinRecord* record = GetPinRecord(pin);
  return record == nullptr || PinPathIsRender(*record) ? kDirectionRender : kDirectionCapture;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::GetPinFormatRange(ULONG pin, PULONG channels, PULONG bits, PULONG rate) {
  if (channels == nullptr || bits == nullptr || rate == nullptr) return STATUS_INVALID_PARAMETER;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  const UCHAR direction = GetPinDirection(pin);
  AdapterMutexHold hold(this);
  *rate = HasCommonClock() ? currentRate : pendingRate;
  const NTSTATUS status = usbDevice->GetFormatLimitsAtRate(direction, *rate, channels, bits);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_WARNING, "GetPinFormatRange(%u): no format at %u Hz 0x%08x", pin, *rate, status);
    return status;
  }
  if (*channels > 2) *channels = 2;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::GetFormatRange(ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits,
                                 PULONG minimumRate, PULONG maximumRate) {
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  const UCHAR direction = GetPinDirection(pin);
  AdapterMutexHold hold(this);
  const NTSTATUS status =
      usbDevice->MatchDataRange(direction, channels, minimumBits, maximumBits, minimumRate, maximumRate);
  if (!NT_SUCCESS(status) || currentRate == 0) return status;
  // With a rate set, the device runs at it and at nothing else.
  if (currentRate < *minimumRate || currentRate > *maximumRate) {
    BlkTrace(TRACE_LEVEL_INFORMATION, "GetFormatRange: rate %u outside %u to %u", currentRate, *minimumRate,
             *maximumRate);
    return STATUS_NO_MATCH;
  }
  *minimumRate = currentRate;
  *maximumRate = currentRate;
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSignalProcessingModes(ULONG pin, GUID* modes, PULONG count) {
  const FilterPinRecord* record = GetPinRecord(pin);
  return PinSignalProcessingModes(record != nullptr ? &record->pin : nullptr, modes, count);
}

}  // namespace drivers::bulk
