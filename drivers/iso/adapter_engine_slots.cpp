// CUSBAudioAdapter: the streaming slots as the adapter drives the USB audio device's alternate settings.
// The transfer engine is not part of this driver yet: a started direction selects its streaming format
// and counts its starts, and no transfer runs.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/adapter.h"

NTSTATUS CUSBAudioAdapter::SelectStreamingFormat(UCHAR direction) {
  const UCHAR d = direction ? 1 : 0;
  const bool captureClocked = usb.RenderFollowsCapture();
  IsoFormat format = requested[d];
  // The requested format is used only for an opened direction that is render, or capture on a
  // device not clocked by capture. An unopened direction also takes this path, at the pending rate
  // if one is set.
  if (!(opened[d] != 0 && (d == kDirectionRender || !captureClocked))) {
    // The capture side of a capture-clocked device runs at the device's rate in its own format.
    format = {};
    format.formatTag = WAVE_FORMAT_PCM;
    format.rate = pendingRate != 0 ? pendingRate : currentRate;
    const NTSTATUS status = usb.GetRateFormat(d, format.formatTag, format.rate, &format.channels, &format.bits);
    if (!NT_SUCCESS(status)) return status;
  }
  const ULONG milliseconds = d ? tuning.captureMs : tuning.renderMs;
  ULONG channels = 0;
  ULONG bits = 0;
  ULONG largest = 0;
  NTSTATUS status;
  // On a capture-clocked device the other overload also reports the nominal size and its
  // deviations, which are discarded here.
  if (captureClocked) {
    ULONG nominal = 0;
    LONG below = 0;
    LONG above = 0;
    status = usb.SelectStreamingFormat(d, format.formatTag, format.channels, format.bits, format.rate, milliseconds,
                                       &channels, &bits, &nominal, &below, &above, &largest);
  } else {
    status = usb.SelectStreamingFormat(d, format.formatTag, format.channels, format.bits, format.rate, milliseconds,
                                       &channels, &bits, &largest);
  }
  if (!NT_SUCCESS(status)) return status;
  // For example, 2 channels of 24 bits give 2 × 3 = 6 bytes per frame. The integer division drops
  // a partial byte, so 20 bits count as 2 bytes.
  active[d] = {format.formatTag, channels, bits, format.rate, channels * (bits / 8)};
  return STATUS_SUCCESS;
}

void CUSBAudioAdapter::SelectZeroBandwidth(UCHAR direction) {
  const UCHAR d = direction ? 1 : 0;
  if (!HasInterface(d)) return;
  ULONG channels = 0;
  ULONG bits = 0;
  ULONG largest = 0;
  NTSTATUS status;
  if (usb.RenderFollowsCapture()) {
    ULONG nominal = 0;
    LONG below = 0;
    LONG above = 0;
    // An all-zero format is passed to drop the interface to its idle setting. A failure is only
    // traced, because callers such as power-up and stop have no status to return.
    status = usb.SelectStreamingFormat(d, 0, 0, 0, 0, 0, &channels, &bits, &nominal, &below, &above, &largest);
  } else {
    status = usb.SelectStreamingFormat(d, 0, 0, 0, 0, 0, &channels, &bits, &largest);
  }
  if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_WARNING, "SelectZeroBandwidth(%u): 0x%08x", d, status);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartStream(UCHAR direction) {
  const UCHAR d = direction ? 1 : 0;
  StreamMutexHold hold(this);
  if (IsRemoved()) return STATUS_DELETE_PENDING;
  if (!HasInterface(d)) return STATUS_INVALID_DEVICE_REQUEST;
  // Only the first start selects a format, and only while the alternate setting is 0. Later starts
  // just count, so two starts need two stops.
  if (startCount[d] == 0 && usb.GetCurrentAltSetting(d) == 0) {
    const NTSTATUS status = SelectStreamingFormat(d);
    if (!NT_SUCCESS(status)) {
      // A failed selection returns the interface to idle and leaves the count unchanged.
      SelectZeroBandwidth(d);
      return status;
    }
  }
  ++startCount[d];
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopStream(UCHAR direction) {
  const UCHAR d = direction ? 1 : 0;
  StreamMutexHold hold(this);
  // A stop at zero still succeeds, so extra stops are harmless.
  if (startCount[d] == 0) return STATUS_SUCCESS;
  // The last stop idles the interface and frees that direction's buffer records.
  if (--startCount[d] == 0) {
    SelectZeroBandwidth(d);
    if (d) FreeCaptureBuffers(); else FreeRenderBuffers();
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartRenderSource(UCHAR direction, ULONG bufferBytes) {
  if (direction != kDirectionRender) return STATUS_SUCCESS;
  const IsoFormat& format = requested[kDirectionRender];
  // The buffer's length in milliseconds, at most 100, in 64 bits so that no product wraps.
  const ULONGLONG perSecond = static_cast<ULONGLONG>(format.bytesPerFrame) * format.rate;
  // For example, at 48000 Hz with 8-byte frames, one second is 384000 bytes. A 19200-byte buffer
  // is 50 ms, giving 50, while 76800 bytes is 200 ms and is capped at 100. A zero rate or frame
  // size gives 0.
  const ULONGLONG milliseconds = perSecond != 0 ? static_cast<ULONGLONG>(bufferBytes) * 1000 / perSecond : 0;
  percent = static_cast<ULONG>(milliseconds < 100 ? milliseconds : 100);
  return STATUS_SUCCESS;
}

// No render source runs in this build, so stopping has nothing to do.
STDMETHODIMP_(void) CUSBAudioAdapter::StopRenderSource(UCHAR) {}
