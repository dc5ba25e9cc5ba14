// The two render sources: their start, offsets, and the two ways they mix into render transfers.
#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/render_endpoint.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/render_packets.h"

namespace drivers::iso {

namespace {

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

CRenderEndpoint::~CRenderEndpoint() = default;

void CRenderEndpoint::Connect(IsoStreamEngine* owner) {
  engine = owner;
  KeInitializeSpinLock(&lock);
  InitializeListHead(&inFlight);
}

const IsoActiveFormat& CRenderEndpoint::RenderFormat() const { return engine->ActiveFormat(kIsoRender); }
const IsoActiveFormat& CRenderEndpoint::CaptureFormat() const { return engine->ActiveFormat(kIsoCapture); }

NTSTATUS CRenderEndpoint::Start() {
  // Asked before the restart's stop, which clears the Windows source's own flag.
  const ULONG ready = IsSourceReady() ? 1 : 0;
  Stop();
  ResetOffset();
  SaturatingMixer chosen = nullptr;
  const IsoActiveFormat& device = RenderFormat();
  if (GetSampleFormat() == 1)
    // The copy moves whole 32-bit words per channel: a device frame of narrower samples would be overrun.
    chosen = device.bits == 32 ? &kDsdCopy : nullptr;
  else
    chosen = MixerFor(device.bits, GetSourceBits());
  if (chosen == nullptr) return STATUS_NOT_SUPPORTED;

  // As many frames as one read can ask for: a render transfer's, or a capture transfer's when capture data
  // drives the reads.
  ULONG frames = device.bytesPerFrame == 0 ? 0 : device.largestTransferBytes / device.bytesPerFrame;
  if (engine->HasCapture()) {
    const IsoActiveFormat& capture = CaptureFormat();
    if (capture.bytesPerFrame != 0 && capture.largestTransferBytes / capture.bytesPerFrame > frames)
      frames = capture.largestTransferBytes / capture.bytesPerFrame;
  }
  const ULONGLONG bytes = (static_cast<ULONGLONG>(frames) * (GetSourceBits() / 8) * GetSourceChannels() + 3) & ~3ULL;
  PUCHAR buffer = nullptr;
  if (bytes != 0 && bytes <= 0x7FFFFFFF)
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, static_cast<SIZE_T>(bytes), kPoolTagDriver));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, static_cast<SIZE_T>(bytes));

  QueuedLockHold guard(&lock);
  InterlockedExchange(&captureDriven, static_cast<LONG>(ready));
  mixer = chosen;
  work = buffer;
  workBytes = static_cast<ULONG>(bytes);
  workFrames = frames;
  return STATUS_SUCCESS;
}

void CRenderEndpoint::Stop() {
  PUCHAR buffer;
  {
    QueuedLockHold guard(&lock);
    InterlockedExchange(&captureDriven, 0);
    armed = mark = measured = 0;
    ForgetBalance();
    mixer = nullptr;
    buffer = work;
    work = nullptr;
    workBytes = workFrames = 0;
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
}

void CRenderEndpoint::ResetOffset() {
  const LONG value = ComputeRenderOffset(16);
  QueuedLockHold guard(&lock);
  armed = mark = measured = 0;
  ForgetBalance();
  offset = value;
}

LONG CRenderEndpoint::ComputeRenderOffset(ULONG milliseconds) {
  const IsoActiveFormat& device = RenderFormat();
  const IsoTuning& tuning = engine->Tuning();
  const LONGLONG frameBytes = device.bytesPerFrame;
  const LONGLONG rate = device.rate;
  if (frameBytes == 0) return 0;
  const LONGLONG low = frameBytes * (tuning.captureMs * (rate + 999) / 1000);
  const LONGLONG h = (static_cast<LONGLONG>(tuning.renderTransfers) - 1) * tuning.renderMs - 2LL * tuning.captureMs;
  // A negative h compares as the larger, so the asked milliseconds are used.
  const LONGLONG ms = h < 0 || static_cast<ULONGLONG>(h) > milliseconds ? milliseconds : h;
  const LONGLONG high = ms * (rate / 1000) * frameBytes;
  LONGLONG value = low + (high - low) * percent / 100 + frameBytes / 2;
  value -= value % frameBytes;
  if (value > 0x7FFFFFFF) value = 0x7FFFFFFF - 0x7FFFFFFF % frameBytes;
  return static_cast<LONG>(value);
}

void CRenderEndpoint::MixPiece(PUCHAR destination, const UCHAR* source, ULONG frames) {
  const IsoActiveFormat& device = RenderFormat();
  const ULONG sourceChannels = GetSourceChannels();
  const ULONG channels = Smaller(device.channels, sourceChannels);
  MixFrames(mixer, destination, device.bytesPerFrame, source, GetSourceBits() / 8 * sourceChannels, channels,
            frames);
}

void CRenderEndpoint::BuildTimeMix(StreamTransferRecord* record) {
  bool read = false;
  {
    QueuedLockHold guard(&lock);
    const ULONG frameBytes = RenderFormat().bytesPerFrame;
    if (work != nullptr && mixer != nullptr && frameBytes != 0) {
      const ULONG frames = Smaller(record->length / frameBytes, workFrames);
      const ULONG n = ReadSource(frames, work);
      MixPiece(record->buffer, work, Smaller(n, frames));
      read = true;
    }
  }
  if (read) Notify();
}

void CRenderEndpoint::RecordInFlight(StreamTransferRecord* record) {
  QueuedLockHold guard(&lock);
  InsertTailList(&inFlight, EntryOf(record));
}

void CRenderEndpoint::WithdrawInFlight(StreamTransferRecord* record) {
  QueuedLockHold guard(&lock);
  RemoveEntryList(EntryOf(record));
}

ULONG CRenderEndpoint::InFlightCount() {
  QueuedLockHold guard(&lock);
  ULONG count = 0;
  for (LIST_ENTRY* entry = inFlight.Flink; entry != &inFlight; entry = entry->Flink) ++count;
  return count;
}

void CRenderEndpoint::ForgetInFlight() {
  QueuedLockHold guard(&lock);
  InitializeListHead(&inFlight);
}

void CRenderEndpoint::Retire(StreamTransferRecord* record, ULONG /*bytesSent*/, ULONG endFrame) {
  QueuedLockHold guard(&lock);
  // Where the record starts in what is in flight: the offset counts from the oldest transfer's start.
  ULONG start = 0;
  bool listed = false;
  for (LIST_ENTRY* entry = inFlight.Flink; entry != &inFlight; entry = entry->Flink) {
    if (RecordOf(entry) == record) {
      listed = true;
      break;
    }
    start += RecordOf(entry)->length;
  }
  if (listed) {
    RemoveEntryList(EntryOf(record));
    // The oldest always takes its bytes off; one that completed ahead of older ones only when the offset
    // lies past it.
    if (armed != 0 && (start == 0 || static_cast<LONG>(start) < offset)) {
      offset -= static_cast<LONG>(record->length);
      if (offset < 0) DriverTrace(TRACE_LEVEL_WARNING, "render source offset fell below 0: %d", offset);
    }
    const ULONG frameBytes = RenderFormat().bytesPerFrame;
    if (measured != 0 && frameBytes != 0) CountRender(record->length / frameBytes, endFrame);
  }
  if (CaptureDriven() && armed == 0 && HasCapture()) {
    armed = 1;
    mark = endFrame;
  }
}

void CRenderEndpoint::CaptureTimedMix(ULONG captureBytes, ULONG endFrame) {
  bool read = false;
  {
    QueuedLockHold guard(&lock);
    const ULONG captureFrameBytes = CaptureFormat().bytesPerFrame;
    const IsoActiveFormat& device = RenderFormat();
    if (!CaptureDriven() || work == nullptr || captureFrameBytes == 0) return;
    const ULONG frames = Smaller(captureBytes / captureFrameBytes, workFrames);
    const ULONG n = ReadSource(frames, work);
    read = true;
    if (armed != 0) {
      if (measured == 0 && endFrame != mark) {
        const ULONGLONG step = (static_cast<ULONGLONG>(device.rate) + 500) * engine->Tuning().captureMs / 1000;
        offset += static_cast<LONG>(device.bytesPerFrame * step);
      }
      measured = 1;
      // Frames owed to a capture clock running ahead of render's are left out, placing what follows
      // where it belongs.
      const ULONG skip = Smaller(dropFrames, frames);
      dropFrames -= skip;
      MixIntoInFlight(work + static_cast<SIZE_T>(skip) * (GetSourceBits() / 8 * GetSourceChannels()),
                      n > skip ? n - skip : 0);
      offset += static_cast<LONG>((frames - skip) * device.bytesPerFrame);
      CountCapture(captureBytes / captureFrameBytes, endFrame);
    }
  }
  if (read) Notify();
}

void CRenderEndpoint::ForgetBalance() {
  captureMarkCount = 0;
  captureCount = renderCount = 0;
  lastCaptureEnd = lastRenderEnd = 0;
  renderCounted = pending = based = 0;
  pendingEnd = 0;
  pendingSent = base = corrected = 0;
  dropFrames = 0;
}

void CRenderEndpoint::CountCapture(ULONG frames, ULONG endFrame) {
  // A transfer missing from the count (a failure, a reset) changes the balance once: it is taken anew.
  if (captureMarkCount != 0 && endFrame != lastCaptureEnd + engine->Tuning().captureMs) based = pending = 0;
  captureCount += frames;
  lastCaptureEnd = endFrame;
  captureMarks[captureMarkCount % kCaptureMarks] = {endFrame, captureCount};
  ++captureMarkCount;
  if (pending == 0) return;
  const LONG past = static_cast<LONG>(endFrame - pendingEnd);
  if (past == 0) Balance(captureCount, pendingSent);
  // A capture transfer that does not end where the render one did gives no count there.
  if (past >= 0) pending = 0;
}

void CRenderEndpoint::CountRender(ULONG frames, ULONG endFrame) {
  if (renderCounted != 0 && endFrame != lastRenderEnd + engine->Tuning().renderMs) based = pending = 0;
  renderCount += frames;
  lastRenderEnd = endFrame;
  renderCounted = 1;
  if (captureMarkCount == 0 || static_cast<LONG>(endFrame - lastCaptureEnd) > 0) {
    // Capture's completion for this frame has not run yet.
    pendingEnd = endFrame;
    pendingSent = renderCount;
    pending = 1;
    return;
  }
  const ULONG kept = captureMarkCount < kCaptureMarks ? captureMarkCount : kCaptureMarks;
  for (ULONG i = 0; i < kept; ++i) {
    const CaptureMark& m = captureMarks[i];
    if (m.endFrame == endFrame) {
      Balance(m.count, renderCount);
      return;
    }
  }
}

void CRenderEndpoint::Balance(LONGLONG captured, LONGLONG sent) {
  const LONGLONG balance = captured - sent;
  if (based == 0) {
    base = balance;
    corrected = 0;
    dropFrames = 0;
    based = 1;
    return;
  }
  const IsoActiveFormat& device = RenderFormat();
  const IsoTuning& tuning = engine->Tuning();
  const LONGLONG perMs = (static_cast<LONGLONG>(device.rate) + 999) / 1000;
  const LONGLONG drift = balance - base + corrected;
  // Capture slow, the offset nears the transfer about to leave within a few milliseconds: one capture
  // transfer's frames go idle. Capture fast, the data has the whole queue in flight ahead of it: one
  // render transfer's frames of it are left out.
  if (drift <= -perMs * tuning.captureMs) {
    offset += static_cast<LONG>(-drift * device.bytesPerFrame);
    corrected -= drift;
    ++corrections;
    DriverTrace(TRACE_LEVEL_INFORMATION, "capture clock behind render's: %lld frames left idle",
                static_cast<long long>(-drift));
  } else if (drift >= perMs * tuning.renderMs) {
    dropFrames += static_cast<ULONG>(drift);
    corrected -= drift;
    ++corrections;
    DriverTrace(TRACE_LEVEL_INFORMATION, "capture clock ahead of render's: %lld frames left out",
                static_cast<long long>(drift));
  }
}

void CRenderEndpoint::MixIntoInFlight(const UCHAR* source, ULONG frames) {
  const ULONG frameBytes = RenderFormat().bytesPerFrame;
  if (offset < 0 || frames == 0 || frameBytes == 0) return;
  const ULONG sourceFrameBytes = GetSourceBits() / 8 * GetSourceChannels();
  ULONG skip = static_cast<ULONG>(offset);
  for (LIST_ENTRY* entry = inFlight.Flink; entry != &inFlight && frames != 0; entry = entry->Flink) {
    StreamTransferRecord* record = RecordOf(entry);
    if (skip >= record->length) {
      skip -= record->length;
      continue;
    }
    const ULONG fit = (record->length - skip) / frameBytes;
    const ULONG n = Smaller(fit, frames);
    MixIntoRecord(record, skip, source, n);
    source += static_cast<SIZE_T>(n) * sourceFrameBytes;
    frames -= n;
    skip = 0;
  }
}

void CRenderEndpoint::MixIntoRecord(StreamTransferRecord* record, ULONG at, const UCHAR* source, ULONG frames) {
  auto* packed = static_cast<PUCHAR>(InterlockedCompareExchangePointer(&record->packed, nullptr, nullptr));
  if (packed == nullptr) {
    MixPiece(record->buffer + at, source, frames);
    return;
  }
  // The bus reads the copy behind the per-packet headers: each packet's region is its u32 byte count, then
  // that much of the transfer's audio in order, whole frames. The frames from byte `at` of the audio go
  // where the copy holds them.
  const ULONG frameBytes = RenderFormat().bytesPerFrame;
  const ULONG sourceFrameBytes = GetSourceBits() / 8 * GetSourceChannels();
  ULONG region = 0;  // in the copy
  ULONG audio = 0;   // audio bytes before this region
  while (frames != 0 && audio < record->length) {
    const ULONG bytes = ReadLe32(packed + region);
    if (bytes == 0 || bytes > record->length - audio) break;
    if (at < audio + bytes) {
      const ULONG n = Smaller((audio + bytes - at) / frameBytes, frames);
      MixPiece(packed + region + kPacketHeaderBytes + (at - audio), source, n);
      source += static_cast<SIZE_T>(n) * sourceFrameBytes;
      frames -= n;
      at += n * frameBytes;
    }
    audio += bytes;
    region += kPacketHeaderBytes + bytes;
  }
}

// --- the ASIO source ---

CAsioRenderEndpoint::~CAsioRenderEndpoint() { Stop(); }

bool CAsioRenderEndpoint::HasCapture() { return buffers != nullptr && buffers->HasCaptureRing(); }
// A duplex channel's ring is made ready by the first capture data delivered, which the start always
// precedes: its data follows the capture timing from the start. Mixed at build time instead it would go
// out a whole in-flight queue of render transfers ahead of where it plays, and reads of a transfer's
// length would overrun a ring of three small buffers. Render packets with the maker's headers are no
// exception: the mix reaches the copy behind the headers that the bus reads.
bool CAsioRenderEndpoint::IsSourceReady() {
  if (buffers == nullptr) return false;
  return buffers->HasCaptureRing() || buffers->RenderReady();
}
USHORT CAsioRenderEndpoint::GetSampleFormat() { return buffers == nullptr ? 0 : buffers->SampleFormat(); }
ULONG CAsioRenderEndpoint::GetSourceBits() { return RenderFormat().bits; }
ULONG CAsioRenderEndpoint::GetSourceChannels() { return RenderFormat().channels; }

ULONG CAsioRenderEndpoint::ReadSource(ULONG frames, PUCHAR destination) {
  const ULONG frameBytes = RenderFormat().bytesPerFrame;
  if (buffers == nullptr || frameBytes == 0) return 0;
  // A capture-driven read that comes up short owes the difference: the late data is dropped on arrival.
  const ULONG bytes = buffers->RenderRing().Read(destination, frames * frameBytes, !CaptureDriven());
  return bytes / frameBytes;
}

void CAsioRenderEndpoint::Notify() {
  if (buffers != nullptr) buffers->Notify();
}

// --- the WaveRT source ---

CWaveRTRenderEndpoint::~CWaveRTRenderEndpoint() { Stop(); }

bool CWaveRTRenderEndpoint::HasCapture() { return engine->HasCapture(); }
ULONG CWaveRTRenderEndpoint::GetSourceBits() { return engine->Host().RequestedFormat(kIsoRender).bits; }
ULONG CWaveRTRenderEndpoint::GetSourceChannels() { return engine->Host().RequestedFormat(kIsoRender).channels; }

ULONG CWaveRTRenderEndpoint::ReadSource(ULONG frames, PUCHAR destination) {
  IsoEngineHost& host = engine->Host();
  const IsoFormat windows = host.RequestedFormat(kIsoRender);
  const ULONG frameBytes = windows.bits / 8 * windows.channels;
  if (frameBytes == 0 || !host.AcquireRunning(kIsoRender)) return 0;
  ULONG wanted = frames * frameBytes;
  host.QueueBytes(kIsoRender, wanted);
  ULONG delivered = 0;
  IsoBufferRecordList& records = engine->BufferRecords(kIsoRender);
  {
    QueuedLockHold guard(&records.lock);
    while (wanted != 0 && !IsListEmpty(&records.head)) {
      auto* record = CONTAINING_RECORD(records.head.Flink, IsoBufferRecord, link);
      const ULONG take = Smaller(record->remaining, wanted);
      RtlCopyMemory(destination + delivered, record->current, take);
      host.FillSilence(kIsoRender, record->current, take);
      record->current += take;
      record->remaining -= take;
      delivered += take;
      wanted -= take;
      if (record->remaining == 0) {
        RemoveEntryList(&record->link);
        --records.count;
        engine->ReturnBufferRecord(record);
      }
    }
  }
  host.AdvancePosition(kIsoRender, delivered);
  host.ReleaseRunning(kIsoRender);
  return delivered / frameBytes;
}

}  // namespace drivers::iso
