#include "drivers/iso/asio_stream.h"

#include "drivers/common/driver_trace.h"
#include "drivers/common/queued_lock_hold.h"

namespace drivers::iso {

namespace {

ULONG FrameBytes(ULONG channels, ULONG bits) { return channels * bits / 8; }

// The rate a prepare builds for: the device's, else the one accepted while it has none.
ULONG PreparedRate(const CUSBAudioAdapter* adapter) {
  return adapter->currentRate != 0 ? adapter->currentRate : adapter->pendingRate;
}

void SetRunning(CUSBAudioAdapter* adapter, ULONG value) {
  QueuedLockHold hold(&adapter->asioRunningLock);
  adapter->asioRunning = value;
}

// A duplex render transfer takes its whole length from the ring when it is built, while the client's WRITE
// of the next buffer lands one capture transfer after the buffer switch. The ring holds the largest
// transfer (each packet may carry a frame above the nominal count, up to eight packets a millisecond at
// high speed), the buffer being written and that capture transfer; with less, a WRITE meeting a transfer
// in the same millisecond finds the ring full or the transfer finds it short, and frames are lost. Three
// buffers when that is already enough.
ULONGLONG DuplexRenderFrames(CUSBAudioAdapter* adapter, ULONGLONG framesPerMs, ULONG bufferFrames) {
  const ULONGLONG packetsPerMs = adapter->Usb().IsHighSpeed() ? 8 : 1;
  const ULONGLONG largestTransfer = (framesPerMs + packetsPerMs) * adapter->tuning.renderMs;
  const ULONGLONG needed = largestTransfer + bufferFrames + framesPerMs * adapter->tuning.captureMs;
  const ULONGLONG three = 3ULL * bufferFrames;
  return needed > three ? needed : three;
}

// Undoes steps 3 and 4 of a prepare.
void BackToPcm(CUSBAudioAdapter* adapter, ULONG capture, ULONG render) {
  adapter->SetDsdMode(0);
  adapter->ReleaseStreams(capture, render);
}

}  // namespace

NTSTATUS FillRateFormat(CUSBAudioAdapter* adapter, RateFormatRecord* record) {
  const auto fill = [&](UCHAR direction, std::uint32_t* channels, std::uint32_t* bits) {
    *channels = 0;
    *bits = 0;
    if (!adapter->HasInterface(direction)) return STATUS_SUCCESS;
    ULONG c = 0, b = 0;
    const NTSTATUS status = adapter->Usb().GetRateFormat(direction, WAVE_FORMAT_PCM, record->sampleRate, &c, &b);
    if (NT_SUCCESS(status)) {
      *channels = c;
      *bits = b;
    }
    return status;
  };
  const NTSTATUS status = fill(kDirectionRender, &record->playbackChannels, &record->playbackBits);
  if (!NT_SUCCESS(status)) return status;
  return fill(kDirectionCapture, &record->captureChannels, &record->captureBits);
}

NTSTATUS PrepareAsioStream(CUSBAudioAdapter* adapter, const PrepareRecord& record) {
  const bool capture = record.captureEnabled != 0;
  const bool render = record.playbackEnabled != 0;
  const bool dsd = record.sampleFormat == kPrepareDsdFormat;
  // A buffer past the largest any client asks for would only build rings no stream fills.
  if (record.bufferFrames == 0 || record.bufferFrames > kMaxPrepareBufferFrames || (!capture && !render))
    return STATUS_INVALID_PARAMETER;
  if ((capture && !adapter->HasInterface(kDirectionCapture)) || (render && !adapter->HasInterface(kDirectionRender)) ||
      (dsd && adapter->dsdSupported == 0))
    return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = adapter->AcquireStreams(capture, render, dsd);
  if (!NT_SUCCESS(status)) return status;
  const USHORT format = dsd ? kPrepareDsdFormat : 0;
  status = adapter->SetDsdMode(format);
  if (!NT_SUCCESS(status)) {
    adapter->ReleaseStreams(capture, render);
    return status;
  }
  RateFormatRecord shape{};
  shape.sampleRate = PreparedRate(adapter);
  status = FillRateFormat(adapter, &shape);
  const ULONG captureBytes = capture ? FrameBytes(shape.captureChannels, shape.captureBits) : 0;
  const ULONG renderBytes = render ? FrameBytes(shape.playbackChannels, shape.playbackBits) : 0;
  if (NT_SUCCESS(status) && ((capture && captureBytes == 0) || (render && renderBytes == 0)))
    status = STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(status)) {
    BackToPcm(adapter, capture, render);
    return status;
  }

  // Frame counts in 64 bits: a render-only ring follows the rate and the render transfer length too.
  ULONGLONG captureFrames = 0;
  ULONGLONG renderFrames = 0;
  const ULONGLONG perMs = (static_cast<ULONGLONG>(shape.sampleRate) + 999) / 1000;
  if (capture) {
    captureFrames = 3ULL * record.bufferFrames;
    if (renderBytes != 0) renderFrames = DuplexRenderFrames(adapter, perMs, record.bufferFrames);
  } else {
    const ULONGLONG transfer = perMs * adapter->tuning.renderMs;
    renderFrames = 3ULL * (record.bufferFrames > transfer ? record.bufferFrames : transfer);
  }
  if (captureFrames > 0xFFFFFFFFULL || renderFrames > 0xFFFFFFFFULL) {
    BackToPcm(adapter, capture, render);
    return STATUS_INVALID_PARAMETER;
  }
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  status = buffers.CreateRings(captureBytes, static_cast<ULONG>(captureFrames), renderBytes,
                               static_cast<ULONG>(renderFrames), shape.sampleRate, format);
  if (!NT_SUCCESS(status)) {
    BackToPcm(adapter, capture, render);
    return status;
  }
  if (buffers.HasCaptureRing() && buffers.HasRenderRing()) {
    // One ASIO buffer of idle frames between what the client writes and what the device plays.
    buffers.RenderRing().Prefill(record.bufferFrames * renderBytes);
    adapter->engine.asioSource.SetPercent(record.percent);
  }
  return STATUS_SUCCESS;
}

NTSTATUS StartAsioStream(CUSBAudioAdapter* adapter) {
  if (AsioStreamRunning(adapter)) return STATUS_SUCCESS;
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  const bool capture = buffers.HasCaptureRing();
  const bool render = buffers.HasRenderRing();
  if (!capture && !render) return STATUS_INVALID_DEVICE_REQUEST;
  bool captureStarted = false;
  bool renderStarted = false;
  NTSTATUS status = buffers.Start();
  if (NT_SUCCESS(status) && capture) {
    status = adapter->StartStream(kDirectionCapture);
    captureStarted = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status) && render) {
    status = adapter->StartStream(kDirectionRender);
    renderStarted = NT_SUCCESS(status);
    if (renderStarted) status = adapter->engine.asioSource.Start();
  }
  if (NT_SUCCESS(status)) {
    SetRunning(adapter, 1);
    return STATUS_SUCCESS;
  }
  DriverTrace(TRACE_LEVEL_ERROR, "ASIO start failed 0x%08x", status);
  adapter->engine.asioSource.Stop();
  if (renderStarted) adapter->StopStream(kDirectionRender);
  if (captureStarted) adapter->StopStream(kDirectionCapture);
  buffers.Stop();
  return status;
}

void StopAsioStream(CUSBAudioAdapter* adapter) {
  {
    QueuedLockHold hold(&adapter->asioRunningLock);
    if (adapter->asioRunning == 0) return;
    adapter->asioRunning = 0;
  }
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  buffers.Stop();
  buffers.CancelAll();
  adapter->engine.asioSource.Stop();
  if (buffers.HasCaptureRing()) {
    const NTSTATUS status = adapter->StopStream(kDirectionCapture);
    if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_WARNING, "ASIO stop: capture 0x%08x", status);
    buffers.CaptureRing().Reset();
  }
  if (buffers.HasRenderRing()) {
    const NTSTATUS status = adapter->StopStream(kDirectionRender);
    if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_WARNING, "ASIO stop: render 0x%08x", status);
    buffers.RenderRing().Reset();
  }
}

void UnprepareAsioStream(CUSBAudioAdapter* adapter) {
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  const bool capture = buffers.HasCaptureRing();
  const bool render = buffers.HasRenderRing();
  buffers.Free();
  BackToPcm(adapter, capture, render);
}

ULONG AsioStreamPosition(CUSBAudioAdapter* adapter) {
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  LARGE_INTEGER frequency{};
  const LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
  const ULONGLONG ticks = static_cast<ULONGLONG>(now - buffers.StartTime());
  const ULONGLONG perSecond = frequency.QuadPart > 0 ? static_cast<ULONGLONG>(frequency.QuadPart) : 1;
  // Whole seconds apart from the rest, so that the product stays in 64 bits on a long-running machine.
  const ULONGLONG micro = ticks / perSecond * 1'000'000 + (ticks % perSecond * 1'000'000 + perSecond / 2) / perSecond;
  const ULONGLONG frames = (micro * buffers.Rate() + 500'000) / 1'000'000;
  buffers.ownPosition = static_cast<ULONG>(frames);
  return buffers.ownPosition;
}

void AlignAsioStream(CUSBAudioAdapter* adapter, ULONG common) {
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  const ULONG own = buffers.ownPosition;
  buffers.DropFrames(own > common ? own - common : 0);
}

bool AsioStreamRunning(CUSBAudioAdapter* adapter) {
  QueuedLockHold hold(&adapter->asioRunningLock);
  return adapter->asioRunning != 0;
}

}  // namespace drivers::iso
