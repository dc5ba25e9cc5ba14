// CUSBAudioAdapter: selecting a direction's streaming format on the device, the render ring's geometry,
// the frame arithmetic the engine uses, and the format queries of the private channel and the DRM path.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/adapter_registry.h"
#include "drivers/bulk/margin.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"
#include "include/bulk_transfer_geometry.h"

namespace drivers::bulk {

namespace {

// Render ring layout: frames of ring per rate unit, the rate above which a twentieth of a second is used
// instead, the largest transfer, and the guard behind the play position per channel.
constexpr ULONG kRingFrames = 65536;
constexpr ULONG kRingFramesRateLimit = 1310740;
constexpr ULONG kRingSecondDivisor = 20;
constexpr ULONG kMaxRenderTransferBytes = 0x40000;
constexpr ULONG kGuardBytesPerChannel = 4096;

}  // namespace

NTSTATUS CUSBAudioAdapter::ApplyStreamFormat(UCHAR direction) {
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  ULONG busSpeed = kBusSpeedOther;
  GetBusSpeed(&busSpeed);
  const FormatRecord& requested = direction ? captureRequested : renderRequested;
  const ULONG rate = requested.sampleRate;
  const ULONG packets = BulkPacketsPerTransfer(busSpeed, rate);
  (direction ? capturePacketsPerTransfer : renderPacketsPerTransfer) = packets;

  ULONG frameChannels = 0;
  ULONG containerBits = 0;
  ULONG transferBytes = 0;
  const NTSTATUS selected = usbDevice->SelectStreamingFormat(
      direction, requested.formatTag, requested.channels, requested.bitsPerSample, rate, packets,
      &frameChannels, &containerBits, &transferBytes);
  if (!NT_SUCCESS(selected)) {
    BlkTrace(TRACE_LEVEL_ERROR, "ApplyStreamFormat(%u): %u ch %u bit %u Hz not selected 0x%08x", direction,
             requested.channels, requested.bitsPerSample, rate, selected);
    return selected;
  }
  (direction ? captureTransferBytes : renderTransferBytes) = transferBytes;
  if (direction) {
    InterlockedExchange64(&engine.captureStartTime, static_cast<LONG64>(KeQueryInterruptTime()));
    InterlockedExchange64(&engine.renderStartTime, 0);
  }
  if (pendingRate != 0) pendingRate = rate;

  const NTSTATUS stored = WriteDeviceRegistryDword(physicalDeviceObject, kInitialSampleRateValue, rate);
  if (!NT_SUCCESS(stored))
    BlkTrace(TRACE_LEVEL_WARNING, "ApplyStreamFormat: rate %u not stored 0x%08x", rate, stored);

  FormatRecord& actual = direction ? captureActual : renderActual;
  actual = {requested.formatTag, frameChannels, containerBits, rate, (containerBits / 8) * frameChannels};
  if (direction == kDirectionRender) return SetRenderRingGeometry();
  return stored;
}

NTSTATUS CUSBAudioAdapter::SetRenderRingGeometry() {
  const ULONG packet = usbDevice != nullptr ? usbDevice->GetBulkMaxPacketSize() : 0;
  if (packet == 0) return STATUS_INVALID_DEVICE_REQUEST;

  const ULONG frameBytes = renderActual.bytesPerFrame;
  const ULONGLONG unit = renderActual.sampleRate < kRingFramesRateLimit
                             ? kRingFrames
                             : renderActual.sampleRate / kRingSecondDivisor;
  ULONGLONG size = packet + unit * frameBytes - 1;
  size -= size % packet;
  const ULONGLONG largest = static_cast<ULONGLONG>(packet) * (kRenderRingBytes / packet);
  if (size > largest) size = largest;

  renderTransferBytes = 0;
  renderSlotIndex = 0;
  const ULONG packets = static_cast<ULONG>(size / packet);
  ULONG perTransfer =
      size != 0 ? static_cast<ULONG>(
                      (size - 1 < kMaxRenderTransferBytes ? size - 1 : kMaxRenderTransferBytes) / packet)
                : kMaxRenderTransferBytes / packet;
  while (perTransfer > 1 && packets % perTransfer != 0) --perTransfer;
  if (perTransfer == 0) perTransfer = 1;
  renderTransferBytes = packet * perTransfer;

  if (size == 0) {
    BlkTrace(TRACE_LEVEL_ERROR, "SetRenderRingGeometry: render frame of 0 bytes");
    return STATUS_UNSUCCESSFUL;
  }
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&renderRingLock, &lock);
  guard = renderActual.channels * kGuardBytesPerChannel;
  capacity = packet * packets;
  RestartRenderFill(this);
  KeReleaseInStackQueuedSpinLock(&lock);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CUSBAudioAdapter::GetFrameBytes(UCHAR direction) {
  const FormatRecord& actual = direction ? captureActual : renderActual;
  return (actual.bitsPerSample / 8) * actual.channels;
}

STDMETHODIMP_(ULONG) CUSBAudioAdapter::BytesToFrames(UCHAR direction, ULONG bytes) {
  const ULONG frameBytes = GetFrameBytes(direction);
  return frameBytes != 0 ? bytes / frameBytes : 0;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::GetStreamFormats(UCHAR direction, StreamFormatRecord* formats, PULONG count) {
  if (count == nullptr) return STATUS_INVALID_PARAMETER;
  if (usbDevice == nullptr) {
    *count = 0;
    return STATUS_SUCCESS;
  }
  // The format lists are rebuilt with the filter; under the mutex a reader never sees one half-built.
  AdapterMutexHold hold(this);
  usbDevice->GetStreamFormats(direction, formats, count);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetDrmForward(UCHAR direction, PDRMFORWARD forward) {
  if (forward == nullptr) return STATUS_INVALID_PARAMETER;
  // Only the pipe is needed: nothing is selected on the device for it and nothing is stored.
  const StreamingInterface* si = usbDevice != nullptr ? usbDevice->GetInterface(direction) : nullptr;
  if (si == nullptr || LoadPipe(si) == nullptr) return STATUS_DEVICE_NOT_READY;
  const NTSTATUS status = usbDevice->GetPipeInfo(direction, forward);
  return NT_SUCCESS(status) ? status : STATUS_DEVICE_NOT_READY;
}

}  // namespace drivers::bulk
