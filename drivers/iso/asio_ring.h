// A byte ring between the private channel's requests and the isochronous engine, with debt accounting
// that keeps the ring's timing when one side comes up short. A positive debt is the bytes a write could not
// store: they followed the data stored, so idle bytes take their place there (the next writes put them into
// the ring before their own data as room frees; a reader that reaches them first delivers them itself).
// A render writer that stays a ring ahead (no room left for its next byte behind the data and the owed
// bytes) while the reader goes through two rings has its lead given up: the ring goes back to its prefill
// and the writer is heard again. A writer with room is never given up: it plays at its time.
// A negative debt is bytes the next writes drop (a read that came up short). Every operation takes the
// ring's lock.
#pragma once

#include "platform/km/kernel.h"

namespace drivers::iso {

class AsioRingBuffer {
 public:
  AsioRingBuffer() = default;
  AsioRingBuffer(const AsioRingBuffer&) = delete;
  AsioRingBuffer& operator=(const AsioRingBuffer&) = delete;
  ~AsioRingBuffer();

  void Init(bool capture);
  // frames x frameBytes bytes filled with `idle`; STATUS_INVALID_PARAMETER for 0 (or a size past 32
  // bits), STATUS_UNSUCCESSFUL when a buffer is present, STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS Allocate(ULONG frameBytes, ULONG frames, UCHAR idle);
  // Frees the buffer, clears positions, debt and the ready flag.
  void Free();
  // Holds `prefill` idle bytes, nothing else; not ready.
  void Reset();
  void Prefill(ULONG bytes);
  void SetReady();
  bool IsReady();
  // `destination` or `source` null: idle bytes / nothing stored. Both return the bytes the call used.
  ULONG Read(PUCHAR destination, ULONG length, bool shortAllowed);
  ULONG Write(const UCHAR* source, ULONG length, bool shortAllowed);

  // Unlocked reads for the owner, which holds the lock or knows the ring is quiet.
  ULONG Size() const { return size; }
  ULONG Available() const { return available; }
  ULONG FrameBytes() const { return frameBytes; }
  LONG Debt() const { return debt; }
  UCHAR IdleByte() const { return idle; }
  bool HasBuffer() const { return buffer != nullptr; }
  KSPIN_LOCK* Lock() { return &lock; }
  // Debt moved by Reconcile, which holds both rings' locks.
  void SetDebtLocked(LONG value) { debt = value; }

 private:
  // Caller holds the lock.
  void ResetLocked();
  void Copy(PUCHAR destination, ULONG from, ULONG length) const;
  // `length` bytes of `source` (idle bytes for null) at the write position; the room is there.
  void Store(const UCHAR* source, ULONG length);

  KSPIN_LOCK lock = 0;
  ULONG size = 0;
  ULONG available = 0;
  ULONG frameBytes = 0;
  LONG debt = 0;
  // Render ring: bytes read since a positive debt last stood at 0 or a write last found room (how long a
  // writer has stood a ring ahead).
  ULONGLONG owedRead = 0;
  // Render ring: bytes a reader went without (read short), not yet made up by owed bytes cut.
  ULONG lateRead = 0;
  ULONG writePosition = 0;
  ULONG readPosition = 0;
  PUCHAR buffer = nullptr;
  ULONG prefill = 0;
  ULONG ready = 0;
  UCHAR idle = 0;
  ULONG capture = 0;
};

}  // namespace drivers::iso
