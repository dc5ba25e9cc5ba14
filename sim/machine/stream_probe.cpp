#include "sim/machine/stream_probe.h"

#include "sim/devices/streaming/sample_tags.h"

namespace sim::machine {

namespace {

constexpr UCHAR kRender = 0;
constexpr UCHAR kCapture = 1;

}  // namespace

StreamProbe::StreamProbe(IUSBAudioAdapter* adapter) : adapter_(adapter) { adapter_->SetWaveMiniport(this); }

StreamProbe::~StreamProbe() { Detach(); }

void StreamProbe::Detach() {
  if (adapter_ == nullptr) return;
  adapter_->ForgetWaveMiniport(this);
  adapter_ = nullptr;
}

STDMETHODIMP StreamProbe::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBWaveRTMiniport)) {
    *object = static_cast<IUSBWaveRTMiniport*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

void StreamProbe::Run(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames) {
  std::lock_guard guard(lock_);
  channels_ = channels;
  bytesPerSample_ = bytesPerSample;
  blockAlign_ = channels * bytesPerSample;
  rate_ = rate;
  for (Stream* s : {&render_, &capture_}) {
    *s = {};
    s->bytes.assign(static_cast<size_t>(bufferFrames) * blockAlign_, 0);
  }
  render_.startPosition = adapter_->GetStreamPosition(kRender);
  capture_.startPosition = adapter_->GetStreamPosition(kCapture);
  captured_.clear();
  running_ = true;
}

void StreamProbe::Queue(Stream& stream, UCHAR direction, ULONG bytes) {
  const ULONG size = static_cast<ULONG>(stream.bytes.size());
  if (size == 0 || bytes == 0 || adapter_ == nullptr) return;
  if (bytes > size) bytes = size;
  UCHAR* base = stream.bytes.data();
  if (direction == kRender) {
    // The audio engine writes each frame just before the stream hands it on.
    for (ULONG at = 0; at < bytes; at += blockAlign_)
      sim::streaming::WriteTaggedFrames({base + (stream.queuedOffset + at) % size, blockAlign_}, channels_,
                                        bytesPerSample_, stream.tagged++, 1);
  }
  const ULONG first = bytes < size - stream.queuedOffset ? bytes : size - stream.queuedOffset;
  for (auto [offset, length] : {std::pair{stream.queuedOffset, first}, std::pair{0u, bytes - first}}) {
    if (length == 0) continue;
    if (direction == kCapture)
      adapter_->QueueCaptureBuffer(base + offset, length);
    else
      adapter_->QueueRenderBuffer(base + offset, length);
  }
  stream.queuedOffset = (stream.queuedOffset + bytes) % size;
}

// The WaveRT stream's rule: hand on what lies up to 1.2 ms of frames beyond the play position.
STDMETHODIMP_(ULONG) StreamProbe::PumpRender(UCHAR direction) {
  std::lock_guard guard(lock_);
  if (direction != kRender || !running_ || adapter_ == nullptr) return 0;
  const LONGLONG size = static_cast<LONGLONG>(render_.bytes.size());
  const LONGLONG frames = static_cast<LONGLONG>(adapter_->GetStreamPosition(kRender) - render_.startPosition);
  const ULONG offset = static_cast<ULONG>(((frames * blockAlign_) % size + size) % size);
  const ULONG lead = (rate_ * 6 + 4999) / 5000;
  const ULONG target = static_cast<ULONG>((offset + static_cast<LONGLONG>(lead) * blockAlign_) % size);
  const ULONG n = target >= render_.queuedOffset ? target - render_.queuedOffset
                                                 : target + static_cast<ULONG>(size) - render_.queuedOffset;
  Queue(render_, kRender, n);
  return n;
}

STDMETHODIMP_(void) StreamProbe::QueueBytes(UCHAR direction, ULONG bytes) {
  std::lock_guard guard(lock_);
  if (running_) Queue(direction == kCapture ? capture_ : render_, direction, bytes);
}

STDMETHODIMP_(void) StreamProbe::CheckNotifications(UCHAR direction) {
  if (direction != kCapture) return;
  std::lock_guard guard(lock_);
  // Everything queued before the notification has been filled by the engine's capture DPC.
  const ULONG size = static_cast<ULONG>(capture_.bytes.size());
  if (size == 0) return;
  const ULONG from = capture_.collectedOffset;
  const ULONG to = capture_.queuedOffset;
  const UCHAR* base = capture_.bytes.data();
  if (to >= from) {
    captured_.insert(captured_.end(), base + from, base + to);
  } else {
    captured_.insert(captured_.end(), base + from, base + size);
    captured_.insert(captured_.end(), base, base + to);
  }
  capture_.collectedOffset = to;
}

ULONGLONG StreamProbe::RenderedFrames() {
  std::lock_guard guard(lock_);
  return render_.tagged;
}

CaptureCheck StreamProbe::CheckCapture() {
  std::lock_guard guard(lock_);
  CaptureCheck check;
  if (blockAlign_ == 0) return check;
  check.frames = captured_.size() / blockAlign_;
  auto silent = [&](size_t frame) {
    for (ULONG b = 0; b < blockAlign_; ++b)
      if (captured_[frame * blockAlign_ + b] != 0) return false;
    return true;
  };
  while (check.silentFrames < check.frames && silent(check.silentFrames)) ++check.silentFrames;
  if (check.silentFrames == check.frames) return check;
  const std::uint32_t base =
      sim::streaming::ReadSample(&captured_[check.silentFrames * blockAlign_], bytesPerSample_);
  for (size_t i = check.silentFrames; i < check.frames; ++i, ++check.inOrder) {
    for (ULONG ch = 0; ch < channels_; ++ch) {
      const std::uint32_t got =
          sim::streaming::ReadSample(&captured_[i * blockAlign_ + ch * bytesPerSample_], bytesPerSample_);
      const std::uint32_t want = sim::streaming::TaggedSample(ch, base + check.inOrder, bytesPerSample_);
      if (got != want) {
        check.firstMismatch = "frame " + std::to_string(i) + ", channel " + std::to_string(ch);
        return check;
      }
    }
  }
  return check;
}

}  // namespace sim::machine
