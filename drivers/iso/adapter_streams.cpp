// CUSBAudioAdapter: who holds each direction, opening and closing a direction's format, the buffer
// records a Windows stream queues for the engine, and the format ranges the wave filter offers.
#include "drivers/iso/adapter.h"

#include "drivers/common/driver_trace.h"

namespace drivers::iso {

namespace {

// Floor for the minimum width GetFormatRange reports: a device whose narrowest format is 16 bits
// is reported as offering 8 to its widest.
constexpr ULONG kEightBits = 8;

}  // namespace

// --- holders ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::AcquireStreams(ULONG capture, ULONG render, ULONG exclusiveFlag) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&holdersLock, &lock);
  NTSTATUS status = STATUS_SUCCESS;
  // Three refusals, each STATUS_DEVICE_BUSY: an exclusive hold already in place, an exclusive
  // request while any holder exists, or a direction asked for that already has a holder. Through
  // this method each direction therefore has at most one holder.
  if (exclusive != 0)
    status = STATUS_DEVICE_BUSY;
  else if (exclusiveFlag != 0 && (captureHolders != 0 || renderHolders != 0))
    status = STATUS_DEVICE_BUSY;
  else if ((capture != 0 && captureHolders != 0) || (render != 0 && renderHolders != 0))
    status = STATUS_DEVICE_BUSY;
  if (NT_SUCCESS(status)) {
    if (capture != 0) ++captureHolders;
    if (render != 0) ++renderHolders;
    // An exclusive request naming neither direction still takes the exclusive hold, so
    // AcquireStreams(0,0,1) then refuses every later acquire until a release.
    exclusive = exclusiveFlag != 0 ? 1 : 0;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ReleaseStreams(ULONG capture, ULONG render) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&holdersLock, &lock);
  // Releasing a direction with no holder is only traced, so the counts never wrap below zero.
  const auto drop = [](ULONG& holders, const char* name) {
    if (holders != 0)
      --holders;
    else
      DriverTrace(TRACE_LEVEL_WARNING, "ReleaseStreams: %s has no holder", name);
  };
  if (capture != 0) drop(captureHolders, "capture");
  if (render != 0) drop(renderHolders, "render");
  // Any release ends the exclusive hold, even one naming neither direction; holders left behind
  // are only traced.
  if (exclusive != 0) {
    if (captureHolders != 0 || renderHolders != 0)
      DriverTrace(TRACE_LEVEL_WARNING, "ReleaseStreams: exclusive hold ends with holders left");
    exclusive = 0;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return STATUS_SUCCESS;
}

// --- open and close ---

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
  if (IsRemoved()) return STATUS_DELETE_PENDING;
  // Any non-zero direction is capture (index 1), zero is render (index 0); other is the opposite
  // index.
  const UCHAR d = direction ? 1 : 0;
  const UCHAR other = d ^ 1;
  engine.FreeBuffers(d ? kIsoCapture : kIsoRender);
  StreamMutexHold hold(this);
  IsoFormat& asked = requested[d];
  // The checks run only when the format differs from the one already requested for this direction.
  if (asked.channels != channels || asked.bits != bits || asked.rate != rate) {
    // While the private channel holds the device the rate is fixed at currentRate. On a shared
    // clock an open other direction fixes it too: with render open at 48000, capture at 44100 gets
    // STATUS_NO_MATCH.
    if (asioAcquired != 0 && rate != currentRate) return STATUS_NO_MATCH;
    if (HasSharedClock() && opened[other] != 0 && rate != requested[other].rate) return STATUS_NO_MATCH;
    const NTSTATUS status = usb.IsFormatSupported(d, formatTag, channels, bits, rate);
    if (!NT_SUCCESS(status)) return status;
    // Frame bytes are channels times whole bytes per sample: 2 channels of 24 bits give 6.
    asked = {formatTag, channels, bits, rate, channels * (bits / 8)};
  }
  // A rate other than the current one is kept as pending, which makes SetSampleRate act even when
  // asked for currentRate.
  if (rate != currentRate) pendingRate = rate;
  opened[d] = 1;
  // A started direction keeps its selected interface; only an idle one gets the streaming format
  // now, and a failure undoes the open through CloseStream.
  if (StartCount(d) == 0) {
    const NTSTATUS status = SelectStreamingFormat(d);
    if (!NT_SUCCESS(status)) {
      CloseStream(d);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::ReopenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
  // The close result is not checked, since CloseStream returns success on every path.
  CloseStream(direction);
  return OpenStream(direction, formatTag, channels, bits, rate);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::CloseStream(UCHAR direction) {
  const UCHAR d = direction ? 1 : 0;
  StreamMutexHold hold(this);
  opened[d] = 0;
  // With one clock the requested formats clear only once both directions are closed, so the next
  // open of either must match the one still held.
  if (HasSharedClock() || CaptureIsImplicitSource()) {
    // One clock: the format of either direction binds the other until both are closed.
    if (opened[0] == 0 && opened[1] == 0) requested[0] = requested[1] = {};
  } else {
    requested[d] = {};
  }
  if (opened[0] == 0 && opened[1] == 0) pendingRate = 0;
  // A started direction keeps its bandwidth; only an idle one drops to zero bandwidth.
  if (StartCount(d) == 0) SelectZeroBandwidth(d);
  return STATUS_SUCCESS;
}

// --- buffer records ---

// After removal nothing may be queued for an engine that is going away.
STDMETHODIMP_(void) CUSBAudioAdapter::QueueRenderBuffer(PVOID address, ULONG bytes) {
  if (!IsRemoved()) engine.QueueBuffer(kIsoRender, address, bytes);
}

STDMETHODIMP_(void) CUSBAudioAdapter::QueueCaptureBuffer(PVOID address, ULONG bytes) {
  if (!IsRemoved()) engine.QueueBuffer(kIsoCapture, address, bytes);
}

STDMETHODIMP_(void) CUSBAudioAdapter::FreeRenderBuffers() { engine.FreeBuffers(kIsoRender); }

STDMETHODIMP_(void) CUSBAudioAdapter::FreeCaptureBuffers() { engine.FreeBuffers(kIsoCapture); }

// --- format ranges ---

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::GetFormatRange(UCHAR direction, PULONG maximumChannels, PULONG minimumBits,
                                 PULONG maximumBits, PULONG minimumRate, PULONG maximumRate) {
  if (IsRemoved()) return STATUS_DELETE_PENDING;
  const NTSTATUS status =
      usb.GetFormatSummary(direction ? 1 : 0, maximumChannels, minimumBits, maximumBits, minimumRate, maximumRate);
  // With a rate in force the reported minimum is raised to it while the maximum stays the
  // device's: 44100 to 192000 at 96000 reports 96000 to 192000.
  if (currentRate != 0 && minimumRate != nullptr) *minimumRate = currentRate;
  // 8-bit formats are offered beside the device's own widths.
  if (minimumBits != nullptr && *minimumBits > kEightBits) *minimumBits = kEightBits;
  return status;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::GetPinFormatRange(ULONG pin, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits,
                                    PULONG minimumRate, PULONG maximumRate) {
  return GetFormatRange(GetPinDirection(pin), maximumChannels, minimumBits, maximumBits, minimumRate,
                        maximumRate);
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::NarrowPinFormat(ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits,
                                  PULONG minimumRate, PULONG maximumRate) {
  // Every pointer is required and the pin must exist in the filter.
  if (pin >= LookupFilter().PinCount || channels == nullptr || minimumBits == nullptr ||
      maximumBits == nullptr || minimumRate == nullptr || maximumRate == nullptr)
    return STATUS_INVALID_PARAMETER;
  const UCHAR direction = GetPinDirection(pin);
  StreamMutexHold hold(this);
  // With a rate in force only a range pinned exactly to it matches: 48000–48000 at 48000 passes,
  // 44100–48000 fails.
  if (currentRate != 0 && (*minimumRate != currentRate || *maximumRate != currentRate)) return STATUS_NO_MATCH;
  return usb.MatchDataRange(direction, *channels, *minimumBits, *maximumBits, minimumRate, maximumRate);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetRateRange(PULONG lowestRate, PULONG highestRate) {
  if (lowestRate == nullptr || highestRate == nullptr) return STATUS_INVALID_PARAMETER;
  // Render's range when render exists, otherwise capture's; a device with neither gets
  // STATUS_INVALID_DEVICE_REQUEST. Only the rates are asked for.
  const UCHAR direction = HasInterface(kDirectionRender) ? kDirectionRender : kDirectionCapture;
  if (!HasInterface(direction)) return STATUS_INVALID_DEVICE_REQUEST;
  return usb.GetFormatSummary(direction, nullptr, nullptr, nullptr, lowestRate, highestRate);
}

}  // namespace drivers::iso
