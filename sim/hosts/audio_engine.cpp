/*
 * Plays an audio engine over a kernel streaming filter. OpenFilter opens the wave interface,
 * OpenStream finds a streaming pin, negotiates a format and opens an EngineStream into slot 0
 * (render) or slot 1 (capture), and Run moves the pins to run. Each pass reads each pin's position
 * and advances the render side or the capture cursor; passes come from the caller through
 * PassWhenDue or from the engine's thread, which wakes on pin events or after one period. Passes
 * where both streams run add capture-minus-render frames to a running mean, and
 * CheckEngineLoopback checks the recording for the tagged frames played.
 */
#include "sim/hosts/audio_engine.h"

#include <algorithm>

#include "platform/km/clock.h"
#include "platform/km/system_thread.h"
#include "platform/ks/mmreg.h"

namespace sim::hosts {

namespace {

constexpr ULONG kMinRate = 8000;
constexpr ULONG kMaxRate = 768000;

std::int64_t Now() { return platform::km::clock::Now(); }

}  // namespace

// The output is reset first, so any failure leaves it empty. At 44100 Hz, 10 ms and 2
// notifications, 441 frames become 440; 0 notifications counts as one packet.
NTSTATUS EngineStream::Open(AudioFilter& filter, ULONG pinId, bool capture, std::span<const std::uint8_t> format,
                            const EngineStreamOptions& options, std::unique_ptr<EngineStream>* stream) {
  stream->reset();
  std::unique_ptr<AudioPin> pin;
  NTSTATUS status = filter.CreatePin(pinId, format, &pin);
  if (!NT_SUCCESS(status)) return status;
  const WaveShape shape = pin->Shape();
  if (shape.blockAlign == 0 || shape.rate == 0) return STATUS_INVALID_PARAMETER;
  // Whole frames, and whole packets of them.
  const ULONG packets = std::max<ULONG>(options.notifications, 1);
  ULONG frames = shape.rate * options.bufferMs / 1000;
  frames -= frames % packets;
  status = pin->AllocateBuffer(frames * shape.blockAlign, options.notifications);
  // A notification event is registered only when notifications were asked for.
  if (NT_SUCCESS(status) && options.notifications != 0) status = pin->RegisterEvent();
  // The pin is closed on failure, so nothing is left open.
  if (!NT_SUCCESS(status)) {
    pin->Close();
    return status;
  }
  std::unique_ptr<EngineStream> made(new EngineStream(std::move(pin), pinId, capture, format));
  const CyclicBuffer buffer = made->pin_->Buffer();
  if (capture)
    made->captureCursor_.emplace(buffer);
  else
    made->render_.emplace(buffer, sim::streaming::TagLayout{shape.channels, shape.bits / 8}, made->PacketFrames());
  *stream = std::move(made);
  return STATUS_SUCCESS;
}

// 480 frames with 1 notification give 240; with 4 they give 120.
std::uint32_t EngineStream::PacketFrames() const {
  // At least two periods a buffer: with one notification per pass the engine still wakes halfway, or the
  // data it wrote at one event would not last until the next.
  return pin_->Buffer().Frames() / std::max<ULONG>(pin_->Notifications(), 2);
}

// Played frames for render, recorded frames for capture, 0 for neither.
std::uint64_t EngineStream::Frames() const {
  return render_ ? render_->PlayFrames() : captureCursor_ ? captureCursor_->RecordFrames() : 0;
}

// Preroll fills the buffer before the pin runs; start times are taken only once the pin is in run.
NTSTATUS EngineStream::Run() {
  if (render_) render_->Preroll();
  const NTSTATUS status = pin_->StepTo(KSSTATE_RUN);
  if (NT_SUCCESS(status)) {
    const std::int64_t now = Now();
    if (render_) render_->Start(now);
    if (captureCursor_) captureCursor_->Start(now);
  }
  return status;
}

// last_ holds the position read's status, which AudioEngine::Pass checks before averaging.
NTSTATUS EngineStream::Pass(std::int64_t began) {
  if (pin_->State() != KSSTATE_RUN) return STATUS_INVALID_DEVICE_STATE;
  KSAUDIO_POSITION position{};
  last_ = pin_->GetPosition(&position);
  if (!NT_SUCCESS(last_)) return last_;
  // The position pairs with the time read right at it, not the pass's start: the other stream's pass, or
  // a thread preempted on a loaded machine, may come between, and the laps the clock tells would then fall
  // short of those that went by.
  const std::int64_t readAt = Now();
  // PlayOffset is the play position (render) or the record position (capture).
  const auto offset = static_cast<std::uint32_t>(position.PlayOffset);
  if (render_) render_->Pass(offset, readAt);
  if (captureCursor_) captureCursor_->Pass(offset, readAt);
  // When the pass began and was over: a pass held up on the way shows here.
  const std::int64_t done = Now();
  if (render_) render_->NoteTimes(began, done);
  if (captureCursor_) captureCursor_->NoteTimes(began, done);
  return last_;
}

AudioEngine::~AudioEngine() {
  StopThread();
  Close();
}

// Only the first interface whose reference starts with the prefix is tried, and its status is
// returned even on failure. The reference's ASCII letters are uppercased first, so case is ignored
// only if the prefix is uppercase.
NTSTATUS AudioEngine::OpenFilter(PDEVICE_OBJECT pdo) {
  const std::u16string prefix = kWaveReferencePrefix;
  for (const AudioInterface& i : FindAudioInterfaces(pdo)) {
    std::u16string reference = i.reference;
    std::transform(reference.begin(), reference.end(), reference.begin(),
                   [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; });
    if (reference.compare(0, prefix.size(), prefix) != 0) continue;
    const NTSTATUS status = AudioFilter::Open(i.link, &filter_);
    if (NT_SUCCESS(status)) reference_ = i.reference;
    return status;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Tries exactly 16 bits first, then anything from 8 to 32; rate 0 allows 8000 to 768000 Hz.
// Returns the last failure when neither range intersects.
NTSTATUS AudioEngine::NegotiateFormat(ULONG pin, std::vector<std::uint8_t>* format, ULONG channels, ULONG rate) {
  if (!filter_) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = STATUS_NO_MATCH;
  for (const auto& [minBits, maxBits] : {std::pair<ULONG, ULONG>{16, 16}, {8, 32}}) {
    status = filter_->Intersect(
        pin, ClientRange(channels, minBits, maxBits, rate != 0 ? rate : kMinRate, rate != 0 ? rate : kMaxRate),
        format);
    if (NT_SUCCESS(status)) return status;
  }
  return status;
}

NTSTATUS AudioEngine::OpenStream(bool capture, const EngineStreamOptions& options) {
  if (!filter_) return STATUS_INVALID_DEVICE_STATE;
  ULONG pin = 0;
  NTSTATUS status = filter_->FindStreamingPin(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN, &pin);
  std::vector<std::uint8_t> format;
  if (NT_SUCCESS(status)) status = NegotiateFormat(pin, &format, options.channels, options.rate);
  if (NT_SUCCESS(status)) status = EngineStream::Open(*filter_, pin, capture, format, options, &streams_[capture ? 1 : 0]);
  return status;
}

// Every stream is run even after one fails; the first failure is returned.
NTSTATUS AudioEngine::Run() {
  NTSTATUS first = STATUS_SUCCESS;
  for (auto& stream : streams_) {
    if (!stream) continue;
    const NTSTATUS status = stream->Run();
    if (NT_SUCCESS(first)) first = status;
  }
  return first;
}

// Both streams get the same pass start time.
void AudioEngine::Pass() {
  const std::int64_t now = Now();
  lastPassAt_ = now;
  for (auto& stream : streams_)
    if (stream) stream->Pass(now);
  ++passes_;
  EngineStream* render = streams_[0].get();
  EngineStream* capture = streams_[1].get();
  if (render && capture && render->Pin().State() == KSSTATE_RUN && capture->Pin().State() == KSSTATE_RUN &&
      NT_SUCCESS(render->LastStatus()) && NT_SUCCESS(capture->LastStatus())) {
    offsetSum_ += static_cast<double>(capture->Frames()) - static_cast<double>(render->Frames());
    ++offsetCount_;
  }
}

// KeResetEvent comes before `|| due`, so every registered event is reset even after one already
// made the pass due; a full period without events also makes it due.
bool AudioEngine::PassWhenDue() {
  bool due = false;
  for (auto& stream : streams_)
    if (stream && stream->Pin().EventRegistered()) due = KeResetEvent(stream->Pin().Event()) != 0 || due;
  if (Now() - lastPassAt_ >= Period()) due = true;
  if (due) Pass();
  return due;
}

// The shortest packet time of any stream, e.g. 120 frames at 48000 Hz give 2.5 ms in ticks; kept
// between 1 ms and 1 s.
std::int64_t AudioEngine::Period() const {
  std::int64_t period = platform::km::clock::kTicksPerSecond;
  for (const auto& stream : streams_) {
    if (!stream) continue;
    const CyclicBuffer buffer = stream->Pin().Buffer();
    if (buffer.rate != 0)
      period = std::min<std::int64_t>(period, static_cast<std::int64_t>(stream->PacketFrames()) *
                                                  platform::km::clock::kTicksPerSecond / buffer.rate);
  }
  return std::max<std::int64_t>(period, platform::km::clock::kTicksPerMillisecond);
}

std::optional<double> AudioEngine::CaptureMinusRenderFrames() const {
  if (offsetCount_ == 0) return std::nullopt;
  return offsetSum_ / static_cast<double>(offsetCount_);
}

// A second call while the thread runs does nothing.
void AudioEngine::StartThread() {
  if (thread_.joinable()) return;
  KeInitializeEvent(&quit_, NotificationEvent, FALSE);
  // Known to the kernel from here: a runner that moves the clock while every known thread waits must not
  // let time pass before the engine's first wait.
  thread_ = platform::km::threads::StartKnown([this] { ThreadMain(); });
}

void AudioEngine::StopThread() {
  if (!thread_.joinable()) return;
  KeSetEvent(&quit_, IO_NO_INCREMENT, FALSE);
  thread_.join();
}

// Period and wait objects are fixed when the thread starts, so streams opened or events registered
// later are not waited on. Quit plus at most two stream events fill the three slots.
void AudioEngine::ThreadMain() {
  // Events come at their notification points; a period without one still passes (timer mode, or a
  // driver that stopped signalling).
  const std::int64_t period = Period();
  PVOID objects[3] = {&quit_, nullptr, nullptr};
  ULONG count = 1;
  for (auto& stream : streams_)
    if (stream && stream->Pin().EventRegistered()) objects[count++] = stream->Pin().Event();
  KWAIT_BLOCK blocks[3];
  for (;;) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now.
    timeout.QuadPart = -period;
    const NTSTATUS status =
        KeWaitForMultipleObjects(count, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks);
    // Wait index 0 is quit_; a stream event or the timeout leads to a pass.
    if (status == STATUS_WAIT_0) break;
    Pass();
  }
}

// The stream stays in its slot after closing, so Stream still returns it.
NTSTATUS AudioEngine::CloseStream(bool capture) {
  std::unique_ptr<EngineStream>& stream = streams_[capture ? 1 : 0];
  if (!stream) return STATUS_SUCCESS;
  const NTSTATUS status = stream->Close();
  return status;
}

NTSTATUS AudioEngine::Close() {
  // The thread stops first, so no pass runs against pins being closed.
  StopThread();
  NTSTATUS first = STATUS_SUCCESS;
  for (bool capture : {false, true}) {
    const NTSTATUS status = CloseStream(capture);
    if (NT_SUCCESS(first)) first = status;
  }
  if (filter_) filter_->Close();
  return first;
}

// An empty report when either stream is missing. Tags take the render format's shape; the
// recording is read at the capture format's width.
sim::streaming::TagCheckReport CheckEngineLoopback(AudioEngine& engine) {
  const EngineStream* render = engine.Stream(false);
  const EngineStream* capture = engine.Stream(true);
  if (render == nullptr || capture == nullptr) return {};
  const WaveShape played = ShapeOf(render->Format());
  const WaveShape recorded = ShapeOf(capture->Format());
  sim::streaming::TagCheckOptions options;
  options.tags = {played.channels, played.bits / 8};
  options.channels = recorded.channels;
  options.bytes = recorded.bits / 8;
  return sim::streaming::CheckTaggedFrames(capture->Capture()->Recorded(), options);
}

}  // namespace sim::hosts
