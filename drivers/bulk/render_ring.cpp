// The render ring and the Windows-audio buffer exchange. Every ring position is a frame of the ring's one
// layout (render_ring_layout.h): frames sit where the device will read them, never in a packet's padding,
// and every write stays inside the ring.
#include "drivers/bulk/render_ring.h"

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/convert_table.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/trace_dump.h"

namespace drivers::bulk {

namespace {

constexpr ULONG kDumpRender = 0xFFFFFFFEu;
constexpr ULONG kDumpCapture = 2;
constexpr USHORT kInterfaceModeDsd = 1;
constexpr UCHAR kDsdSilence = 0x96;

void FreeRecord(StreamEngine& engine, WaveRtBufferRecord* record) {
  ExFreeToNPagedLookasideList(&engine.recordPool, record);
}

// A render record is done with: the Windows buffer part it covered (`bytes` from `from`) is played out or
// dropped and holds silence until Windows writes it again. The caller holds renderRecordLock.
void RetireRenderRecord(StreamEngine& engine, WaveRtBufferRecord* record, PUCHAR from, ULONG bytes,
                        UCHAR silence) {
  RtlFillMemory(from, bytes, silence);
  RemoveEntryList(&record->link);
  FreeRecord(engine, record);
}

// Drops every queued Windows render record unplayed; returns the bytes they held.
ULONG DropWaveRtRender(CUSBAudioAdapter* adapter) {
  StreamEngine& engine = adapter->engine;
  const UCHAR silence = RenderSilenceByte(adapter);
  ULONG dropped = 0;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.renderRecordLock, &lock);
  while (!IsListEmpty(&engine.renderRecords)) {
    WaveRtBufferRecord* record = CONTAINING_RECORD(engine.renderRecords.Flink, WaveRtBufferRecord, link);
    dropped += record->remaining;
    RetireRenderRecord(engine, record, record->current, record->remaining, silence);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return dropped;
}

// Ring frames ahead of the read frame that the fill has silenced since the device last read them: up to the
// fill position a lap on, less the frame the fill may have cut through. None once the read has gone past
// it (the fill has not yet followed a read that went round the ring).
ULONG SilentFramesAhead(CUSBAudioAdapter* adapter, const RenderRingLayout& layout, ULONGLONG read) {
  const LONGLONG end = adapter->fillPosition + layout.capacity;
  if (end <= 0) return 0;
  const ULONGLONG endFrame = layout.FrameAtStreamOffset(static_cast<ULONGLONG>(end));
  if (endFrame <= read + 1) return 0;
  const ULONGLONG ahead = endFrame - read - 1;
  return ahead < layout.Frames() ? static_cast<ULONG>(ahead) : layout.Frames() - 1;
}

// Windows data placed closer to the read position than one render DPC period is overtaken before the next
// run could follow it up; a margin set shorter than that is its own minimum.
ULONG MinimumWindowsLead(CUSBAudioAdapter* adapter) {
  const ULONG period = (adapter->renderActual.sampleRate * kRenderTimerPeriodMs + 999) / 1000;
  return period < gWdmMarginFrames ? period : gWdmMarginFrames;
}

void FillRing(CUSBAudioAdapter* adapter, ULONG from, ULONG length, UCHAR pattern) {
  const ULONG head = length < adapter->capacity - from ? length : adapter->capacity - from;
  RtlFillMemory(adapter->renderRing + from, head, pattern);
  RtlFillMemory(adapter->renderRing, length - head, pattern);
}

// The ring bytes ring frames [first, first + frames) occupy: from the first frame's start to the last one's
// end.
void DumpRingFrames(CUSBAudioAdapter* adapter, const RenderRingLayout& layout, ULONG first, ULONG frames) {
  if (frames == 0) return;
  const ULONG begin = layout.OffsetOfFrame(first);
  const ULONG end = layout.OffsetOfFrame(first + frames - 1) + layout.frameBytes;
  DumpHex(adapter->renderRing + begin, end - begin);
}

}  // namespace

UCHAR RenderSilenceByte(CUSBAudioAdapter* adapter) {
  const bool dsd = adapter->dsdSupported != 0 && adapter->usbDevice != nullptr &&
                   adapter->usbDevice->GetInterfaceMode() == kInterfaceModeDsd;
  return dsd ? kDsdSilence : 0;
}

ULONG MixWaveRtRender(CUSBAudioAdapter* adapter, const RenderRingLayout& layout, ULONG firstFrame,
                      ULONG frames) {
  StreamEngine& engine = adapter->engine;
  const ULONG sourceBytes = adapter->renderRequested.bitsPerSample / 8;
  const ULONG sourceChannels = adapter->renderRequested.channels;
  const ULONG sourceFrame = sourceChannels * sourceBytes;
  const ULONG destinationBytes = adapter->renderActual.bitsPerSample / 8;
  const ULONG destinationChannels = adapter->renderActual.channels;
  const UCHAR silence = RenderSilenceByte(adapter);
  if (!layout.Valid() || firstFrame >= layout.Frames()) return 0;
  if (frames > layout.Frames() - firstFrame) frames = layout.Frames() - firstFrame;

  ULONG written = 0;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.renderRecordLock, &lock);
  if (IsListEmpty(&engine.renderRecords))
    BlkTrace(TRACE_LEVEL_VERBOSE, "MixWaveRtRender: no Windows render data");
  while (written < frames && !IsListEmpty(&engine.renderRecords)) {
    WaveRtBufferRecord* record = CONTAINING_RECORD(engine.renderRecords.Flink, WaveRtBufferRecord, link);
    if (sourceFrame == 0 || record->remaining % sourceFrame != 0) {
      BlkTrace(TRACE_LEVEL_WARNING,
               "MixWaveRtRender: record of %u bytes is no whole number of %u-byte frames", record->remaining,
               sourceFrame);
      break;
    }
    PUCHAR consumedFrom = record->current;
    const ULONG remainingBefore = record->remaining;
    while (written < frames && record->remaining != 0) {
      const ULONG ringFrame = firstFrame + written;
      // One run: up to the end of the packet, of the record, and of the span.
      ULONG run = layout.framesPerPacket - ringFrame % layout.framesPerPacket;
      if (run > frames - written) run = frames - written;
      if (run > record->remaining / sourceFrame) run = record->remaining / sourceFrame;
      MixFrames(adapter->renderRing + layout.OffsetOfFrame(ringFrame), destinationChannels, destinationBytes,
                layout.frameBytes, record->current, sourceChannels, sourceBytes, sourceFrame, run);
      record->current += run * sourceFrame;
      record->remaining -= run * sourceFrame;
      written += run;
    }
    if (record->remaining != 0) break;
    RetireRenderRecord(engine, record, consumedFrom, remainingBefore, silence);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return written;
}

void SetWindowsWriteFrame(CUSBAudioAdapter* adapter, ULONGLONG frame) {
  adapter->engine.windowsWriteFrame = frame;
  adapter->windowsWritePosition = RenderLayout(adapter).OffsetOfFrame(frame);
}

void StartWindowsRenderAt(CUSBAudioAdapter* adapter, LONGLONG position) {
  SetWindowsWriteFrame(adapter, static_cast<ULONGLONG>(position > 0 ? position : 0) + gWdmMarginFrames);
}

void PlaceWaveRtRender(CUSBAudioAdapter* adapter, LONGLONG position, bool dump) {
  StreamEngine& engine = adapter->engine;
  const RenderRingLayout layout = RenderLayout(adapter);
  if (!layout.Valid()) return;
  ULONG queued = 0;
  {
    KLOCK_QUEUE_HANDLE lock;
    if (IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&lock))
      queued = miniport->PumpRender(kDirectionRender);
    adapter->ReleaseWaveMiniport(&lock);
  }
  const ULONG requestedFrame = adapter->renderRequested.bytesPerFrame;
  ULONG frames = requestedFrame != 0 ? queued / requestedFrame : 0;
  if (frames == 0) return;

  // The one check of where Windows data may land: ahead of the read position by the minimum lead, and
  // before the fill, where the ring is silent since the device last read it. Anywhere else it would be
  // summed into data the device is about to play again, or played a ring lap late.
  const ULONGLONG read = static_cast<ULONGLONG>(position > 0 ? position : 0);
  const ULONG room = SilentFramesAhead(adapter, layout, read);
  const LONGLONG lead = static_cast<LONGLONG>(engine.windowsWriteFrame - read);
  if (lead < static_cast<LONGLONG>(MinimumWindowsLead(adapter)) || lead >= static_cast<LONGLONG>(room)) {
    const ULONG dropped = DropWaveRtRender(adapter);
    InterlockedIncrement64(&engine.statistics.windowsRenderUnderruns);
    BlkTrace(TRACE_LEVEL_WARNING,
             "PlaceWaveRtRender: Windows data %lld frames from the read position (room %u): %u bytes dropped, "
             "starting %u frames ahead again",
             static_cast<long long>(lead), room, dropped, gWdmMarginFrames);
    StartWindowsRenderAt(adapter, position);
    return;
  }
  // More than fits stays queued for a later run.
  if (frames > room - lead) frames = room - static_cast<ULONG>(lead);

  const ULONG start = static_cast<ULONG>(engine.windowsWriteFrame % layout.Frames());
  const ULONG first = frames < layout.Frames() - start ? frames : layout.Frames() - start;
  MixWaveRtRender(adapter, layout, start, first);
  if (dump && gDumpCapture == kDumpRender) DumpRingFrames(adapter, layout, start, first);
  if (frames > first) {
    MixWaveRtRender(adapter, layout, 0, frames - first);
    if (dump && gDumpCapture == kDumpRender) DumpRingFrames(adapter, layout, 0, frames - first);
  }
  SetWindowsWriteFrame(adapter, engine.windowsWriteFrame + frames);
}

void FillRenderSilence(CUSBAudioAdapter* adapter) {
  const ULONG length =
      RenderSilenceLength(adapter->capacity, adapter->fillPosition, adapter->readPosition, adapter->guard);
  if (length == 0) return;
  const LONGLONG target = adapter->readPosition - adapter->guard;
  FillRing(adapter, RingOffset(adapter->capacity, target - length), length, RenderSilenceByte(adapter));
  adapter->fillPosition = target;
}

void RestartRenderFill(CUSBAudioAdapter* adapter) {
  adapter->readPosition = 0;
  adapter->fillPosition = -static_cast<LONGLONG>(adapter->guard);
}

void ClearRenderRing(CUSBAudioAdapter* adapter) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&adapter->renderRingLock, &lock);
  // Zeros even in native DSD mode: the next start lays the ring out and fills it again.
  RtlZeroMemory(adapter->renderRing, sizeof(adapter->renderRing));
  // The render clock starts again from frame 0 with the next render start.
  SetWindowsWriteFrame(adapter, gWdmMarginFrames);
  KeReleaseInStackQueuedSpinLock(&lock);
}

void FeedWaveRtCapture(CUSBAudioAdapter* adapter, const UCHAR* data, ULONG bytes) {
  StreamEngine& engine = adapter->engine;
  const RenderRingLayout layout = CaptureLayout(adapter);
  const FormatRecord& requested = adapter->captureRequested;
  if (!layout.Valid() || requested.channels == 0 || requested.bitsPerSample < 8) return;
  const ULONG sampleBytes = requested.bitsPerSample / 8;
  const ULONG requestedFrame = requested.channels * sampleBytes;
  const ULONG deviceChannels = adapter->captureActual.channels;
  const ULONG deviceSampleBytes = adapter->captureActual.bitsPerSample / 8;
  // Only the frames that arrived: a short transfer delivers what it carried.
  const ULONG frames = layout.FramesInBytes(bytes);
  if (frames == 0) return;

  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.captureRecordLock, &lock);
  {
    KLOCK_QUEUE_HANDLE miniportLock;
    if (IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&miniportLock))
      miniport->QueueBytes(kDirectionCapture, frames * requestedFrame);
    adapter->ReleaseWaveMiniport(&miniportLock);
  }
  ULONG done = 0;
  while (done < frames && !IsListEmpty(&engine.captureRecords)) {
    WaveRtBufferRecord* record = CONTAINING_RECORD(engine.captureRecords.Flink, WaveRtBufferRecord, link);
    if (record->remaining == 0) {
      RemoveEntryList(&record->link);
      FreeRecord(engine, record);
      continue;
    }
    if (record->remaining % requestedFrame != 0) {
      BlkTrace(TRACE_LEVEL_WARNING,
               "FeedWaveRtCapture: record of %u bytes is no whole number of %u-byte frames",
               record->remaining, requestedFrame);
      break;
    }
    while (done < frames && record->remaining != 0) {
      ULONG run = layout.framesPerPacket - done % layout.framesPerPacket;
      if (run > frames - done) run = frames - done;
      if (run > record->remaining / requestedFrame) run = record->remaining / requestedFrame;
      const UCHAR* source = data + (done / layout.framesPerPacket) * layout.packetBytes +
                            (done % layout.framesPerPacket) * layout.frameBytes;
      ConvertCaptureFrames(record->current, requested.channels, sampleBytes, source, deviceChannels,
                           deviceSampleBytes, layout.frameBytes, run);
      record->current += run * requestedFrame;
      record->remaining -= run * requestedFrame;
      done += run;
    }
    if (record->remaining == 0) {
      if (gDumpCapture == kDumpCapture)
        DumpHex(record->start, static_cast<ULONG>(record->current - record->start));
      RemoveEntryList(&record->link);
      FreeRecord(engine, record);
    }
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

void FreeCaptureBufferRecords(CUSBAudioAdapter* adapter) {
  StreamEngine& engine = adapter->engine;
  ReturnRecords(engine, &engine.captureRecords, &engine.captureRecordLock);
}

void FreeRenderBufferRecords(CUSBAudioAdapter* adapter, bool takeContextLock) {
  StreamEngine& engine = adapter->engine;
  KLOCK_QUEUE_HANDLE contextLock;
  if (takeContextLock) KeAcquireInStackQueuedSpinLock(&engine.renderContextLock, &contextLock);
  ReturnRecords(engine, &engine.renderRecords, &engine.renderRecordLock);
  if (takeContextLock) KeReleaseInStackQueuedSpinLock(&contextLock);
}

}  // namespace drivers::bulk
