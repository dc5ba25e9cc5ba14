#include "sim/devices/streaming/bulk_stream.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/km/dpc_interrupt.h"
#include "platform/km/system_thread.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/uac/uac_requests.h"

#if defined(__SANITIZE_THREAD__)
#define SIM_STREAMING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_STREAMING_TSAN 1
#endif
#endif
#ifdef SIM_STREAMING_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace sim::streaming {
namespace {

// The device reads host memory the way DMA does: with no lock the host could share, while the host may be
// writing other parts of the buffer. ThreadSanitizer is told so; the host's own code stays checked.
class DmaRead {
 public:
#ifdef SIM_STREAMING_TSAN
  DmaRead() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~DmaRead() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
#else
  DmaRead() = default;
#endif
  DmaRead(const DmaRead&) = delete;
  DmaRead& operator=(const DmaRead&) = delete;
};

constexpr LONGLONG kTicksPerSecond = platform::km::clock::kTicksPerSecond;

LONGLONG FramesOfTime(LONGLONG ticks, ULONG rate) {
  return static_cast<LONGLONG>(static_cast<long double>(ticks) * rate / kTicksPerSecond);
}

constexpr LONGLONG kNever = std::numeric_limits<LONGLONG>::max();
// The longest the pacer sleeps however far off the next thing falls due: a setting changed behind the
// model's back is seen within this.
constexpr LONGLONG kLongestSleep = 100'000;  // 10 ms

LONGLONG ThreadCpuNanoseconds() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return static_cast<LONGLONG>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
}

// Adds the time from construction to Stop (or destruction) to a counter: the model's work on a thread not
// its own (a submission, a refill), which takes its locks but never waits otherwise, so the time is its CPU
// time. Read from the steady clock, without a system call: a thread's CPU clock takes one, and the refills
// come every millisecond.
LONGLONG ElapsedNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<LONGLONG>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class CpuSpan {
 public:
  explicit CpuSpan(std::atomic<LONGLONG>& total) : total_(total), start_(ElapsedNanoseconds()) {}
  ~CpuSpan() { Stop(); }
  CpuSpan(const CpuSpan&) = delete;
  CpuSpan& operator=(const CpuSpan&) = delete;
  void Stop() {
    if (start_ < 0) return;
    total_ += ElapsedNanoseconds() - start_;
    start_ = -1;
  }

 private:
  std::atomic<LONGLONG>& total_;
  LONGLONG start_;
};

// Set while the pacing thread waits for its next pass: takes done on the way out of the wait are in the
// loop's own account already.
thread_local bool tPacerWaiting = false;

}  // namespace

BulkStreamDevice::BulkStreamDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner, StreamOptions options)
    : WrappedDevice(std::move(inner)), options_(std::move(options)), clock_(options_.ppm), random_(options_.seed) {
  endpoints_ = StreamingEndpoints(layout_);
  for (const StreamingEndpoint& id : endpoints_) {
    Endpoint ep;
    ep.id = id;
    ep.in = USB_ENDPOINT_DIRECTION_IN(id.endpoint);
    state_.push_back(std::move(ep));
  }
  clock_.SetRate(platform::km::clock::Now(), 0);
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  // Known to the kernel from here: until its first wait the machine clock waits for its first pass.
  pacer_ = platform::km::threads::StartKnown([this] { PacerLoop(); });
  // A request the bus answers late has taken effect on the device all the same.
  inner_->SetAnswerHeld([this] { FollowRequest(); });
}

BulkStreamDevice::~BulkStreamDevice() {
  inner_->SetAnswerHeld(nullptr);
  stop_ = true;
  KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
  pacer_.join();
}

BulkStreamDevice::Endpoint* BulkStreamDevice::Find(UCHAR address) {
  for (Endpoint& ep : state_)
    if (ep.id.endpoint == address) return &ep;
  return nullptr;
}

const BulkStreamDevice::Endpoint* BulkStreamDevice::Find(UCHAR address) const {
  for (const Endpoint& ep : state_)
    if (ep.id.endpoint == address) return &ep;
  return nullptr;
}

void BulkStreamDevice::Submit(std::shared_ptr<Transfer> transfer) {
  Completions done;
  bool wake = false;
  CpuSpan cpu(modelCpu_);
  {
    std::lock_guard guard(lock_);
    Endpoint* ep = Find(transfer->Endpoint());
    if (ep == nullptr) {
      // Not a streaming endpoint: the wrapped device serves it (outside our lock).
    } else {
      ++ep->stats.submitted;
      Held held;
      held.transfer = transfer;
      bool stall = false;
      for (auto rule = ep->rules.begin(); rule != ep->rules.end(); ++rule) {
        if (rule->skip > 0) {
          --rule->skip;
          continue;
        }
        stall = rule->fault == Fault::kStall;
        held.hang = rule->fault == Fault::kHang;
        held.shortened = rule->fault == Fault::kShort;
        held.shortPackets = rule->packets;
        ep->rules.erase(rule);
        break;
      }
      if (gone_) {
        done.push_back({transfer, ep->in, {}, 0, USBD_STATUS_DEVICE_GONE});
      } else if (stall || inner_->EndpointHalted(ep->id.endpoint)) {
        // A stall halts the endpoint until the host clears it (CLEAR_FEATURE through the wrapped device).
        if (stall) {
          ++ep->stats.stalls;
          inner_->StallEndpoint(ep->id.endpoint);
        }
        done.push_back({transfer, ep->in, {}, 0, USBD_STATUS_STALL_PID});
      } else {
        const LONGLONG now = platform::km::clock::Now();
        held.arrival = FramesAtLocked(now);
        ep->queue.push_back(std::move(held));
        PassLocked(now, done);
        wake = PassDueEarlierLocked(now);
        PlanFetchLocked(now, false);
      }
      transfer = nullptr;
    }
    IssueLocked(done);
  }
  cpu.Stop();
  if (transfer) {
    inner_->Submit(std::move(transfer));
    return;
  }
  if (wake) WakePacer();
  Deliver();
}

platform::usb::ControlResult BulkStreamDevice::Control(const platform::usb::SetupPacket& setup,
                                                      std::span<UCHAR> data) {
  // What fell due is taken in the setting it fell due in.
  FetchIfDue();
  const platform::usb::ControlResult result = WrappedDevice::Control(setup, data);
  FollowRequest();
  return result;
}

void BulkStreamDevice::FollowRequest() {
  {
    // The device starts a stream or takes a rate as the request comes, not when its pacing next looks,
    // which in real time can be a scheduling delay later.
    std::lock_guard guard(lock_);
    if (!gone_) RefreshLocked(platform::km::clock::Now());
  }
  WakePacer();
}

void BulkStreamDevice::WakePacer() {
  // A pacer that looks every tick has nothing to plan again.
  if (!options_.everyTick) KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
}

void BulkStreamDevice::Abort(UCHAR endpoint) {
  FetchIfDue();
  {
    std::lock_guard guard(lock_);
    if (Endpoint* ep = Find(endpoint)) {
      // The bus completes what it took back; the device just forgets it.
      for (const Held& h : ep->queue)
        if (h.transfer->IsPending()) ++ep->stats.aborted;
      ep->queue.clear();
      return;
    }
  }
  inner_->Abort(endpoint);
}

void BulkStreamDevice::Plugged() {
  {
    std::lock_guard guard(lock_);
    gone_ = false;
    for (Endpoint& ep : state_) {
      ep.queue.clear();
      ep.format = {};
    }
    resolved_ = {};
  }
  inner_->Plugged();
}

void BulkStreamDevice::Unplugged() {
  FetchIfDue();
  Completions done;
  ULONGLONG batch = 0;
  {
    std::lock_guard guard(lock_);
    gone_ = true;
    fetches_.SetDue(platform::km::dma::kNoneDue);
    for (Endpoint& ep : state_) {
      for (Held& h : ep.queue) done.push_back({h.transfer, ep.in, {}, 0, USBD_STATUS_DEVICE_GONE});
      ep.queue.clear();
    }
    batch = IssueLocked(done);
  }
  Deliver();
  AwaitDelivered(batch);
  inner_->Unplugged();
}

void BulkStreamDevice::StallTransfer(UCHAR endpoint, unsigned skip) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) ep->rules.push_back({Fault::kStall, skip, 0});
}

void BulkStreamDevice::ShortTransfer(UCHAR endpoint, ULONG packets, unsigned skip) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) ep->rules.push_back({Fault::kShort, skip, packets});
}

void BulkStreamDevice::HangTransfer(UCHAR endpoint, unsigned skip) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) ep->rules.push_back({Fault::kHang, skip, 0});
}

void BulkStreamDevice::AtTransfer(UCHAR endpoint, ULONGLONG count, std::function<void()> action) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) ep->actions.push_back({count, std::move(action)});
}

void BulkStreamDevice::SetCaptureSource(CaptureSource source) {
  std::lock_guard guard(lock_);
  options_.capture = source;
}

void BulkStreamDevice::SetPpm(double ppm) {
  std::lock_guard guard(lock_);
  clock_.SetPpm(platform::km::clock::Now(), ppm);
  options_.ppm = ppm;
  WakePacer();
}

void BulkStreamDevice::RecordPlayed(UCHAR endpoint, size_t maxFrames) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) {
    ep->recordLimit = maxFrames;
    ep->played = {};
  }
}

EndpointFormat BulkStreamDevice::Format(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  const Endpoint* ep = Find(endpoint);
  return ep != nullptr ? ep->format : EndpointFormat{};
}

EndpointFormat BulkStreamDevice::LastStreamingFormat(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  const Endpoint* ep = Find(endpoint);
  return ep != nullptr ? ep->lastStreaming : EndpointFormat{};
}

EndpointStats BulkStreamDevice::Stats(UCHAR endpoint) const {
  const_cast<BulkStreamDevice*>(this)->FetchIfDue();
  std::lock_guard guard(lock_);
  const Endpoint* ep = Find(endpoint);
  if (ep == nullptr) return {};
  EndpointStats stats = ep->stats;
  stats.held = static_cast<ULONG>(std::count_if(ep->queue.begin(), ep->queue.end(),
                                                [](const Held& h) { return h.transfer->IsPending(); }));
  return stats;
}

PlayedFrames BulkStreamDevice::TakePlayed(UCHAR endpoint) {
  FetchIfDue();
  std::lock_guard guard(lock_);
  Endpoint* ep = Find(endpoint);
  if (ep == nullptr) return {};
  PlayedFrames out = std::move(ep->played);
  ep->played = {};
  ep->recordLimit = 0;
  return out;
}

double BulkStreamDevice::Ppm() const {
  std::lock_guard guard(lock_);
  return clock_.Ppm();
}

LONGLONG BulkStreamDevice::DeviceFrame() const {
  std::lock_guard guard(lock_);
  return FramesAtLocked(platform::km::clock::Now());
}

LONGLONG BulkStreamDevice::FramesAtLocked(LONGLONG now) const { return clock_.FramesAt(now); }

void BulkStreamDevice::RefreshLocked(LONGLONG now) {
  // Every pass and refill looks; the settings are read again only once the device or the host changed one.
  const SettingsStamp stamp = StampOf(*inner_, function_);
  if (stamp == resolved_) return;
  resolved_ = stamp;
  // Every pass and every refill looks: the formats go to a buffer kept for it, not a fresh one each time.
  std::vector<EndpointFormat>& formats = refreshed_;
  formats.clear();
  ULONG rate = 0;
  for (const Endpoint& ep : state_) {
    const UCHAR alternate = inner_->AlternateSetting(ep.id.interfaceNumber);
    formats.push_back(ResolveFormat(layout_, function_, inner_->Speed(), ep.id, alternate,
                                    options_.fallbackRate, options_.frameChannels));
    // One sample clock drives the device; render decides when both directions stream.
    if (formats.back().Streaming() && (rate == 0 || !ep.in)) rate = formats.back().rate;
  }
  if (rate != 0 && rate != clock_.Rate()) clock_.SetRate(now, rate);
  const LONGLONG deviceFrame = FramesAtLocked(now);
  for (size_t i = 0; i < state_.size(); ++i) {
    Endpoint& ep = state_[i];
    if (formats[i] == ep.format) continue;
    ep.format = formats[i];
    if (!ep.format.Streaming()) continue;
    ep.lastStreaming = ep.format;
    ep.nextSlot = deviceFrame;
    ep.startSlot = deviceFrame;
    ep.started = false;
    ep.overflowing = false;
    ++ep.stats.starts;
    ep.stats.startSlot = deviceFrame;
    ep.stats.firstDataSlot = -1;
    if (!ep.in) {
      // A new render format: what was played before cannot be looped back in it.
      const LONGLONG fifo = std::max<LONGLONG>(2 * ep.format.framesPerPacket,
                                               FramesOfTime(options_.renderFifo, ep.format.rate));
      const LONGLONG capture = FramesOfTime(options_.captureFifo, ep.format.rate);
      loop_.Reset(ep.format.bytesPerFrame,
                  static_cast<size_t>(fifo + capture + 4 * ep.format.framesPerPacket + options_.loopbackDelay),
                  ep.format.IdleByte(), deviceFrame);
    }
  }
}

void BulkStreamDevice::PassLocked(LONGLONG now, Completions& out) {
  RefreshLocked(now);
  const LONGLONG deviceFrame = FramesAtLocked(now);
  // Render first: capture loops back what was played up to this instant.
  for (Endpoint& ep : state_)
    if (!ep.in) RenderLocked(ep, deviceFrame, out);
  for (Endpoint& ep : state_)
    if (ep.in) CaptureLocked(ep, deviceFrame, out);
}

void BulkStreamDevice::StorePlayedLocked(Endpoint& ep, const UCHAR* frames, ULONG count) {
  const ULONG bpf = ep.format.bytesPerFrame;
  if (ep.recordLimit != 0) {
    if (ep.played.firstSlot < 0) {
      ep.played.firstSlot = ep.nextSlot;
      ep.played.bytesPerFrame = bpf;
      ep.played.bytesPerSample = ep.format.bytesPerSample;
    }
    const size_t room = ep.recordLimit - std::min(ep.recordLimit, ep.played.Frames());
    const size_t keep = std::min<size_t>(room, count);
    ep.played.bytes.insert(ep.played.bytes.end(), frames, frames + keep * bpf);
  }
  loop_.Store(ep.nextSlot, frames, count, bpf);
  ep.nextSlot += count;
  ep.stats.frames += count;
}

void BulkStreamDevice::StoreIdleLocked(Endpoint& ep, LONGLONG count) {
  const ULONG bpf = ep.format.bytesPerFrame;
  if (ep.recordLimit != 0 && ep.played.firstSlot >= 0) {
    const size_t room = ep.recordLimit - std::min(ep.recordLimit, ep.played.Frames());
    const size_t keep = static_cast<size_t>(std::min<LONGLONG>(static_cast<LONGLONG>(room), count));
    ep.played.bytes.insert(ep.played.bytes.end(), keep * bpf, ep.format.IdleByte());
  }
  loop_.StoreIdle(ep.nextSlot, count, ep.format.IdleByte(), bpf);
  ep.nextSlot += count;
}

// A packet comes over the bus whole: the FIFO holds at least one, and reads no further ahead than that
// unless told to. A host places its data only a few milliseconds ahead of the play position.
LONGLONG BulkStreamDevice::RenderFifoFrames(const EndpointFormat& f) const {
  return std::max<LONGLONG>(f.framesPerPacket, FramesOfTime(options_.renderFifo, f.rate));
}

bool BulkStreamDevice::NeedsRefillLocked(const Endpoint& ep, LONGLONG deviceFrame) const {
  // The FIFO is refilled once it is down to half, so the device reads the host's memory in bursts.
  return ep.format.Streaming() && ep.nextSlot <= deviceFrame + RenderFifoFrames(ep.format) / 2;
}

void BulkStreamDevice::ReadRenderDataForPass() {
  struct Read {
    std::shared_ptr<Transfer> transfer;
    ULONG from;
    ULONG length;
    std::shared_ptr<std::vector<UCHAR>> bytes;
  };
  std::vector<Read> toRead;
  {
    std::lock_guard guard(lock_);
    if (gone_) return;
    const LONGLONG now = platform::km::clock::Now();
    RefreshLocked(now);
    const LONGLONG deviceFrame = FramesAtLocked(now);
    for (const Endpoint& ep : state_) {
      if (ep.in || !NeedsRefillLocked(ep, deviceFrame)) continue;
      // The transfers whose packets a refill can reach: the FIFO and what fell due since the last pass.
      LONGLONG reach = deviceFrame + RenderFifoFrames(ep.format) - ep.nextSlot;
      const LONGLONG fpp = ep.format.framesPerPacket;
      for (const Held& h : ep.queue) {
        if (reach <= 0 || h.hang) break;
        if (!h.transfer->IsPending()) continue;
        const ULONG packets = (h.transfer->Length() + ep.format.packetSize - 1) / ep.format.packetSize;
        const LONGLONG left = static_cast<LONGLONG>(packets - h.packetsTaken);
        if (!h.snapshot) {
          const LONGLONG wanted = std::min(left, (reach + fpp - 1) / fpp + 1);
          toRead.push_back({h.transfer, h.packetsTaken * ep.format.packetSize,
                            static_cast<ULONG>(wanted) * ep.format.packetSize, nullptr});
        }
        reach -= left * fpp;
      }
    }
  }
  if (toRead.empty()) return;
  // Host memory is read outside the lock, as a host controller's DMA reads it: the host may be writing
  // other parts of the same buffer at this moment.
  for (Read& r : toRead) {
    std::optional<std::vector<UCHAR>> bytes;
    {
      [[maybe_unused]] DmaRead dma;
      bytes = r.transfer->OutData(r.from, r.length);
    }
    if (bytes) r.bytes = std::make_shared<std::vector<UCHAR>>(std::move(*bytes));
  }
  std::lock_guard guard(lock_);
  for (Endpoint& ep : state_)
    for (Held& h : ep.queue)
      for (const Read& r : toRead)
        if (h.transfer == r.transfer && !h.snapshot) {
          h.snapshot = r.bytes;
          h.snapshotFrom = r.from;
        }
}

BulkStreamDevice::Held* BulkStreamDevice::NextLocked(Endpoint& ep) {
  while (!ep.queue.empty() && !ep.queue.front().transfer->IsPending()) ep.queue.pop_front();
  return ep.queue.empty() || ep.queue.front().hang ? nullptr : &ep.queue.front();
}

void BulkStreamDevice::RenderLocked(Endpoint& ep, LONGLONG deviceFrame, Completions& out) {
  const EndpointFormat& f = ep.format;
  if (!f.Streaming()) return;
  const LONGLONG fifo = RenderFifoFrames(f);
  const Held* head = NextLocked(ep);
  if (ep.nextSlot < deviceFrame) {
    // Frames fell due since the last pass. The device played idle only while it held no data: data the
    // host had sent is played in order, however late this pass looks at it.
    LONGLONG idleUntil = deviceFrame;
    if (head != nullptr) idleUntil = std::min(deviceFrame, std::max(ep.nextSlot, head->arrival));
    if (idleUntil > ep.nextSlot) {
      if (ep.started) ep.stats.lostFrames += static_cast<ULONGLONG>(idleUntil - ep.nextSlot);
      StoreIdleLocked(ep, idleUntil - ep.nextSlot);
    }
  }
  if (!NeedsRefillLocked(ep, deviceFrame) && ep.nextSlot >= deviceFrame) return;
  while (Held* next = NextLocked(ep)) {
    Held& h = *next;
    const ULONG length = h.transfer->Length();
    const ULONG packets = (length + f.packetSize - 1) / f.packetSize;
    if (h.packetsTaken < packets) {
      if (ep.nextSlot + f.framesPerPacket > deviceFrame + fifo) break;
      // Only the pacing pass reads host memory; until it has, the packets wait.
      if (!h.snapshot) break;
      while (h.packetsTaken < packets && ep.nextSlot + f.framesPerPacket <= deviceFrame + fifo) {
        const ULONG offset = h.packetsTaken * f.packetSize;
        const ULONG bytes = std::min<ULONG>(f.packetSize, length - offset);
        // A packet beyond what this pass read waits for the next one.
        if (offset < h.snapshotFrom || offset + bytes > h.snapshotFrom + h.snapshot->size()) break;
        if (!ep.started) ep.stats.firstDataSlot = ep.nextSlot;
        StorePlayedLocked(ep, h.snapshot->data() + (offset - h.snapshotFrom),
                          std::min(bytes / f.bytesPerFrame, f.framesPerPacket));
        ep.started = true;
        ++h.packetsTaken;
      }
      h.snapshot = nullptr;
      if (h.packetsTaken < packets) break;
    }
    out.push_back({h.transfer, false, {}, length, USBD_STATUS_SUCCESS});
    ++ep.stats.transfers;
    ep.stats.bytes += length;
    ep.queue.pop_front();
  }
}

void BulkStreamDevice::CaptureFramesLocked(const Endpoint& ep, LONGLONG slot, ULONG count, UCHAR* out) const {
  const EndpointFormat& f = ep.format;
  if (options_.capture == CaptureSource::kTagged) {
    WriteTaggedFrames({out, static_cast<size_t>(count) * f.bytesPerFrame}, f.channels, f.bytesPerSample,
                      static_cast<std::uint64_t>(slot - ep.startSlot), count);
    return;
  }
  const Endpoint* render = nullptr;
  for (const Endpoint& e : state_)
    if (!e.in && e.format.Streaming()) render = &e;
  loop_.Read(slot, count, options_.loopbackDelay, render != nullptr ? &render->format : nullptr, f, out);
}

void BulkStreamDevice::CaptureLocked(Endpoint& ep, LONGLONG deviceFrame, Completions& out) {
  const EndpointFormat& f = ep.format;
  if (!f.Streaming()) return;
  const LONGLONG fifo = std::max<LONGLONG>(2 * f.framesPerPacket, FramesOfTime(options_.captureFifo, f.rate));
  const bool overflow = deviceFrame - ep.nextSlot > fifo;
  if (overflow) {
    ep.stats.lostFrames += static_cast<ULONGLONG>(deviceFrame - fifo - ep.nextSlot);
    ep.nextSlot = deviceFrame - fifo;
    if (!ep.overflowing) {
      ++pacing_.captureOverflows;
      if (afterStall_) ++pacing_.overflowsAfterStall;
    }
  }
  // The episode lasts while the FIFO stays full.
  ep.overflowing = overflow || (ep.overflowing && deviceFrame - ep.nextSlot >= fifo);
  // Looped back, a frame exists once the render side knows what was played at its instant.
  LONGLONG available = deviceFrame;
  if (options_.capture == CaptureSource::kLoopback)
    for (const Endpoint& e : state_)
      if (!e.in && e.format.Streaming()) available = std::min(available, e.nextSlot + options_.loopbackDelay);
  while (Held* next = NextLocked(ep)) {
    Held& h = *next;
    const ULONG length = h.transfer->Length();
    ULONG packets = length / f.packetSize;
    ULONG tailFrames = (length % f.packetSize) / f.bytesPerFrame;  // a last, short packet
    if (h.shortened) {
      packets = std::min(packets, h.shortPackets);
      tailFrames = 0;
    }
    const LONGLONG frames = static_cast<LONGLONG>(packets) * f.framesPerPacket + tailFrames;
    if (ep.nextSlot + frames > available) break;
    const size_t bytes =
        static_cast<size_t>(packets) * f.packetSize + static_cast<size_t>(tailFrames) * f.bytesPerFrame;
    std::vector<UCHAR> data(bytes, options_.paddingByte);
    for (ULONG p = 0; p < packets; ++p) {
      CaptureFramesLocked(ep, ep.nextSlot, f.framesPerPacket, &data[static_cast<size_t>(p) * f.packetSize]);
      ep.nextSlot += f.framesPerPacket;
    }
    if (tailFrames != 0) {
      CaptureFramesLocked(ep, ep.nextSlot, tailFrames, &data[static_cast<size_t>(packets) * f.packetSize]);
      ep.nextSlot += tailFrames;
    }
    ++ep.stats.transfers;
    ep.stats.bytes += bytes;
    ep.stats.frames += static_cast<ULONGLONG>(frames);
    if (bytes < length) ++ep.stats.shortTransfers;
    if (bytes == 0) ++ep.stats.zeroLength;
    out.push_back({h.transfer, true, std::move(data), 0, USBD_STATUS_SUCCESS});
    ep.queue.pop_front();
  }
}

namespace {
// Completion routines may pass again (resubmit, or pump from a test's callback); a thread delivering a
// batch must not wait for that batch to be retired.
thread_local int deliveringBatches = 0;
}  // namespace

ULONGLONG BulkStreamDevice::IssueLocked(Completions& done) {
  if (done.empty()) return 0;
  ++batchesIssued_;
  for (Completion& c : done) pending_.emplace_back(batchesIssued_, std::move(c));
  done.clear();
  return batchesIssued_;
}

void BulkStreamDevice::Deliver() {
  std::unique_lock guard(lock_);
  if (delivering_) return;
  delivering_ = true;
  ++deliveringBatches;
  while (!pending_.empty()) {
    auto [batch, c] = std::move(pending_.front());
    pending_.pop_front();
    const bool lastOfBatch = pending_.empty() || pending_.front().first != batch;
    guard.unlock();
    if (!USBD_SUCCESS(c.status))
      c.transfer->Fail(c.status);
    else if (c.in)
      c.transfer->CompleteIn(c.data);
    else
      c.transfer->CompleteOut(c.taken);
    c = {};
    guard.lock();
    if (!lastOfBatch) continue;
    std::vector<std::function<void()>> due;
    for (Endpoint& ep : state_) {
      for (auto a = ep.actions.begin(); a != ep.actions.end();) {
        if (a->count <= ep.stats.transfers) {
          due.push_back(std::move(a->run));
          a = ep.actions.erase(a);
        } else {
          ++a;
        }
      }
    }
    guard.unlock();
    for (auto& action : due) action();
    guard.lock();
    batchesRetired_ = batch;  // one deliverer, in order: every batch before it is retired too
    batchRetired_.notify_all();
    {
      std::lock_guard wait(waitLock_);
      ++progressCount_;
    }
    progress_.notify_all();
  }
  delivering_ = false;
  --deliveringBatches;
}

void BulkStreamDevice::AwaitDelivered(ULONGLONG batch) {
  if (batch == 0 || deliveringBatches != 0) return;
  std::unique_lock guard(lock_);
  batchRetired_.wait(guard, [&] { return batchesRetired_ >= batch; });
}

LONGLONG BulkStreamDevice::RunPass() {
  ReadRenderDataForPass();
  Completions done;
  {
    std::lock_guard guard(lock_);
    const LONGLONG now = platform::km::clock::Now();
    if (!gone_) PassLocked(now, done);
    // What was read for this pass is not good for a later one: the host keeps writing its memory.
    for (Endpoint& ep : state_)
      for (Held& h : ep.queue) h.snapshot = nullptr;
    IssueLocked(done);
    PlanFetchLocked(now, true);
  }
  const LONGLONG start = ThreadCpuNanoseconds();
  Deliver();
  return ThreadCpuNanoseconds() - start;
}

void BulkStreamDevice::Pump() {
  RunPass();
  if (deliveringBatches != 0) return;
  // The pacer's pass may have taken a finished transfer just before this one looked, and a completion
  // it delivers may submit a transfer that finishes at once: wait until every batch issued, those
  // included, has been completed, so the caller sees what the clock allows.
  std::unique_lock guard(lock_);
  batchRetired_.wait(guard, [&] { return batchesRetired_ >= batchesIssued_; });
}

bool BulkStreamDevice::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock guard(waitLock_);
    const ULONGLONG seen = progressCount_;
    progress_.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(20)),
                         [&] { return progressCount_ != seen; });
  }
}

std::chrono::nanoseconds BulkStreamDevice::PacerCpuTime() const {
  return std::chrono::nanoseconds(pacerCpu_.load());
}

std::chrono::nanoseconds BulkStreamDevice::ModelCpuTime() const {
  return std::chrono::nanoseconds(modelCpu_.load());
}

LONGLONG BulkStreamDevice::NextPassLocked(LONGLONG now) const {
  if (gone_) return kNever;
  LONGLONG next = kNever;
  const auto at = [&](LONGLONG frame) { next = std::min(next, clock_.TimeOfFrame(frame, now, kNever)); };
  for (const Endpoint& ep : state_) {
    const EndpointFormat& f = ep.format;
    if (!f.Streaming()) continue;
    const auto head = std::find_if(ep.queue.begin(), ep.queue.end(),
                                   [](const Held& h) { return h.transfer->IsPending(); });
    const bool holding = head != ep.queue.end() && !head->hang;
    if (!ep.in) {
      // The refills between are the machine's to have done (FetchDue); without data the device plays idle
      // frames, which the next pass counts whenever it comes.
      if (holding) at(LastPacketFrameLocked(ep, *head));
      continue;
    }
    if (holding) {
      const ULONG length = head->transfer->Length();
      ULONG packets = length / f.packetSize;
      ULONG tailFrames = (length % f.packetSize) / f.bytesPerFrame;
      if (head->shortened) {
        packets = std::min(packets, head->shortPackets);
        tailFrames = 0;
      }
      at(ep.nextSlot + static_cast<LONGLONG>(packets) * f.framesPerPacket + tailFrames);
    } else if (!ep.overflowing) {
      const LONGLONG fifo = std::max<LONGLONG>(2 * f.framesPerPacket, FramesOfTime(options_.captureFifo, f.rate));
      at(ep.nextSlot + fifo + 1);
    }
  }
  return next;
}

LONGLONG BulkStreamDevice::LastPacketFrameLocked(const Endpoint& ep, const Held& h) const {
  // As RenderLocked takes them: a pass falls due once the FIFO is down to half and has room for a packet,
  // and takes packets while they fit.
  const EndpointFormat& f = ep.format;
  const LONGLONG fifo = RenderFifoFrames(f);
  const LONGLONG fpp = f.framesPerPacket;
  const ULONG length = h.transfer->Length();
  const ULONG packets = (length + f.packetSize - 1) / f.packetSize;
  LONGLONG slot = ep.nextSlot;
  LONGLONG pass = slot;
  for (ULONG p = h.packetsTaken; p < packets;) {
    pass = std::max(slot - fifo / 2, slot + fpp - fifo);
    for (; p < packets && slot + fpp <= pass + fifo; ++p) {
      const ULONG bytes = std::min<ULONG>(f.packetSize, length - p * f.packetSize);
      slot += std::min<LONGLONG>(bytes / f.bytesPerFrame, fpp);
    }
  }
  return pass;
}

LONGLONG BulkStreamDevice::NextFetchLocked(LONGLONG now) const {
  if (gone_) return platform::km::dma::kNoneDue;
  LONGLONG next = platform::km::dma::kNoneDue;
  for (const Endpoint& ep : state_) {
    const EndpointFormat& f = ep.format;
    if (ep.in || !f.Streaming()) continue;
    const auto head = std::find_if(ep.queue.begin(), ep.queue.end(),
                                   [](const Held& h) { return h.transfer->IsPending(); });
    if (head == ep.queue.end() || head->hang) continue;
    const LONGLONG fifo = RenderFifoFrames(f);
    const LONGLONG frame =
        std::max(ep.nextSlot - fifo / 2, ep.nextSlot + static_cast<LONGLONG>(f.framesPerPacket) - fifo);
    next = std::min(next, clock_.TimeOfFrame(frame, now, platform::km::dma::kNoneDue));
  }
  return next;
}

void BulkStreamDevice::PlanFetchLocked(LONGLONG now, bool taken) {
  LONGLONG next = NextFetchLocked(now);
  // Due still after a take: it found the bytes unread (another pass dropped what it read); looked at
  // again a tick on.
  if (taken && next <= now) next = now + options_.tick;
  fetches_.SetDue(next);
}

void BulkStreamDevice::FetchDue() {
  std::optional<CpuSpan> cpu;
  if (!tPacerWaiting) cpu.emplace(modelCpu_);
  ReadRenderDataForPass();
  bool finished = false;
  {
    std::lock_guard guard(lock_);
    const LONGLONG now = platform::km::clock::Now();
    Completions done;
    if (!gone_) {
      RefreshLocked(now);
      const LONGLONG deviceFrame = FramesAtLocked(now);
      for (Endpoint& ep : state_)
        if (!ep.in) RenderLocked(ep, deviceFrame, done);
    }
    for (Endpoint& ep : state_)
      for (Held& h : ep.queue) h.snapshot = nullptr;
    finished = !done.empty();
    IssueLocked(done);
    PlanFetchLocked(now, true);
  }
  // A transfer finished: the pacer delivers it (not this thread, which is about to run kernel code), and
  // is woken for it unless it is this thread, on its way to a pass.
  if (finished && !tPacerWaiting) WakePacer();
}

void BulkStreamDevice::FetchIfDue() {
  if (fetches_.Due() <= platform::km::clock::Now()) FetchDue();
}

bool BulkStreamDevice::PassDueEarlierLocked(LONGLONG now) const {
  return !options_.everyTick && NextPassLocked(now) < plannedPass_;
}

bool BulkStreamDevice::PacerIdle() const {
  PKTHREAD thread = pacerThread_.load();
  return thread != nullptr && platform::km::ThreadWaiting(thread);
}

PacingStats BulkStreamDevice::Pacing() const {
  std::lock_guard guard(lock_);
  return pacing_;
}

void BulkStreamDevice::NotePass(LONGLONG due) {
  std::lock_guard guard(lock_);
  const LONGLONG late = platform::km::clock::Now() - due;
  plannedPass_ = std::numeric_limits<LONGLONG>::min();
  ++pacing_.passes;
  afterStall_ = late > options_.stallAfter;
  if (!afterStall_) return;
  ++pacing_.stalls;
  pacing_.longestStall = std::max(pacing_.longestStall, late);
  pacing_.totalStall += late;
}

void BulkStreamDevice::PacerLoop() {
  pacerThread_ = KeGetCurrentThread();
  LONGLONG due = platform::km::clock::Now();
  LONGLONG cpu = ThreadCpuNanoseconds();
  while (!stop_) {
    NotePass(due);
    LONGLONG elsewhere = 0;  // CPU time of the bus's and the host's code run on this thread
    {
      // The device interrupts the processor this thread stands for: the bus's completion DPC runs here
      // once the pass is done, not on another thread woken for it.
      platform::km::dpc::Interrupt interrupt;
      elsewhere += RunPass();
    }
    const LONGLONG dpcStart = ThreadCpuNanoseconds();
    platform::km::dpc::RunClaimedQueue();
    elsewhere += ThreadCpuNanoseconds() - dpcStart;
    LONGLONG now;
    {
      std::lock_guard guard(lock_);
      now = platform::km::clock::Now();
      LONGLONG next = options_.everyTick ? now + options_.tick : NextPassLocked(now);
      // A pass that left its next one due at once made no progress: look again a tick later.
      if (next <= now) next = now + options_.tick;
      next = std::min(next, now + std::max(options_.tick, kLongestSleep));
      if (options_.jitter > 0)
        next += static_cast<LONGLONG>(random_() % static_cast<std::uint32_t>(options_.jitter + 1));
      plannedPass_ = next;
      due = next;
    }
    const LONGLONG cpuNow = ThreadCpuNanoseconds();
    pacerCpu_ = cpuNow;
    // The model's own share: the loop, its wait for the next pass included, without what it delivered.
    modelCpu_ += cpuNow - cpu - elsewhere;
    cpu = cpuNow;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -std::max<LONGLONG>(due - now, 1);
    tPacerWaiting = true;
    KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
    tPacerWaiting = false;
  }
}

}  // namespace sim::streaming
