// The kernel's record of one open private-channel handle ("\asio"), kept in the file object's FsContext2.
// The adapter keeps the registered records on its client list: power changes suspend and resume them and
// complete their pending transfer-count request, removal and cancellation empty their queues.
#pragma once

#include "platform/km/wdm.h"

namespace drivers::bulk {

struct IUSBAudioAsio;

// The bytes o, i, s, a in memory.
inline constexpr ULONG AsioContextTag = 0x6173696F;
// A client position not yet placed in its ring.
inline constexpr ULONG kUnplacedPosition = 0xFFFFFFFFu;

struct AsioClientContext {
  PUNKNOWN adapter;     // not referenced
  IUSBAudioAsio* asio;  // one reference, released at close
  ULONG captureReadPosition;
  LIST_ENTRY readQueue;  // READ IRPs, linked through Tail.Overlay.ListEntry
  KSPIN_LOCK readQueueLock;
  ULONG renderWritePosition;
  ULONG reserved;
  LIST_ENTRY writeQueue;  // WRITE IRPs, under the adapter's render-ring lock
  LIST_ENTRY clientLink;  // on the adapter's client list
  LONG volatile queuedFrames;
  // Render stream frame of the client's next frame; read as signed, below 0 while its first frames belong
  // before the render stream's first frame (late, dropped).
  ULONGLONG renderFramePosition;
  ULONG tag;
  BOOLEAN suspended;
  BOOLEAN streaming;
  LONG64 volatile captureFramePosition;
  // Where the client's first completed READ since its start ended (-1 before it): its first WRITE answers
  // that input, whatever later READs were served before the WRITE reached the ring.
  LONG64 volatile firstReadFramePosition;
  // The capture frames delivered when that READ completed (-1 before): the end of the capture transfer
  // that brought its last frame.
  LONG64 volatile firstReadCaptureEnd;
  KSPIN_LOCK counterLock;  // guards pendingWait and counter
  PIRP pendingWait;
  PULONG counter;
  LONG volatile started;
  UCHAR reservation[12];  // the last reservation record accepted
  PFILE_OBJECT file;      // the handle's file object, not referenced: its FsContext2 points here
};

// A queued request of the channel carries its client: its cancel routine reads nothing the removal may
// clear (the file object's FsContext2), and the removal keeps the client until the routine is done.
inline void SetRequestClient(PIRP irp, AsioClientContext* context) { irp->Tail.Overlay.DriverContext[0] = context; }
inline AsioClientContext* RequestClient(PIRP irp) {
  return static_cast<AsioClientContext*>(irp->Tail.Overlay.DriverContext[0]);
}

// Positions unplaced, lists empty, the tag set; everything else zero.
void InitializeAsioClientContext(AsioClientContext* context);

// Completes the pending transfer-count request, if any, with STATUS_SUCCESS and no data, and drops its
// counter mapping.
void CompleteTransferCountIrp(AsioClientContext* context);

// Allocates (non-paged, tag 'USBA') and initialises a context; null when the pool is exhausted.
AsioClientContext* CreateAsioClientContext();
void DestroyAsioClientContext(AsioClientContext* context);
// Stores `context` in the file object's FsContext2 only when that is empty, or clears it (null) only when
// it is set; any other combination changes nothing. True when FsContext2 ends as asked.
bool AttachAsioClientContext(PFILE_OBJECT fileObject, AsioClientContext* context);
// Pends a transfer-count request: its output is mapped and incremented for every capture transfer until
// the request is completed (stop, close, power-down) or cancelled. One per handle: a second one fails with
// STATUS_DEVICE_BUSY, one whose output cannot be mapped with STATUS_INSUFFICIENT_RESOURCES; the caller
// completes a refused request. Returns STATUS_PENDING when pended.
NTSTATUS PendTransferCountIrp(AsioClientContext* context, PIRP irp);

}  // namespace drivers::bulk
