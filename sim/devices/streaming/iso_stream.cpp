/*
 * Serves the isochronous data and feedback endpoints of a wrapped USB audio device model packet by
 * packet; other endpoints and requests stay the wrapped device's. Each OUT or IN packet takes the
 * lock and re-resolves the host's selections only when the settings stamp changed. It then counts
 * the packet against unplug rules and either feeds the render FIFO or fills a capture or feedback
 * answer. A render device clock plays frames from the FIFO into the loopback store; it runs at 0
 * ppm when render is adaptive or synchronous. Capture reads that store back, on the same clock or
 * on a second clock with the configured ppm. Fault knobs are armed under the same lock and
 * consumed by the packet paths.
 */
#include "sim/devices/streaming/iso_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/km/clock.h"
#include "sim/devices/streaming/render_pacing.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/uac/uac_codes.h"

namespace sim::streaming {
namespace {

constexpr LONGLONG kTicksPerSecond = platform::km::clock::kTicksPerSecond;
constexpr LONGLONG kTicksPerMillisecond = platform::km::clock::kTicksPerMillisecond;

// An endpoint counts as feedback when it is isochronous with the feedback usage bits set; the
// constructor collects each such address once.
bool IsFeedback(const sim::uac::EndpointLayout& e) {
  return (e.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
         (e.attributes & sim::uac::iso::kUsageMask) == sim::uac::iso::kUsageFeedback;
}

// The data endpoint's synchronisation type in the selected alternate setting.
UCHAR SyncOf(const sim::uac::FunctionLayout& layout, const EndpointFormat& f) {
  // A missing interface, alternate or data endpoint yields 0, which is neither adaptive nor
  // synchronous, so the render clock then keeps the configured ppm.
  const sim::uac::StreamingLayout* s = layout.Streaming(f.interfaceNumber);
  const sim::uac::AltSettingLayout* alt = s != nullptr ? s->Alt(f.alternate) : nullptr;
  const sim::uac::EndpointLayout* data = alt != nullptr ? alt->DataEndpoint() : nullptr;
  return data != nullptr ? data->attributes & sim::uac::iso::kSyncMask : 0;
}

// The time every device's render FIFO holds, whatever its packets' size: it plays from half, 4 ms after
// its first packet, at every rate and bus speed. The endpoint's largest packet says what the bus reserves,
// not how much the device buffers: a device whose packets are sized tightly for 48 kHz buffers no less.
constexpr LONGLONG kDeviceFifoTime = 8 * kTicksPerMillisecond;

// Reads a little-endian u32 from the first four bytes; RenderLocked checks that four are there
// before calling.
ULONG Le32(std::span<const UCHAR> b) {
  return static_cast<ULONG>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<ULONG>(b[3]) << 24);
}

}  // namespace

// Both clocks start with the configured ppm but at rate 0, so they stand still until RefreshLocked
// finds a streaming endpoint. Feedback endpoints start with refresh 0 unless the class 1.0 walk
// below sets it.
IsoStreamDevice::IsoStreamDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner, StreamOptions options)
    : WrappedDevice(std::move(inner)), options_(std::move(options)), clock_(options_.ppm), captureClock_(options_.ppm), random_(options_.seed) {
  endpoints_ = StreamingEndpoints(layout_, USB_ENDPOINT_TYPE_ISOCHRONOUS);
  for (const StreamingEndpoint& id : endpoints_) {
    Endpoint ep;
    ep.id = id;
    ep.in = USB_ENDPOINT_DIRECTION_IN(id.endpoint);
    state_.push_back(std::move(ep));
  }
  for (const auto& streaming : layout_.streaming)
    for (const auto& alt : streaming.alts)
      for (const auto& e : alt.endpoints)
        if (IsFeedback(e) && FindFeedback(e.address) == nullptr) feedback_.push_back({e.address, 0, {}});
  // Class 1.0 feedback endpoints carry bRefresh in their eighth byte.
  if (layout_.version == sim::uac::UacVersion::k10) {
    const std::vector<UCHAR> config = inner_->ConfigurationDescriptor(0);
    // The walk starts past the configuration descriptor (its bLength) and stops at a bLength under
    // 2, so a zero length cannot loop; `at + 8 < size` keeps byte 7 in range. A bRefresh of 0 is
    // stored as 1, giving a 2 ms jitter window instead of the 8 ms default.
    for (size_t at = config.empty() ? 0 : config[0]; at + 8 < config.size() && config[at] >= 2; at += config[at])
      if (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[at] >= 9)
        if (Feedback* fb = FindFeedback(config[at + 2])) fb->refresh = std::max<UCHAR>(config[at + 7], 1);
  }
  clock_.SetRate(platform::km::clock::Now(), 0);
  captureClock_.SetRate(platform::km::clock::Now(), 0);
  // Decided once from the layout: whether capture samples on captureClock_ rather than on the
  // render clock.
  captureOwnClock_ = CaptureOnItsOwnClock(layout_);
}

// Unplug actions run on threads started by CountPacketLocked. They are swapped out under the lock
// and joined outside it, so an action that takes the lock can still finish.
IsoStreamDevice::~IsoStreamDevice() {
  std::vector<std::thread> actions;
  {
    std::lock_guard guard(lock_);
    actions.swap(actions_);
  }
  for (std::thread& t : actions) t.join();
}

// Clearing the formats and the stamp makes the first packet after replug resolve every endpoint
// afresh and restart those that stream. The wrapped device is told outside the lock.
void IsoStreamDevice::Plugged() {
  {
    std::lock_guard guard(lock_);
    gone_ = false;
    for (Endpoint& ep : state_) ep.format = {};
    resolved_ = {};
  }
  inner_->Plugged();
}

// From here on, every packet on a served endpoint answers not responding; formats stay as they are
// until Plugged.
void IsoStreamDevice::Unplugged() {
  {
    std::lock_guard guard(lock_);
    gone_ = true;
  }
  inner_->Unplugged();
}

IsoStreamDevice::Endpoint* IsoStreamDevice::Find(UCHAR address) {
  for (Endpoint& ep : state_)
    if (ep.id.endpoint == address) return &ep;
  return nullptr;
}

const IsoStreamDevice::Endpoint* IsoStreamDevice::Find(UCHAR address) const {
  for (const Endpoint& ep : state_)
    if (ep.id.endpoint == address) return &ep;
  return nullptr;
}

IsoStreamDevice::Feedback* IsoStreamDevice::FindFeedback(UCHAR address) {
  for (Feedback& fb : feedback_)
    if (fb.endpoint == address) return &fb;
  return nullptr;
}

std::vector<UCHAR> IsoStreamDevice::FeedbackEndpoints() const {
  std::vector<UCHAR> out;
  for (const Feedback& fb : feedback_) out.push_back(fb.endpoint);
  return out;
}

// Returns the first render endpoint that streams, or null when none does; capture then reads
// loopback with no render format.
const IsoStreamDevice::Endpoint* IsoStreamDevice::StreamingRenderLocked() const {
  for (const Endpoint& ep : state_)
    if (!ep.in && ep.format.Streaming()) return &ep;
  return nullptr;
}

void IsoStreamDevice::RefreshLocked(LONGLONG now) {
  // Every packet looks; the settings are read again only once the device or the host changed one.
  const SettingsStamp stamp = StampOf(*inner_, function_);
  if (stamp == resolved_) return;
  resolved_ = stamp;
  ULONG rate = 0;
  bool hostLocked = false;
  std::vector<Endpoint*> restarted;
  for (Endpoint& ep : state_) {
    const UCHAR alternate = inner_->AlternateSetting(ep.id.interfaceNumber);
    EndpointFormat f = ResolveFormat(layout_, function_, inner_->Speed(), ep.id, alternate,
                                     options_.fallbackRate, options_.frameChannels);
    // Any format change, streaming or not, stops play and capture. Only endpoints whose new format
    // streams get counted as a start, and a render one also gets a fresh FIFO below.
    if (f != ep.format) {
      ep.format = f;
      ep.sync = SyncOf(layout_, f);
      ep.patternPaced =
          !ep.in && HostRenderPacing(layout_, f.interfaceNumber, f.alternate) == RenderPacing::kPattern;
      ep.playing = false;
      ep.capturing = false;
      if (f.Streaming()) restarted.push_back(&ep);
    }
    // One sample clock drives the device; render decides when both directions stream. An adaptive or
    // synchronous render endpoint locks it to the host.
    if (ep.format.Streaming() && (rate == 0 || !ep.in)) {
      // Render overrides capture, and among render endpoints the last streaming one wins. With
      // nothing streaming the rate stays 0, and both clocks keep their old rate and keep counting.
      rate = ep.format.rate;
      if (!ep.in)
        hostLocked = ep.sync == sim::uac::iso::kSyncAdaptive || ep.sync == sim::uac::iso::kSyncSynchronous;
    }
  }
  if (rate != 0 && rate != clock_.Rate()) clock_.SetRate(now, rate);
  // Only the render clock is pulled to 0 ppm by host locking; the capture clock always carries the
  // configured ppm.
  const double ppm = hostLocked ? 0.0 : options_.ppm;
  if (ppm != clock_.Ppm()) clock_.SetPpm(now, ppm);
  if (rate != 0 && rate != captureClock_.Rate()) captureClock_.SetRate(now, rate);
  if (options_.ppm != captureClock_.Ppm()) captureClock_.SetPpm(now, options_.ppm);
  const LONGLONG deviceFrame = clock_.FramesAt(now);
  for (Endpoint* ep : restarted) {
    ++ep->stats.starts;
    if (ep->in) continue;
    // A FIFO sized in time (the device's, or more when configured) and holding at least four of the
    // endpoint's largest packets. What was played before cannot be looped back in the new format.
    const EndpointFormat& f = ep->format;
    // Example: at 48 kHz with the 8 ms floor the FIFO needs 384 frames, while four 48-frame
    // packets are only 192. The FIFO therefore holds 384 frames and starts playing at 192, which
    // is 4 ms.
    const LONGLONG time = std::max(options_.renderFifo, kDeviceFifoTime);
    const auto frames = static_cast<LONGLONG>(static_cast<long double>(time) * f.rate / kTicksPerSecond);
    const LONGLONG packets = 4LL * f.framesPerPacket;
    ep->fifo.Reset(static_cast<size_t>(std::max<LONGLONG>(packets, frames)), f.bytesPerFrame);
    ep->playedTo = deviceFrame;
    // The loopback store restarts at the restart frame, sized for the FIFO plus eight packets plus
    // the configured delay. When several render endpoints restart together, the last one's reset
    // stands.
    loop_.Reset(f.bytesPerFrame, ep->fifo.Capacity() + 8 * f.framesPerPacket + options_.loopbackDelay, f.IdleByte(),
                deviceFrame);
  }
}

// Advances a render endpoint's playback to device frame `slot`. Each frame played, from FIFO data
// or idle, goes into the loopback store at its slot. Slots already played are ignored, so calls
// from the OUT path and the IN path may overlap.
void IsoStreamDevice::PlayToLocked(Endpoint& ep, LONGLONG slot) {
  const EndpointFormat& f = ep.format;
  if (!f.Streaming()) return;
  if (slot <= ep.playedTo) return;
  if (!ep.playing) {
    // Waiting for the FIFO to fill: the device plays idle frames.
    loop_.StoreIdle(ep.playedTo, slot - ep.playedTo, f.IdleByte(), f.bytesPerFrame);
    ep.playedTo = slot;
    return;
  }
  // Example: playedTo 1000, slot 1048, 30 frames in the FIFO. Frames 1000..1029 play, 18 are
  // counted lost and stored idle, and playback waits for a half-full FIFO again.
  const LONGLONG want = slot - ep.playedTo;
  // played_ is a reused scratch buffer sized to what the FIFO can give, so an empty FIFO pops
  // nothing; the max(…, 1) avoids a division by zero.
  std::vector<UCHAR>& frames = played_;
  frames.resize(static_cast<size_t>(std::min<LONGLONG>(want, static_cast<LONGLONG>(ep.fifo.Frames()))) *
                f.bytesPerFrame);
  const size_t have = ep.fifo.Pop(frames.data(), frames.size() / std::max<ULONG>(f.bytesPerFrame, 1));
  loop_.Store(ep.playedTo, frames.data(), static_cast<ULONG>(have), f.bytesPerFrame);
  ep.playedTo += static_cast<LONGLONG>(have);
  ep.stats.frames += have;
  if (static_cast<LONGLONG>(have) < want) {
    // Dry while playing: idle frames, and the device waits for the FIFO to fill to half again.
    ++ep.stats.underruns;
    ep.stats.lostFrames += static_cast<ULONGLONG>(want - static_cast<LONGLONG>(have));
    loop_.StoreIdle(ep.playedTo, want - static_cast<LONGLONG>(have), f.IdleByte(), f.bytesPerFrame);
    ep.playedTo = slot;
    ep.playing = false;
  }
}

// Counts every packet of a served endpoint and fires at most one unplug rule. The packet whose
// count reaches the rule's mark marks the device gone and starts the rule's action on a new thread
// (actions_ holds threads). That packet itself answers not responding.
bool IsoStreamDevice::CountPacketLocked(UCHAR endpoint, EndpointStats& stats) {
  ++stats.packets;
  for (auto rule = unplugRules_.begin(); rule != unplugRules_.end(); ++rule) {
    if (rule->endpoint != endpoint || stats.packets < rule->packets) continue;
    gone_ = true;
    actions_.emplace_back(std::move(rule->action));
    // Erasing invalidates the iterator, so the loop returns at once after it.
    unplugRules_.erase(rule);
    return true;
  }
  return false;
}

void IsoStreamDevice::RenderLocked(Endpoint& ep, const IsoPacket& packet, std::span<const UCHAR> data) {
  const EndpointFormat& f = ep.format;
  const LONGLONG slot = clock_.FramesAt(packet.time);
  // Playback first catches up to this packet's own slot, so frames due before the packet leave the
  // FIFO before its data arrives.
  PlayToLocked(ep, slot);
  std::span<const UCHAR> audio = data;
  bool odd = false;
  if (perPacketHeader_ && ep.patternPaced) {
    // A u32 byte count, then that much audio.
    if (data.size() < 4) {
      audio = {};
      odd = true;
    } else {
      // A declared count beyond the packet is clamped to the bytes that came and marked odd; bytes
      // past a shorter count are ignored.
      const ULONG declared = Le32(data);
      audio = data.subspan(4, std::min<size_t>(declared, data.size() - 4));
      odd = declared > data.size() - 4;
    }
  }
  const size_t frames = audio.size() / f.bytesPerFrame;
  // Example: 44.1 kHz at 1 ms intervals gives a nominal 44.1, so 43 to 46 whole frames pass. A
  // partial frame or a count outside that range is counted out of range, but its frames are still
  // pushed.
  const long double nominal = static_cast<long double>(f.rate) * packet.interval / kTicksPerSecond;
  odd = odd || audio.size() % f.bytesPerFrame != 0 ||
        static_cast<long double>(frames) < std::floor(nominal) - 1 ||
        static_cast<long double>(frames) > std::ceil(nominal) + 1;
  if (odd) ++ep.stats.outOfRange;
  // Frames that do not fit are dropped; overruns counts packets, lostFrames counts the frames
  // dropped.
  const size_t taken = ep.fifo.Push(audio.data(), frames);
  if (taken < frames) {
    ++ep.stats.overruns;
    ep.stats.lostFrames += frames - taken;
  }
  // Bytes count all audio taken from the packet, a trailing partial frame included.
  ep.stats.bytes += audio.size();
  // Play starts once the FIFO is half full, from this packet's slot, so the first data sounds
  // about half a FIFO later.
  if (!ep.playing && ep.fifo.Frames() >= ep.fifo.Capacity() / 2) {
    ep.playing = true;
    ep.playedTo = slot;
  }
}

platform::usb::ControlResult IsoStreamDevice::Control(const platform::usb::SetupPacket& setup,
                                                    std::span<UCHAR> data) {
  const platform::usb::ControlResult result = WrappedDevice::Control(setup, data);
  const bool setInterface = setup.Type() == BMREQUEST_STANDARD && setup.Recipient() == BMREQUEST_TO_INTERFACE &&
                            setup.bRequest == USB_REQUEST_SET_INTERFACE && !setup.IsIn();
  if (setInterface && USBD_SUCCESS(result.status)) {
    // The interface's endpoints start over from the request: a stream stopped and started again in the
    // same setting neither plays on from the last one's FIFO nor counts the pause as frames missed.
    std::lock_guard guard(lock_);
    // The low byte of wIndex is the interface number; every endpoint of that interface, in or out,
    // starts over.
    for (Endpoint& ep : state_)
      if (ep.id.interfaceNumber == static_cast<UCHAR>(setup.wIndex)) {
        ep.format = {};
        ep.playing = false;
        ep.capturing = false;
      }
    // Forgetting the stamp forces a new resolve. The cleared format differs from any streaming
    // format, so a streaming setting restarts with a fresh FIFO and loopback even when it equals
    // the old one.
    resolved_ = {};
    if (!gone_) RefreshLocked(platform::km::clock::Now());
  }
  return result;
}

// Served endpoints never reach the wrapped device. An unplugged device, or a packet that fires an
// unplug rule, answers not responding. A non-streaming setting takes the data and answers success.
// Other endpoints go to the wrapped device after the lock is released.
USBD_STATUS IsoStreamDevice::IsoOut(const IsoPacket& packet, std::span<const UCHAR> data) {
  {
    std::lock_guard guard(lock_);
    if (Endpoint* ep = Find(packet.endpoint); ep != nullptr) {
      if (gone_) return USBD_STATUS_DEV_NOT_RESPONDING;
      // Selections are resolved at the packet's own time, so a rate change counts from this packet
      // on the device clock.
      RefreshLocked(packet.time);
      if (CountPacketLocked(packet.endpoint, ep->stats)) return USBD_STATUS_DEV_NOT_RESPONDING;
      if (ep->format.Streaming()) RenderLocked(*ep, packet, data);
      return USBD_STATUS_SUCCESS;
    }
  }
  return WrappedDevice::IsoOut(packet, data);
}

// Fills one capture packet with the frames the device produced during the packet's interval on its
// clock. Frames the host fetched too late, or that do not fit, are lost. Content comes from the
// tag generator or from the loopback store.
IsoInAnswer IsoStreamDevice::CaptureLocked(Endpoint& ep, const IsoPacket& packet, std::span<UCHAR> buffer) {
  const EndpointFormat& f = ep.format;
  const DeviceClock& clock = captureOwnClock_ ? captureClock_ : clock_;
  const LONGLONG begin = clock.FramesAt(packet.time);
  const LONGLONG end = clock.FramesAt(packet.time + packet.interval);
  // The first packet after a start anchors the tag count and the cross-clock mapping. Setting
  // lastHeard one below the first heard frame keeps the first frame from counting as a repeat.
  if (!ep.capturing) {
    ep.capturing = true;
    ep.capturedTo = ep.startSlot = begin;
    ep.heardStart = clock_.FramesAt(packet.time);
    ep.lastHeard = ep.heardStart - 1;
  }
  if (ep.capturedTo < begin) {
    // The host asked nothing for a while: what the device produced meanwhile is gone.
    ep.stats.overruns += static_cast<ULONGLONG>(begin - ep.capturedTo);
    ep.stats.lostFrames += static_cast<ULONGLONG>(begin - ep.capturedTo);
    ep.capturedTo = begin;
  }
  // Example: at 48 kHz with 1 ms packets, begin 4800 and end 4848 give 48 produced. With 6-byte
  // frames, a 288-byte packet fits all 48; a 240-byte one fits 40, and 8 are counted lost.
  const LONGLONG produced = std::max<LONGLONG>(end - ep.capturedTo, 0);
  const LONGLONG fits = std::min<LONGLONG>(packet.maxPacketSize, buffer.size()) / f.bytesPerFrame;
  const ULONG frames = static_cast<ULONG>(std::min(produced, fits));
  if (produced > fits) {
    ep.stats.overruns += static_cast<ULONGLONG>(produced - fits);
    ep.stats.lostFrames += static_cast<ULONGLONG>(produced - fits);
  }
  // Loopback needs render played up to the end of this slot, and on two clocks up to the last frame heard.
  const LONGLONG playTo = captureOwnClock_ ? std::max(clock_.FramesAt(packet.time + packet.interval),
                                                      HeardAcrossClocksLocked(ep, ep.capturedTo + frames - 1) + 1)
                                           : end;
  // Every render endpoint is played up to that frame, so capture drains the render FIFO even
  // between OUT packets.
  for (Endpoint& e : state_)
    if (!e.in) PlayToLocked(e, playTo);
  // Null when no render endpoint streams.
  const EndpointFormat* render = StreamingRenderLocked() ? &StreamingRenderLocked()->format : nullptr;
  if (options_.capture == CaptureSource::kTagged) {
    // Tags count from the capture start and capturedTo jumps over lost frames, so a gap of lost
    // frames shows as a jump in the tags.
    WriteTaggedFrames(buffer.first(static_cast<size_t>(frames) * f.bytesPerFrame), f.channels, f.bytesPerSample,
                      static_cast<std::uint64_t>(ep.capturedTo - ep.startSlot), frames);
  } else if (!captureOwnClock_) {
    // On one shared clock, capture frame n reads the render frame stored at slot n, with the
    // configured loopback delay.
    loop_.Read(ep.capturedTo, frames, options_.loopbackDelay, render, f, buffer.data());
  } else {
    // A capture clock running fast samples a render frame twice now and then: the second time it holds
    // no frame of its own (idle); one running slow passes a render frame by.
    loopApart_ = captureClock_.Ppm() - clock_.Ppm();
    for (ULONG i = 0; i < frames; ++i) {
      const LONGLONG heard = HeardAcrossClocksLocked(ep, ep.capturedTo + i);
      UCHAR* out = buffer.data() + static_cast<size_t>(i) * f.bytesPerFrame;
      if (heard == ep.lastHeard) {
        std::memset(out, f.IdleByte(), f.bytesPerFrame);
        ++ep.stats.loopHeld;
      } else {
        loop_.Read(heard, 1, options_.loopbackDelay, render, f, out);
        if (heard > ep.lastHeard + 1) ep.stats.loopPassed += static_cast<ULONGLONG>(heard - ep.lastHeard - 1);
      }
      ep.lastHeard = heard;
    }
  }
  // capturedTo moves by every frame produced, not only those sent, so frames that did not fit are
  // dropped rather than carried into the next packet.
  ep.capturedTo += produced;
  ULONG length = frames * f.bytesPerFrame;
  // The odd-length knob overrides the answer length for the next count capture packets of any
  // endpoint. A length past the frames is filled with paddingByte; a shorter one cuts frames off,
  // while stats still count every frame written.
  if (oddCaptureCount_ != 0) {
    --oddCaptureCount_;
    length = static_cast<ULONG>(std::min<size_t>(oddCaptureBytes_, buffer.size()));
    if (length > frames * f.bytesPerFrame)
      std::fill(buffer.begin() + frames * f.bytesPerFrame, buffer.begin() + length, options_.paddingByte);
  }
  ep.stats.frames += frames;
  ep.stats.bytes += length;
  // Zero-length answers are counted whether they come from no frames produced or from the knob.
  if (length == 0) ++ep.stats.zeroLength;
  return {length, USBD_STATUS_SUCCESS};
}

// Maps capture frame `frame` to the render frame it hears: frames since the capture start, scaled
// by the clocks' ratio, added to the render frame heard at the start. Example: render at 0 ppm and
// capture at +100 ppm give a ratio of about 0.9999. 10000 capture frames then cover 9999 render
// frames, so one is heard twice.
LONGLONG IsoStreamDevice::HeardAcrossClocksLocked(const Endpoint& ep, LONGLONG frame) const {
  // The render clock's frames per capture frame, from the two clocks' offsets.
  const long double ratio = (1.0L + clock_.Ppm() / 1e6L) / (1.0L + captureClock_.Ppm() / 1e6L);
  return ep.heardStart + static_cast<LONGLONG>(std::floor(static_cast<long double>(frame - ep.startSlot) * ratio));
}

// The render clock's actual rate in frames per bus interval, scaled by 2^14 per 1 ms frame at full
// speed and by 2^16 per 125 µs microframe otherwise. Example: 48 kHz at 0 ppm gives 48 × 16384 =
// 786432 at full speed and 6 × 65536 = 393216 otherwise.
ULONG IsoStreamDevice::FeedbackValueLocked() const {
  const long double rate = static_cast<long double>(clock_.Rate()) * (1.0L + clock_.Ppm() / 1e6L);
  return inner_->Speed() == UsbSpeed::Full ? static_cast<ULONG>(std::llround(rate / 1000 * 16384))
                                           : static_cast<ULONG>(std::llround(rate / 8000 * 65536));
}

IsoInAnswer IsoStreamDevice::FeedbackLocked(Feedback& fb, const IsoPacket&, std::span<UCHAR> buffer) {
  // The bad-feedback knob answers the next count feedback packets with its bytes, cut to the
  // buffer, and with its status, before any rate check.
  if (badFeedbackCount_ != 0) {
    --badFeedbackCount_;
    const size_t n = std::min(badFeedback_.size(), buffer.size());
    std::copy_n(badFeedback_.begin(), n, buffer.begin());
    return {static_cast<ULONG>(n), badFeedbackStatus_};
  }
  // Until a rate is set, the answer is empty.
  if (clock_.Rate() == 0) return {};
  long double value = FeedbackValueLocked();
  if (options_.jitter > 0) {
    // Measured over the refresh window, each end of it seen up to `jitter` late.
    const LONGLONG window = (fb.refresh != 0 ? LONGLONG{1} << std::min<UCHAR>(fb.refresh, 9) : 8) * kTicksPerMillisecond;
    const auto late = [&] { return static_cast<LONGLONG>(random_() % static_cast<std::uint32_t>(options_.jitter + 1)); };
    const LONGLONG skew = late() - late();
    value = value * static_cast<long double>(window + skew) / static_cast<long double>(window);
  }
  const ULONG v = static_cast<ULONG>(std::llround(value));
  const bool full = inner_->Speed() == UsbSpeed::Full;
  // Three bytes at full speed and four otherwise, least significant first; a buffer too small for
  // them gets an empty answer.
  const size_t bytes = full ? 3 : 4;
  if (buffer.size() < bytes) return {};
  for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<UCHAR>(v >> (8 * i));
  return {static_cast<ULONG>(bytes), USBD_STATUS_SUCCESS};
}

// A data endpoint is looked up before a feedback one. For both, an unplugged device or a firing
// unplug rule answers zero bytes with not responding. A capture endpoint without a streaming
// format answers empty.
IsoInAnswer IsoStreamDevice::IsoIn(const IsoPacket& packet, std::span<UCHAR> buffer) {
  {
    std::lock_guard guard(lock_);
    Endpoint* ep = Find(packet.endpoint);
    Feedback* fb = ep == nullptr ? FindFeedback(packet.endpoint) : nullptr;
    if (ep != nullptr || fb != nullptr) {
      if (gone_) return {0, USBD_STATUS_DEV_NOT_RESPONDING};
      RefreshLocked(packet.time);
      if (CountPacketLocked(packet.endpoint, ep != nullptr ? ep->stats : fb->stats))
        return {0, USBD_STATUS_DEV_NOT_RESPONDING};
      if (fb != nullptr) return FeedbackLocked(*fb, packet, buffer);
      if (!ep->format.Streaming()) return {};
      return CaptureLocked(*ep, packet, buffer);
    }
  }
  return WrappedDevice::IsoIn(packet, buffer);
}

// Counts each completed transfer. For data endpoints it also serves the late-completion knob: the
// next count transfers complete lateTicks late, each recorded in stats. Feedback endpoints always
// complete on time; any other endpoint asks the wrapped device.
LONGLONG IsoStreamDevice::IsoCompletionDelay(UCHAR endpoint) {
  {
    std::lock_guard guard(lock_);
    Endpoint* ep = Find(endpoint);
    Feedback* fb = ep == nullptr ? FindFeedback(endpoint) : nullptr;
    if (fb != nullptr) ++fb->stats.transfers;
    if (ep != nullptr) {
      ++ep->stats.transfers;
      if (ep->lateCount == 0) return 0;
      --ep->lateCount;
      ++ep->stats.lateCompletions;
      ep->stats.lateTicks += static_cast<ULONGLONG>(ep->lateTicks);
      return ep->lateTicks;
    }
    if (fb != nullptr) return 0;
  }
  return WrappedDevice::IsoCompletionDelay(endpoint);
}

// Does nothing when there is no UAC device to arm; RefuseRateChanges below works the same way.
void IsoStreamDevice::InvalidClock() {
  if (uac_ != nullptr) ClockNeverValid(*uac_);
}

void IsoStreamDevice::RefuseRateChanges() {
  if (uac_ != nullptr) sim::streaming::RefuseRateChanges(*uac_);
}

// Arms one count shared by all feedback endpoints; a later call replaces the earlier arming.
void IsoStreamDevice::BadFeedback(std::vector<UCHAR> bytes, unsigned count, USBD_STATUS status) {
  std::lock_guard guard(lock_);
  badFeedback_ = std::move(bytes);
  badFeedbackCount_ = count;
  badFeedbackStatus_ = status;
}

// The count is shared by all capture endpoints and is consumed one packet at a time in
// CaptureLocked.
void IsoStreamDevice::OddCapturePackets(ULONG bytes, unsigned count) {
  std::lock_guard guard(lock_);
  oddCaptureBytes_ = bytes;
  oddCaptureCount_ = count;
}

// An address that is not a served data endpoint is ignored.
void IsoStreamDevice::LateCompletions(UCHAR endpoint, LONGLONG ticks, unsigned count) {
  std::lock_guard guard(lock_);
  if (Endpoint* ep = Find(endpoint)) {
    ep->lateTicks = ticks;
    ep->lateCount = count;
  }
}

// The mark counts from the endpoint's packets so far, so 0 and 1 both fire on the next packet. An
// address outside both lists counts from 0 but never fires, because only served endpoints count
// packets.
void IsoStreamDevice::UnplugAfter(UCHAR endpoint, ULONGLONG packets, std::function<void()> unplug) {
  std::lock_guard guard(lock_);
  const Endpoint* ep = Find(endpoint);
  Feedback* fb = ep == nullptr ? FindFeedback(endpoint) : nullptr;
  const ULONGLONG seen = ep != nullptr ? ep->stats.packets : fb != nullptr ? fb->stats.packets : 0;
  unplugRules_.push_back({endpoint, seen + packets, std::move(unplug)});
}

// Takes effect only on render endpoints that the host paces by pattern.
void IsoStreamDevice::SetPerPacketHeader(bool on) {
  std::lock_guard guard(lock_);
  perPacketHeader_ = on;
}

void IsoStreamDevice::SetCaptureSource(CaptureSource source) {
  std::lock_guard guard(lock_);
  options_.capture = source;
}

// The render clock takes the new ppm only while render is neither adaptive nor synchronous; the
// capture clock always takes it.
void IsoStreamDevice::SetPpm(double ppm) {
  std::lock_guard guard(lock_);
  options_.ppm = ppm;
  resolved_ = {};  // the clocks take the new drift even in formats that stay
  RefreshLocked(platform::km::clock::Now());
}

// Resolves the host's selections at the current time first, which may restart endpoints whose
// format changed.
EndpointFormat IsoStreamDevice::Format(UCHAR endpoint) {
  std::lock_guard guard(lock_);
  // The host's latest selections count even before a packet has come.
  RefreshLocked(platform::km::clock::Now());
  const Endpoint* ep = Find(endpoint);
  return ep != nullptr ? ep->format : EndpointFormat{};
}

EndpointStats IsoStreamDevice::Stats(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  if (const Endpoint* ep = Find(endpoint)) return ep->stats;
  for (const Feedback& fb : feedback_)
    if (fb.endpoint == endpoint) return fb.stats;
  return {};
}

LONGLONG IsoStreamDevice::FifoFrames(UCHAR endpoint) const {
  std::lock_guard guard(lock_);
  const Endpoint* ep = Find(endpoint);
  return ep != nullptr ? static_cast<LONGLONG>(ep->fifo.Frames()) : 0;
}

// Returns the undisturbed value, without jitter or the bad-feedback knob.
ULONG IsoStreamDevice::FeedbackValue() const {
  std::lock_guard guard(lock_);
  return FeedbackValueLocked();
}

double IsoStreamDevice::Ppm() const {
  std::lock_guard guard(lock_);
  return clock_.Ppm();
}

// Stays 0 until a capture packet has run on two clocks.
double IsoStreamDevice::CaptureClockApart() const {
  std::lock_guard guard(lock_);
  return loopApart_;
}

// Returns the render clock's index; capture shares it unless it runs on its own clock.
LONGLONG IsoStreamDevice::DeviceFrame() const {
  std::lock_guard guard(lock_);
  return clock_.FramesAt(platform::km::clock::Now());
}

}  // namespace sim::streaming
