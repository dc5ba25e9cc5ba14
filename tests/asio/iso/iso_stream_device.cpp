/*
 * Simulates the isochronous stream requests of scripted devices, keyed by instance id, in one
 * shared state under one mutex. Controls are answered from the device's script and logged. Reads
 * are always queued; writes are queued, or taken into the ring during the call when the last
 * prepare enabled capture. The test then moves devices with `Tick`, `Abort` and the other
 * completion helpers. Every IRP is completed outside the mutex. Written bytes are kept twice: once
 * for `Written`, and once for a later read to loop back.
 */
#include "tests/asio/iso/iso_stream_device.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/km/dispatcher.h"
#include "platform/km/wdm.h"
#include "tests/asio/common/hang_guard.h"
#include "tests/asio/devinfo/channel_device_driver.h"

namespace testing_iso {

namespace {

// `Formats` offers only these rates.
constexpr std::uint32_t kCandidates[] = {32000,  44100,  48000,  88200,  96000, 176400,
                                         192000, 352800, 384000, 705600, 768000};

struct Device {
  IsoScript script;
  std::vector<std::string> log;
  std::deque<PIRP> reads, writes;
  std::vector<PIRP> held;  // taken off the queues, pending until CompleteHeld
  // Written bytes not yet returned by a read, oldest first.
  std::deque<std::vector<std::uint8_t>> loop;
  std::vector<std::vector<std::uint8_t>> written;
  std::uint32_t aborted = 0;
  // Prepared with capture: writes go into the ring at the call and complete there, as the kernel's do.
  bool duplex = false;
  // Duplex writes taken that no period has played yet.
  std::size_t ringWrites = 0;
};

struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::u16string, Device> devices;
};
State& S() {
  // The state is never destroyed, so late completions still find it valid.
  static auto* s = new State();
  return *s;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  // A failed request reports 0 bytes, whatever length was passed.
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is released first, before `S().lock` is taken. The routine does not know
  // which device owns the IRP, so it erases it from every queue.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    std::lock_guard g(S().lock);
    for (auto& [id, d] : S().devices) {
      std::erase(d.reads, irp);
      std::erase(d.writes, irp);
    }
    S().changed.notify_all();
  }
  Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Queue(std::deque<PIRP>& queue, PIRP irp, std::unique_lock<std::mutex>& guard) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelQueued);
  // If the IRP is already cancelled and clearing the routine succeeds, the IRP is completed here.
  // If the clear fails, `CancelQueued` already owns the IRP: it is still pushed, and
  // `CancelQueued` waits for the held mutex and then erases it. Both paths return pending because
  // the IRP was marked pending.
  if (!irp->Cancel || !IoSetCancelRoutine(irp, nullptr)) {
    queue.push_back(irp);
    S().changed.notify_all();
    return STATUS_PENDING;
  }
  guard.unlock();
  Complete(irp, STATUS_CANCELLED);
  return STATUS_PENDING;
}

// Takes the oldest request of the queue unless its cancel routine already runs.
PIRP Take(std::deque<PIRP>& queue) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    // A null return means the cancel routine has claimed the IRP, so it is left for `CancelQueued`
    // to erase and complete.
    if (!IoSetCancelRoutine(*it, nullptr)) continue;
    PIRP irp = *it;
    queue.erase(it);
    return irp;
  }
  return nullptr;
}

std::uint8_t* Data(PIRP irp) {
  return static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
}

NTSTATUS Answer(PIRP irp, const void* data, ULONG bytes) {
  const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // A short output buffer fails with no bytes copied.
  if (out < bytes) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, data, bytes);
  return Complete(irp, STATUS_SUCCESS, bytes);
}

// Keeps a write's bytes as written and for the reads to loop back.
void Record(Device& d, PIRP irp) {
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  std::vector<std::uint8_t> bytes(Data(irp), Data(irp) + length);
  d.written.push_back(bytes);
  d.loop.push_back(std::move(bytes));
}

// A duplex write is copied into the ring during the call: the driver may refill its buffer once the call
// returned, whatever the device's pace.
NTSTATUS WriteNow(Device& d, PIRP irp, std::unique_lock<std::mutex>& guard) {
  const bool fail = d.script.failWrites;
  if (!fail) {
    Record(d, irp);
    ++d.ringWrites;
    // `QueuedWrites` and `WaitQueues` count this write until a `Tick` plays it.
    S().changed.notify_all();
  }
  guard.unlock();
  // On failure `Complete` drops the length to 0.
  return Complete(irp, fail ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS,
                  IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
}

NTSTATUS Dispatch(const std::u16string& id, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  std::unique_lock guard(S().lock);
  // `operator[]` creates a fresh device for an unknown id.
  Device& d = S().devices[id];
  if (s->MajorFunction == IRP_MJ_READ) return Queue(d.reads, irp, guard);
  if (s->MajorFunction == IRP_MJ_WRITE)
    return d.duplex ? WriteNow(d, irp, guard) : Queue(d.writes, irp, guard);
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  std::uint32_t input = 0;
  // Controls with under 4 input bytes see `input` as 0, for example in "align 0".
  if (in >= 4) std::memcpy(&input, irp->AssociatedIrp.SystemBuffer, 4);
  // Refusals apply to every control code but never to reads or writes, which returned above.
  if (d.script.failing.count(code) != 0) {
    d.log.push_back("refused " + std::to_string(code));
    guard.unlock();
    return Complete(irp, STATUS_UNSUCCESSFUL);
  }
  switch (code) {
    case IOCTL_ISO_GET_RATE_FORMAT: {
      RateFormatRecord r{};
      // A shorter input leaves `sampleRate` at 0, which is looked up like any other rate.
      if (in >= sizeof r) std::memcpy(&r, irp->AssociatedIrp.SystemBuffer, sizeof r);
      auto it = d.script.formats.find(r.sampleRate);
      if (it == d.script.formats.end()) {
        guard.unlock();
        return Complete(irp, STATUS_INVALID_PARAMETER);
      }
      r = it->second;
      guard.unlock();
      return Answer(irp, &r, sizeof r);
    }
    case IOCTL_ISO_GET_LATENCY_MS: {
      const std::uint32_t ms = d.script.latencyMs;
      guard.unlock();
      return Answer(irp, &ms, 4);
    }
    case IOCTL_ISO_GET_ABORTED: {
      const std::uint32_t aborted = d.aborted;
      guard.unlock();
      return Answer(irp, &aborted, 4);
    }
    case IOCTL_ISO_GET_POSITION: {
      const std::uint32_t position = d.script.position;
      d.log.push_back("position");
      guard.unlock();
      return Answer(irp, &position, 4);
    }
    case IOCTL_ISO_ALIGN_POSITION:
      d.log.push_back("align " + std::to_string(input));
      break;
    case IOCTL_ISO_ACQUIRE:
      d.log.push_back("acquire");
      break;
    case IOCTL_ISO_RELEASE:
      d.log.push_back("release");
      break;
    case IOCTL_ISO_NOOP:
      d.log.push_back("ping");
      break;
    case IOCTL_ISO_START:
      // A start clears the flag that `Abort` and `AbortHoldingTheRest` set.
      d.aborted = 0;
      d.log.push_back("start");
      break;
    case IOCTL_ISO_STOP:
      d.log.push_back("stop");
      break;
    case IOCTL_ISO_UNPREPARE:
      d.log.push_back("unprepare");
      // After an unprepare, writes are queued again.
      d.duplex = false;
      break;
    case IOCTL_ISO_SET_RING_READY:
      d.log.push_back("ring");
      break;
    case IOCTL_ISO_PREPARE: {
      PrepareRecord p{};
      // The record must match in size exactly; a larger or smaller input fails.
      if (in != sizeof p) {
        guard.unlock();
        return Complete(irp, STATUS_INVALID_PARAMETER);
      }
      std::memcpy(&p, irp->AssociatedIrp.SystemBuffer, sizeof p);
      d.log.push_back("prepare " + std::to_string(p.bufferFrames) + " " + std::to_string(p.captureEnabled) +
                      " " + std::to_string(p.playbackEnabled) + " " + std::to_string(p.percent) + " " +
                      std::to_string(p.sampleFormat));
      // A prepare drops leftover loopback bytes and ring counts, so earlier writes never reach
      // reads of the new stream.
      d.loop.clear();
      d.duplex = p.captureEnabled != 0;
      d.ringWrites = 0;
      break;
    }
    default:
      guard.unlock();
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  S().changed.notify_all();
  guard.unlock();
  return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

RateFormatRecord Format(std::uint32_t rate, std::uint32_t in, std::uint32_t out, std::uint32_t bits) {
  // The record lists playback before capture, both at the same width.
  return RateFormatRecord{rate, out, bits, in, bits};
}

std::map<std::uint32_t, RateFormatRecord> Formats(std::uint32_t lowest, std::uint32_t highest,
                                                  std::uint32_t in, std::uint32_t out, std::uint32_t bits) {
  std::map<std::uint32_t, RateFormatRecord> formats;
  for (std::uint32_t r : kCandidates)
    if (r >= lowest && r <= highest) formats[r] = Format(r, in, out, bits);
  return formats;
}

void Install() { testing_devinfo::SetExtraDispatch(&Dispatch); }

void Reset() {
  // Requests are unhooked before the devices are forgotten.
  testing_devinfo::SetExtraDispatch(nullptr);
  std::lock_guard g(S().lock);
  S().devices.clear();
}

void SetScript(const std::u16string& instanceId, IsoScript script) {
  std::lock_guard g(S().lock);
  // Scripts may be set before the device is plugged, since the entry is created here.
  S().devices[instanceId].script = std::move(script);
}

void SetFailing(const std::u16string& instanceId, std::uint32_t code, bool fail) {
  std::lock_guard g(S().lock);
  auto& failing = S().devices[instanceId].script.failing;
  if (fail)
    failing.insert(code);
  else
    failing.erase(code);
}

void SetFailWrites(const std::u16string& instanceId, bool fail) {
  std::lock_guard g(S().lock);
  S().devices[instanceId].script.failWrites = fail;
}

std::vector<std::string> Log(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  return S().devices[instanceId].log;
}

std::size_t Count(const std::u16string& instanceId, const std::string& entry) {
  const auto log = Log(instanceId);
  // Entries must match the whole string, for example "stop".
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

std::vector<std::vector<std::uint8_t>> Written(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  return S().devices[instanceId].written;
}

std::size_t QueuedReads(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  return S().devices[instanceId].reads.size();
}

std::size_t QueuedWrites(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  const Device& d = S().devices[instanceId];
  // Duplex writes the ring took count as queued until a tick plays them.
  return d.writes.size() + d.ringWrites;
}

void WaitQueues(const std::u16string& instanceId, std::size_t reads, std::size_t writes) {
  std::unique_lock g(S().lock);
  asio_test::WaitOrReportHang(
      S().changed, g,
      [&] {
        Device& d = S().devices[instanceId];
        // The queues must reach at least the given sizes, not exactly them.
        return d.reads.size() >= reads && d.writes.size() + d.ringWrites >= writes;
      },
      "the driver's next requests");
}

int Tick(const std::u16string& instanceId) {
  PIRP read = nullptr, write = nullptr;
  bool failWrite = false;
  std::vector<std::uint8_t> loopback;
  {
    std::lock_guard g(S().lock);
    Device& d = S().devices[instanceId];
    write = Take(d.writes);
    failWrite = d.script.failWrites;
    // The write is recorded before the read picks up loopback bytes, so with an empty `loop` this
    // tick's read returns this tick's write. A failing write is completed but never recorded.
    if (write != nullptr && !failWrite) Record(d, write);
    // With no queued write, one duplex ring write is played instead.
    if (write == nullptr && d.ringWrites > 0) --d.ringWrites;
    read = Take(d.reads);
    if (read != nullptr && !d.loop.empty()) {
      loopback = std::move(d.loop.front());
      d.loop.pop_front();
    }
  }
  int completed = 0;
  if (write != nullptr) {
    const ULONG length = IoGetCurrentIrpStackLocation(write)->Parameters.Write.Length;
    Complete(write, failWrite ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS, length);
    ++completed;
  }
  if (read != nullptr) {
    const ULONG length = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
    std::uint8_t* data = Data(read);
    std::memset(data, 0, length);
    // The read is zero-filled first: a 2048-byte read with 1024 loopback bytes gets them followed
    // by 1024 zero bytes.
    if (!loopback.empty()) std::memcpy(data, loopback.data(), std::min<std::size_t>(length, loopback.size()));
    Complete(read, STATUS_SUCCESS, length);
    ++completed;
  }
  return completed;
}

namespace {

// Every queued request taken, reads first, each queue oldest first.
std::vector<PIRP> TakeAll(Device& d) {
  std::vector<PIRP> taken;
  for (auto* queue : {&d.reads, &d.writes})
    while (PIRP irp = Take(*queue)) taken.push_back(irp);
  return taken;
}

void CompleteAll(const std::u16string& instanceId, NTSTATUS status, bool abort) {
  std::vector<PIRP> taken;
  {
    std::lock_guard g(S().lock);
    Device& d = S().devices[instanceId];
    if (abort) d.aborted = 1;
    // Ring writes are dropped along with the queues.
    d.ringWrites = 0;
    taken = TakeAll(d);
  }
  for (PIRP irp : taken) Complete(irp, status);
}

}  // namespace

void Abort(const std::u16string& instanceId) { CompleteAll(instanceId, STATUS_CANCELLED, true); }

void AbortHoldingTheRest(const std::u16string& instanceId) {
  std::vector<PIRP> taken;
  {
    std::lock_guard g(S().lock);
    Device& d = S().devices[instanceId];
    d.aborted = 1;
    d.ringWrites = 0;
    taken = TakeAll(d);
    // Take clears each cancel routine, so held IRPs stay pending even if their issuer cancels
    // them; only `CompleteHeld` completes them. The first IRP in `TakeAll`'s order, reads first,
    // completes now.
    if (!taken.empty()) d.held.assign(taken.begin() + 1, taken.end());
  }
  if (!taken.empty()) Complete(taken.front(), STATUS_CANCELLED);
}

bool HeldCancelled(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  const auto& held = S().devices[instanceId].held;
  return std::all_of(held.begin(), held.end(),
                     [](PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != 0; });
}

bool HeldIssuerWaits(const std::u16string& instanceId) {
  std::lock_guard g(S().lock);
  const auto& held = S().devices[instanceId].held;
  // Only the first held IRP's thread is checked; with nothing held the answer is false.
  return !held.empty() && platform::km::ThreadWaiting(held.front()->Tail.Overlay.Thread);
}

void CompleteHeld(const std::u16string& instanceId) {
  std::vector<PIRP> held;
  {
    std::lock_guard g(S().lock);
    // The list is swapped out under the lock so that completion runs without it, and a second call
    // finds nothing.
    held.swap(S().devices[instanceId].held);
  }
  for (PIRP irp : held) Complete(irp, STATUS_CANCELLED);
}

// Unlike `Abort`, this leaves the aborted flag as it was.
void CancelQueued(const std::u16string& instanceId) { CompleteAll(instanceId, STATUS_CANCELLED, false); }
void FailQueued(const std::u16string& instanceId) {
  CompleteAll(instanceId, STATUS_DEVICE_NOT_CONNECTED, false);
}

}  // namespace testing_iso
