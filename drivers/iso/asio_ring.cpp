// The private channel's byte rings with their debt accounting.
#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/asio_ring.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "platform/km/rtl_memory.h"

namespace drivers::iso {

namespace {

// A read's shortfall never stands for more than one ring of bytes: beyond that the ring's timing is lost
// anyway, and a wider value would wrap the 32-bit field. Bytes a write could not store stand whole (below):
// cutting them would move the data after them ahead of its time.
constexpr ULONG kWidestDebt = 0x7FFFFFFF;

LONG BoundedDebt(LONGLONG value, ULONG size) {
  const LONGLONG limit = size;
  if (value > limit) return static_cast<LONG>(limit);
  if (value < -limit) return static_cast<LONG>(-limit);
  return static_cast<LONG>(value);
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

AsioRingBuffer::~AsioRingBuffer() {
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
}

void AsioRingBuffer::Init(bool captureRing) {
  KeInitializeSpinLock(&lock);
  capture = captureRing ? 1 : 0;
}

NTSTATUS AsioRingBuffer::Allocate(ULONG frameBytesIn, ULONG frames, UCHAR idleByte) {
  const ULONGLONG bytes = static_cast<ULONGLONG>(frameBytesIn) * frames;
  // Rounded up to whole 32-bit words, and still a ring a LONG debt can describe.
  if (bytes == 0 || bytes > 0x7FFFFFF0ULL) return STATUS_INVALID_PARAMETER;
  QueuedLockHold guard(&lock);
  if (buffer != nullptr) return STATUS_UNSUCCESSFUL;
  const ULONG rounded = static_cast<ULONG>((bytes + 3) & ~3ULL);
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, rounded, kPoolTagDriver));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlFillMemory(block, rounded, idleByte);
  buffer = block;
  size = static_cast<ULONG>(bytes);
  frameBytes = frameBytesIn;
  idle = idleByte;
  readPosition = writePosition = available = 0;
  debt = 0;
  owedRead = 0;
  lateRead = 0;
  return STATUS_SUCCESS;
}

void AsioRingBuffer::Free() {
  PUCHAR block;
  {
    QueuedLockHold guard(&lock);
    block = buffer;
    buffer = nullptr;
    readPosition = writePosition = available = 0;
    debt = 0;
    owedRead = 0;
    lateRead = 0;
    size = frameBytes = prefill = 0;
    idle = 0;
    // A freed ring is not ready: the next prepare's client says when its ring may be used again.
    ready = 0;
  }
  if (block != nullptr) ExFreePoolWithTag(block, kPoolTagDriver);
}

void AsioRingBuffer::ResetLocked() {
  available = prefill;
  writePosition = size == 0 ? 0 : prefill % size;
  readPosition = 0;
  debt = 0;
  owedRead = 0;
  lateRead = 0;
  ready = 0;
  if (buffer != nullptr) RtlFillMemory(buffer, size, idle);
}

void AsioRingBuffer::Reset() {
  QueuedLockHold guard(&lock);
  ResetLocked();
}

void AsioRingBuffer::Prefill(ULONG bytes) {
  QueuedLockHold guard(&lock);
  if (bytes > size) {
    DriverTrace(TRACE_LEVEL_WARNING, "ring prefill of %u bytes cut to the ring's %u", bytes, size);
    bytes = size;
  }
  prefill = bytes;
  ResetLocked();
}

void AsioRingBuffer::SetReady() {
  QueuedLockHold guard(&lock);
  ready = 1;
}

bool AsioRingBuffer::IsReady() {
  QueuedLockHold guard(&lock);
  return ready != 0;
}

void AsioRingBuffer::Copy(PUCHAR destination, ULONG from, ULONG length) const {
  const ULONG first = Smaller(length, size - from);
  RtlCopyMemory(destination, buffer + from, first);
  if (length > first) RtlCopyMemory(destination + first, buffer, length - first);
}

ULONG AsioRingBuffer::Read(PUCHAR destination, ULONG length, bool shortAllowed) {
  QueuedLockHold guard(&lock);
  if (size == 0 || buffer == nullptr) return 0;
  if (capture == 0 && ready == 0) return 0;
  // The data first: it was stored in time. What a write could not store followed it, so its idle bytes
  // come once the reader has passed the data (the writes pay them into the ring as it frees room).
  const ULONG n = Smaller(available, length);
  if (destination != nullptr && n != 0) {
    Copy(destination, readPosition, n);
    destination += n;
  }
  readPosition = static_cast<ULONG>((static_cast<ULONGLONG>(readPosition) + n) % size);
  available -= n;
  length -= n;
  ULONG idleBytes = 0;
  if (debt > 0) {
    idleBytes = Smaller(length, static_cast<ULONG>(debt));
    if (destination != nullptr) RtlFillMemory(destination, idleBytes, idle);
    debt -= static_cast<LONG>(idleBytes);
    length -= idleBytes;
  }
  // Each short read owes its own shortfall on top of what earlier ones still owe.
  // A render reader that went on without data, and did not owe it (or owed more than a ring), lost that
  // much time: what is written from now on plays that much late, until a write's owed bytes are cut (below).
  ULONG lost = shortAllowed ? length : 0;
  if (!shortAllowed && length != 0) {
    const LONGLONG owed = static_cast<LONGLONG>(debt) - length;
    debt = BoundedDebt(owed, size);
    lost = static_cast<ULONG>(debt - owed);
  }
  if (capture == 0) lateRead = lost >= kWidestDebt - lateRead ? kWidestDebt : lateRead + lost;
  owedRead = debt > 0 ? owedRead + n + idleBytes : 0;
  return n + idleBytes;
}

void AsioRingBuffer::Store(const UCHAR* source, ULONG length) {
  const ULONG first = Smaller(length, size - writePosition);
  if (source != nullptr) {
    RtlCopyMemory(buffer + writePosition, source, first);
    RtlCopyMemory(buffer, source + first, length - first);
  } else {
    RtlFillMemory(buffer + writePosition, first, idle);
    RtlFillMemory(buffer, length - first, idle);
  }
  writePosition = static_cast<ULONG>((static_cast<ULONGLONG>(writePosition) + length) % size);
  available += length;
}

ULONG AsioRingBuffer::Write(const UCHAR* source, ULONG length, bool shortAllowed) {
  QueuedLockHold guard(&lock);
  if (size == 0 || buffer == nullptr) return 0;
  if (capture != 0 && ready == 0) return 0;
  // The writer is a ring ahead when the data stored and the idle bytes owed before its first byte take
  // the whole ring.
  const bool ringAhead = capture == 0 && debt > 0 &&
                         static_cast<LONGLONG>(available) + debt >= static_cast<LONGLONG>(size);
  // A writer with room for its next byte is in time: the reads before it only caught up with what was
  // owed (a reader that stalled), and nothing stored or owed may be given up for it.
  if (!ringAhead) owedRead = 0;
  if (ringAhead && owedRead >= 2ULL * size) {
    // The writer has stood a ring ahead while the reader went through two rings of data and debt (a
    // reader that ran dry lost its time), each write lost to the room owed for the last. Its lead is
    // given up: the owed bytes and the oldest data beyond the prefill go, and the writer is heard again
    // at the lead the ring was set up with, idle bytes making up what the data kept lacks of it (without
    // them the writer's data would play ahead of its time).
    const ULONG keep = Smaller(available, prefill);
    DriverTrace(TRACE_LEVEL_WARNING, "ring gave up %u bytes of data and %d owed to a writer a ring ahead",
                available - keep, static_cast<int>(debt));
    readPosition = static_cast<ULONG>((static_cast<ULONGLONG>(readPosition) + (available - keep)) % size);
    available = keep;
    debt = static_cast<LONG>(prefill - keep);
    lateRead = 0;
  }
  ULONG dropped = 0;
  if (debt < 0) {
    // The late bytes are the first ones of this write: their time passed with the read that came up
    // short. The ones after them are on time.
    dropped = Smaller(length, static_cast<ULONG>(-static_cast<LONGLONG>(debt)));
    debt += static_cast<LONG>(dropped);
    length -= dropped;
    if (source != nullptr) source += dropped;
  } else if (debt > 0) {
    // Bytes an earlier write could not store stand between the data stored and this write's: their idle
    // bytes take the room first, so that this write's data plays at its own time.
    const ULONG owed = Smaller(size - available, static_cast<ULONG>(debt));
    Store(nullptr, owed);
    debt -= static_cast<LONG>(owed);
  }
  // While idle bytes are still owed the ring is full: nothing of this write fits before them.
  const ULONG n = Smaller(size - available, length);
  if (!shortAllowed && n < length) {
    // Render ring: owed bytes beyond a ring are cut only as far as the reader lost time: those belong to
    // data already late, and the cut brings it back towards its time. Any more would move the writer's
    // later data ahead of its time (a reader that stalled, not one that ran dry, leaves a writer in time
    // with bytes owed). Capture ring: a client that stalled gets silence for every frame it let pass.
    LONGLONG owed = static_cast<LONGLONG>(debt) + (length - n);
    if (capture == 0 && owed > static_cast<LONGLONG>(size)) {
      const LONGLONG beyond = owed - static_cast<LONGLONG>(size);
      const ULONG cut = beyond < static_cast<LONGLONG>(lateRead) ? static_cast<ULONG>(beyond) : lateRead;
      owed -= cut;
      lateRead -= cut;
    }
    debt = BoundedDebt(owed, kWidestDebt);
  }
  Store(source, n);
  if (debt <= 0) owedRead = 0;
  return dropped + n;
}

}  // namespace drivers::iso
