// Isochronous transfers on a PDO, as a host controller schedules them: one packet per service interval of
// the endpoint, frames of the machine's one clock (1 ms; eight 125 us microframes at high speed). The bus
// keeps each pipe's schedule, checks a URB against it when it arrives, serves the packets to the device
// model once their slot has passed (every pipe in slot order, OUT before IN within a slot), and completes
// the URB from a timer DPC after its last packet.
#include <algorithm>
#include <cstring>

#include "platform/km/clock.h"
#include "platform/usb/usb_port.h"

namespace platform::usb {

namespace {

constexpr LONGLONG kTicksPerFrame = platform::km::clock::kTicksPerMillisecond;
// How far from the current frame a client may name a start frame.
constexpr LONG kStartFrameRange = 1024;
// Packets one URB may carry.
constexpr ULONG kMaxPacketsFullSpeed = 255;
constexpr ULONG kMaxPacketsHighSpeed = 1024;
// Room the model gets for an IN answer: room for babble beyond the largest high-bandwidth packet.
constexpr size_t kInScratch = 3 * 1024 + 64;

bool HighSpeedRules(UsbSpeed speed) { return speed == UsbSpeed::High || speed == UsbSpeed::Super; }

}  // namespace

// One isochronous URB the bus holds. Slots count microframes at high speed, frames at full speed.
struct UsbPort::IsoInFlight {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  USBD_PIPE_HANDLE pipe = nullptr;
  UCHAR endpoint = 0;
  bool in = false;
  ULONG maxPacket = 0;
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  LONGLONG firstSlot = 0;
  LONGLONG period = 1;     // slots per packet
  LONGLONG slotTicks = 0;  // 100 ns units per slot
  ULONG packets = 0;
  ULONG nextPacket = 0;     // first packet not yet served (late ones count as served)
  LONGLONG completeAt = -1;  // known once the last packet was served
  // Guards the URB and the client's buffer: once `active` is false they are the client's again.
  std::mutex lock;
  bool active = true;

  LONGLONG SlotStart(ULONG packet) const { return (firstSlot + packet * period) * slotTicks; }
  LONGLONG SlotEnd(ULONG packet) const { return SlotStart(packet) + period * slotTicks; }
  LONGLONG End() const { return SlotStart(packets); }
  ULONG PacketRoom(ULONG packet) const {
    const auto& r = urb->UrbIsochronousTransfer;
    const ULONG end = packet + 1 < packets ? r.IsoPacket[packet + 1].Offset : length;
    return end - r.IsoPacket[packet].Offset;
  }
};

NTSTATUS UsbPort::Isochronous(PIRP irp, PURB urb) {
  auto& r = urb->UrbIsochronousTransfer;
  if (urb->UrbHeader.Length < GET_ISO_URB_SIZE(1)) return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  const bool high = HighSpeedRules(model_->Speed());
  const ULONG packets = r.NumberOfPackets;
  if (packets == 0 || packets > (high ? kMaxPacketsHighSpeed : kMaxPacketsFullSpeed) ||
      urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets))
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  UCHAR* buffer = TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL);
  if (r.TransferBufferLength && !buffer) return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);

  auto t = std::make_shared<IsoInFlight>();
  t->irp = irp;
  t->urb = urb;
  t->pipe = r.PipeHandle;
  t->buffer = buffer;
  t->length = r.TransferBufferLength;
  t->packets = packets;
  t->slotTicks = high ? kTicksPerFrame / 8 : kTicksPerFrame;
  const LONGLONG slotsPerFrame = high ? 8 : 1;

  std::unique_lock guard(lock_);
  auto it = pipes_.find(r.PipeHandle);
  if (it == pipes_.end()) {
    guard.unlock();
    return Finish(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  }
  Pipe& pipe = it->second;
  if (isoRefusal_ && isoRefusal_->endpoint == pipe.endpoint.bEndpointAddress) {
    const IsoRefusal knob = std::move(*isoRefusal_);
    isoRefusal_.reset();
    guard.unlock();
    urb->UrbHeader.Status = knob.status;
    irp->IoStatus.Status = NtStatusFromUsbd(knob.status);
    irp->IoStatus.Information = 0;
    CompleteNow(irp);
    if (knob.then) knob.then();
    return NtStatusFromUsbd(knob.status);
  }
  USBD_STATUS refusal = USBD_STATUS_SUCCESS;
  if ((pipe.endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
    refusal = USBD_STATUS_INVALID_PARAMETER;
  t->endpoint = pipe.endpoint.bEndpointAddress;
  t->in = USB_ENDPOINT_DIRECTION_IN(t->endpoint);
  t->maxPacket = pipe.maxPacketSize;
  // bInterval is an exponent at both speeds: 2^(bInterval - 1) slots between packets.
  t->period = LONGLONG{1} << (std::clamp<int>(pipe.endpoint.bInterval, 1, 16) - 1);
  // At high speed a URB covers whole frames: as many packets as one frame holds, or a multiple.
  if (high && t->period <= 8 && packets % (8 / t->period) != 0) refusal = USBD_STATUS_INVALID_PARAMETER;
  // The packet table: offsets ascend inside the buffer; an OUT packet's size follows from them and may
  // not exceed what the endpoint carries in one slot.
  for (ULONG i = 0; i < packets && USBD_SUCCESS(refusal); ++i) {
    const ULONG offset = r.IsoPacket[i].Offset;
    const ULONG end = i + 1 < packets ? r.IsoPacket[i + 1].Offset : t->length;
    if (offset > t->length || end > t->length || end < offset ||
        (!t->in && end - offset > t->maxPacket))
      refusal = USBD_STATUS_INVALID_PARAMETER;
  }

  const LONGLONG now = platform::km::clock::Now();
  const LONGLONG currentFrame = now / kTicksPerFrame;
  LONGLONG start = 0;
  if (USBD_SUCCESS(refusal)) {
    if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
      // Right after the pipe's last transfer while its stream runs; a pipe with nothing queued starts
      // again at the next frame.
      start = !pipe.iso.empty() ? pipe.scheduleEnd
                                : std::max(pipe.scheduleEnd, (currentFrame + 1) * slotsPerFrame);
    } else {
      const LONG ahead = static_cast<LONG>(r.StartFrame - static_cast<ULONG>(currentFrame));
      start = (currentFrame + ahead) * slotsPerFrame;
      if (ahead > kStartFrameRange || ahead < -kStartFrameRange ||
          (!pipe.iso.empty() && start < pipe.scheduleEnd))
        refusal = USBD_STATUS_BAD_START_FRAME;
    }
  }
  if (!USBD_SUCCESS(refusal)) {
    guard.unlock();
    return Finish(irp, urb, refusal);
  }
  t->firstSlot = start;
  r.StartFrame = static_cast<ULONG>(start / slotsPerFrame);
  r.ErrorCount = 0;
  // Packets whose slot has begun are past the host controller's reach.
  ULONG late = 0;
  for (ULONG i = 0; i < packets; ++i) {
    if (t->in) r.IsoPacket[i].Length = 0;
    if (t->SlotStart(i) < now) {
      r.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
      ++late;
    } else {
      r.IsoPacket[i].Status = USBD_STATUS_PENDING;
    }
  }
  if (late == packets) {
    r.ErrorCount = packets;
    guard.unlock();
    return Finish(irp, urb, USBD_STATUS_ISOCH_REQUEST_FAILED);
  }
  t->nextPacket = late;
  pipe.scheduleEnd = start + packets * t->period;
  pipe.iso.push_back(t);
  ++transfersOutstanding_;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  IoMarkIrpPending(irp);
  ArmIsoTimerLocked(t->End());
  return STATUS_PENDING;
}

void UsbPort::RefuseNextIso(UCHAR endpoint, USBD_STATUS status, std::function<void()> then) {
  std::lock_guard guard(lock_);
  isoRefusal_ = IsoRefusal{endpoint, status, std::move(then)};
}

void UsbPort::ArmIsoTimerLocked(LONGLONG due) {
  if (gone_ || (isoArmed_ && isoArmedFor_ <= due)) return;
  isoArmed_ = true;
  isoArmedFor_ = due;
  // Absolute, so the due time holds however long setting the timer waits for the clock.
  LARGE_INTEGER at;
  at.QuadPart = due + (platform::km::clock::SystemTime() - platform::km::clock::Now());
  platform::km::timers::SetOwnTimer(&isoTimer_, at, &isoDpc_);
  // Time may have passed the due time meanwhile; a manual clock would not expire the timer before it
  // moves again.
  if (platform::km::clock::Now() >= due) KeInsertQueueDpc(&isoDpc_, nullptr, nullptr);
}

void UsbPort::IsoTimerDpc(KDPC*, PVOID context, PVOID, PVOID) { static_cast<UsbPort*>(context)->ServeIso(); }

void UsbPort::ServeIso() {
  std::lock_guard engine(isoEngineLock_);
  const LONGLONG now = platform::km::clock::Now();
  std::vector<IsoDue>& due = isoDue_;
  due.clear();
  {
    std::lock_guard guard(lock_);
    isoArmed_ = false;
    size_t order = 0;
    for (auto& [handle, pipe] : pipes_) {
      for (const auto& t : pipe.iso)
        for (; t->nextPacket < t->packets && t->SlotEnd(t->nextPacket) <= now; ++t->nextPacket)
          due.push_back({t->SlotStart(t->nextPacket), t->in, order, t, t->nextPacket});
      ++order;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const IsoDue& a, const IsoDue& b) {
    return a.time != b.time ? a.time < b.time : a.in != b.in ? !a.in : a.order < b.order;
  });

  // The model is asked without any lock of the bus; what it answers reaches the URB only while the
  // transfer is still the bus's (an abort may have handed it back meanwhile).
  // The IN answer's room starts zeroed on every pass.
  std::vector<UCHAR>& scratch = isoInScratch_;
  scratch.assign(kInScratch, 0);
  std::vector<UCHAR>& out = isoOutScratch_;
  for (const IsoDue& d : due) {
    IsoInFlight& t = *d.transfer;
    IsoPacket packet;
    packet.endpoint = t.endpoint;
    packet.time = d.time;
    packet.frame = static_cast<ULONG>(d.time / kTicksPerFrame);
    packet.microframe = static_cast<UCHAR>((d.time % kTicksPerFrame) / (kTicksPerFrame / 8));
    packet.interval = t.period * t.slotTicks;
    packet.maxPacketSize = t.maxPacket;
    auto& descriptor = t.urb->UrbIsochronousTransfer.IsoPacket[d.packet];
    if (!t.in) {
      {
        std::lock_guard hold(t.lock);
        if (!t.active) continue;
        const ULONG room = t.PacketRoom(d.packet);
        const UCHAR* from = t.buffer + descriptor.Offset;
        out.assign(from, from + room);
      }
      const USBD_STATUS status = model_->IsoOut(packet, out);
      std::lock_guard hold(t.lock);
      if (t.active) descriptor.Status = status;
    } else {
      const IsoInAnswer answer = model_->IsoIn(packet, scratch);
      std::lock_guard hold(t.lock);
      if (!t.active) continue;
      // The host controller writes no further than the packet's part of the buffer.
      const ULONG room = std::min(t.PacketRoom(d.packet), t.maxPacket);
      const ULONG sent = static_cast<ULONG>(std::min<size_t>(answer.length, scratch.size()));
      const ULONG taken = std::min(sent, room);
      if (taken) std::memcpy(t.buffer + descriptor.Offset, scratch.data(), taken);
      descriptor.Length = USBD_SUCCESS(answer.status) ? taken : 0;
      descriptor.Status = !USBD_SUCCESS(answer.status) ? answer.status
                          : sent > t.maxPacket         ? USBD_STATUS_BABBLE_DETECTED
                          : sent > room                ? USBD_STATUS_BUFFER_OVERRUN
                                                       : USBD_STATUS_SUCCESS;
    }
    if (d.packet + 1 == t.packets) {
      const LONGLONG delay = std::max<LONGLONG>(model_->IsoCompletionDelay(t.endpoint), 0);
      std::lock_guard guard(lock_);
      t.completeAt = t.End() + delay;
    }
  }

  // Each pipe completes its URBs in schedule order.
  std::vector<std::shared_ptr<IsoInFlight>>& finished = isoFinished_;
  finished.clear();
  {
    std::lock_guard guard(lock_);
    LONGLONG next = -1;
    for (auto& [handle, pipe] : pipes_) {
      while (!pipe.iso.empty()) {
        const auto& t = pipe.iso.front();
        if (t->nextPacket < t->packets || t->completeAt < 0 || t->completeAt > now) {
          const LONGLONG when = t->completeAt >= 0 ? t->completeAt : t->End();
          if (next < 0 || when < next) next = when;
          break;
        }
        finished.push_back(t);
        pipe.iso.pop_front();
      }
    }
    if (next >= 0) ArmIsoTimerLocked(next);
  }
  // Completed here, in the bus's own DPC, as a host controller's DPC completes its transfers: a completion
  // routine that queues the next transfer does so before the frame it was served in has passed, and a
  // DPC flush that waited for this one waited for it too (a second DPC would run after such a flush).
  due.clear();
  for (const auto& t : finished) FinishIso(*t, USBD_STATUS_NOT_ACCESSED, CompletionMode::Inline);
  finished.clear();
}

void UsbPort::FinishIso(IsoInFlight& t, USBD_STATUS unservedStatus, CompletionMode mode) {
  USBD_STATUS status;
  {
    std::lock_guard hold(t.lock);
    if (!t.active) return;
    t.active = false;
    auto& r = t.urb->UrbIsochronousTransfer;
    ULONG errors = 0;
    for (ULONG i = 0; i < t.packets; ++i) {
      if (r.IsoPacket[i].Status == USBD_STATUS_PENDING) r.IsoPacket[i].Status = unservedStatus;
      if (!USBD_SUCCESS(r.IsoPacket[i].Status)) ++errors;
    }
    r.ErrorCount = errors;
    // A transfer that was taken back fails as such; a served one fails only when no packet got through.
    status = unservedStatus != USBD_STATUS_NOT_ACCESSED ? unservedStatus
             : errors == t.packets                      ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                        : USBD_STATUS_SUCCESS;
    t.urb->UrbHeader.Status = status;
    t.irp->IoStatus.Status = NtStatusFromUsbd(status);
    t.irp->IoStatus.Information = 0;
  }
  Complete(t.irp, mode);
  std::lock_guard guard(lock_);
  --transfersOutstanding_;
  transfersIdle_.notify_all();
}

}  // namespace platform::usb
