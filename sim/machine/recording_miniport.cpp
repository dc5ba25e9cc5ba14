/*
 * Implements the recording miniport. Each Start resets a stream's cyclic buffer and takes the
 * adapter's current stream position as that stream's origin. PumpRender and QueueBytes then hand
 * pieces of those buffers to the adapter through Queue, which splits a piece at the buffer end and
 * tags render frames first. CheckNotifications copies capture bytes from the last collected offset
 * up to the queued offset into captured_. All of this state is guarded by lock_: the public entry
 * points take it, while the *Locked starts expect their caller to hold it.
 */
#include "sim/machine/recording_miniport.h"

#include "sim/devices/streaming/sample_tags.h"

namespace sim::machine {

namespace {

// The direction values the engine passes. Queue, QueueBytes and CheckNotifications treat any
// nonzero direction as capture.
constexpr UCHAR kRender = 0;
constexpr UCHAR kCapture = 1;

}  // namespace

// Only IUnknown and the bulk miniport interface are answered; both return the same pointer and add
// a reference.
STDMETHODIMP RecordingMiniport::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, drivers::bulk::IID_IUSBWaveRTMiniport)) {
    *object = static_cast<drivers::bulk::IUSBWaveRTMiniport*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

void RecordingMiniport::StartRender(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames,
                                    bool tagRender) {
  std::lock_guard guard(lock_);
  StartRenderLocked(channels, bytesPerSample, rate, bufferFrames, tagRender);
}

void RecordingMiniport::StartCapture(ULONG channels, ULONG bytesPerSample, ULONG bufferFrames, bool collect) {
  std::lock_guard guard(lock_);
  // The public capture start prefills the buffer with 0xCD, whereas StreamProbe::Run prefills it
  // with zeros.
  StartCaptureLocked(channels, bytesPerSample, bufferFrames, collect, 0xCD);
}

void RecordingMiniport::StartRenderLocked(ULONG channels, ULONG bytesPerSample, ULONG rate,
                                          ULONG bufferFrames, bool tagRender) {
  // The reset clears queuedOffset and framesWritten, so queuing restarts at buffer byte 0 and tag
  // indices restart at frame 0.
  render_ = {};
  render_.channels = channels;
  render_.bytesPerSample = bytesPerSample;
  render_.blockAlign = channels * bytesPerSample;
  render_.rate = rate;
  render_.bytes.assign(static_cast<size_t>(bufferFrames) * render_.blockAlign, 0);
  // The origin from which BufferOffset turns later adapter positions into byte offsets within this
  // buffer.
  render_.startPosition = adapter_->GetStreamPosition(kRender);
  tagRender_ = tagRender;
  renderRunning_ = true;
}

void RecordingMiniport::StartCaptureLocked(ULONG channels, ULONG bytesPerSample, ULONG bufferFrames,
                                           bool collect, UCHAR fill) {
  collectCapture_ = collect;
  capture_ = {};
  capture_.channels = channels;
  capture_.bytesPerSample = bytesPerSample;
  capture_.blockAlign = channels * bytesPerSample;
  capture_.bytes.assign(static_cast<size_t>(bufferFrames) * capture_.blockAlign, fill);
  capture_.startPosition = adapter_->GetStreamPosition(kCapture);
  // Bytes collected since an earlier capture start are dropped.
  captured_.clear();
  captureRunning_ = true;
}

void RecordingMiniport::ScriptPump(std::optional<ULONG> bytes) {
  std::lock_guard guard(lock_);
  script_ = bytes;
}

std::vector<UCHAR> RecordingMiniport::Captured() {
  std::lock_guard guard(lock_);
  return captured_;
}

sim::streaming::TagCheckReport RecordingMiniport::CheckCaptured(sim::streaming::TagCheckOptions options) {
  std::lock_guard guard(lock_);
  options.channels = capture_.channels;
  options.bytes = capture_.bytesPerSample;
  return sim::streaming::CheckTaggedFrames(captured_, options);
}

std::vector<UCHAR> RecordingMiniport::RenderBufferCopy() {
  std::lock_guard guard(lock_);
  return render_.bytes;
}

ULONG RecordingMiniport::BufferOffset(const StreamBuffer& stream, ULONGLONG position) const {
  if (stream.bytes.empty()) return 0;
  // Frames since the start, multiplied by blockAlign and wrapped into the buffer. The second
  // modulo keeps a position before the start in range: with 4-byte frames in a 400-byte buffer, 5
  // frames early gives -20, then 380.
  const LONGLONG frames = static_cast<LONGLONG>(position - stream.startPosition);
  const LONGLONG size = static_cast<LONGLONG>(stream.bytes.size());
  return static_cast<ULONG>(((frames * stream.blockAlign) % size + size) % size);
}

void RecordingMiniport::Queue(StreamBuffer& stream, UCHAR direction, ULONG bytes) {
  const ULONG size = static_cast<ULONG>(stream.bytes.size());
  // Nothing is queued when the buffer is empty, the byte count is zero or the adapter has been let
  // go.
  if (size == 0 || bytes == 0 || adapter_ == nullptr) return;
  // A request larger than the buffer is cut to one full lap.
  if (bytes > size) bytes = size;
  // first is the part that fits before the buffer end, and the remainder wraps to offset 0. For
  // example, with size 400, queuedOffset 360 and 100 bytes, 40 bytes are queued at 360 and 60 at
  // 0.
  const ULONG first = bytes < size - stream.queuedOffset ? bytes : size - stream.queuedOffset;
  UCHAR* base = stream.bytes.data();
  if (direction == kRender && tagRender_) {
    // The audio engine writes the frames just before the stream hands them on.
    for (ULONG at = 0; at < bytes; at += stream.blockAlign) {
      const ULONG offset = (stream.queuedOffset + at) % size;
      sim::streaming::WriteTaggedFrames({base + offset, stream.blockAlign}, stream.channels,
                                        stream.bytesPerSample, stream.framesWritten++, 1);
    }
  }
  for (auto [offset, length] : {std::pair{stream.queuedOffset, first}, std::pair{0u, bytes - first}}) {
    if (length == 0) continue;
    if (direction)
      adapter_->QueueCaptureBuffer(base + offset, length);
    else
      adapter_->QueueRenderBuffer(base + offset, length);
  }
  // queuedOffset advances by the clamped byte count, modulo the buffer size.
  stream.queuedOffset = (stream.queuedOffset + bytes) % size;
}

// The WaveRT stream's rule: hand on what lies up to 1.2 ms of frames beyond the play position.
STDMETHODIMP_(ULONG) RecordingMiniport::PumpRender(UCHAR direction) {
  // The count is taken before the lock and before any early return, so it includes calls that
  // queue nothing.
  ++pumpCalls;
  std::lock_guard guard(lock_);
  if (direction != kRender) return 0;
  // A scripted value is returned without queuing anything or moving queuedOffset.
  if (script_) return *script_;
  if (!renderRunning_ || render_.bytes.empty() || adapter_ == nullptr) return 0;
  const ULONG size = static_cast<ULONG>(render_.bytes.size());
  const ULONG o = BufferOffset(render_, adapter_->GetStreamPosition(kRender));
  // The lead is 1.2 ms of frames, rounded up: at 48000 Hz, (288000 + 4999) / 5000 = 58 frames.
  const ULONG lead = (render_.rate * 6 + 4999) / 5000;
  const ULONG target = static_cast<ULONG>((o + static_cast<ULONGLONG>(lead) * render_.blockAlign) % size);
  // Bytes from queuedOffset forward to the target, wrapping at the end. For example, with size
  // 400, queuedOffset 380 and target 20, the count is 40. When the target equals queuedOffset, the
  // count is 0.
  ULONG n =
      target >= render_.queuedOffset ? target - render_.queuedOffset : target + size - render_.queuedOffset;
  Queue(render_, kRender, n);
  queuedRender_ += n;
  return n;
}

STDMETHODIMP_(void) RecordingMiniport::QueueBytes(UCHAR direction, ULONG bytes) {
  ++queueBytesCalls;
  std::lock_guard guard(lock_);
  StreamBuffer& stream = direction ? capture_ : render_;
  // Calls for a stream that has not been started are counted but ignored.
  if (!(direction ? captureRunning_ : renderRunning_)) return;
  // Counts the requested bytes before Queue cuts them to the buffer size.
  if (direction) queuedCaptureBytes += bytes;
  Queue(stream, direction, bytes);
}

STDMETHODIMP_(void) RecordingMiniport::CheckNotifications(UCHAR direction) {
  // Every call, render or capture, is counted before the lock is taken.
  ++notifications[direction ? 1 : 0];
  if (!direction) return;
  std::lock_guard guard(lock_);
  // Every byte queued before this notification has been filled by the capture DPC.
  const ULONG size = static_cast<ULONG>(capture_.bytes.size());
  // Without collection, the collected offset simply follows queuedOffset, so nothing stays
  // pending.
  if (size == 0 || !collectCapture_) {
    capture_.collectedOffset = capture_.queuedOffset;
    return;
  }
  const ULONG from = capture_.collectedOffset;
  const ULONG to = capture_.queuedOffset;
  const UCHAR* base = capture_.bytes.data();
  // A wrapped span is copied in two pieces, from `from` to the end and then from 0 to `to`. When
  // from equals to, nothing is copied.
  if (to >= from) {
    captured_.insert(captured_.end(), base + from, base + to);
  } else {
    captured_.insert(captured_.end(), base + from, base + size);
    captured_.insert(captured_.end(), base, base + to);
  }
  capture_.collectedOffset = to;
}

}  // namespace sim::machine
