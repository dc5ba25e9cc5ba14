// The ASIO client side of the engine: the capture ring every client's READs are served from, and the
// entry points the engine's DPCs call to deliver capture to READs and to place WRITEs in the render ring a
// margin ahead of the capture frames the client has received. All data moves in 128-byte client frames.
#pragma once

#include "include/bulk_channel.h"
#include "platform/km/wdm.h"

namespace drivers::bulk {

class CUSBAudioAdapter;
class CUSBAudioCL;
struct AsioClientContext;

// 12 MiB: 98,304 client frames.
inline constexpr ULONG kAsioCaptureRingBytes = 0xC00000;
inline constexpr ULONG kClientFrame = kClientFrameBytes;
inline constexpr ULONG kMaxBufferFrames = 32768;
inline constexpr ULONG kMinBufferFrames = 32;
inline constexpr ULONG kMaxAsioMargin = 32768;
// Cancel flags of IUSBAudioAsio::CancelClientIrps.
inline constexpr ULONG kCancelReadsAndWrites = 3;

struct AsioCaptureRing {
  ULONG writePosition;       // bytes: where the next converted frame goes
  ULONGLONG framePosition;   // framePosition + offset / 128 is the capture frame index at `offset`
  PUCHAR data;               // owned; allocated at the first start, freed with the adapter
  ULONG size;                // bytes
};

// Capture DPC: one completed capture transfer (`bytes` of wire data whose first frame is capture frame
// `firstFrame`) into the capture ring, then the clients' READs served.
void DeliverAsioCapture(CUSBAudioAdapter* adapter, const UCHAR* data, ULONG bytes, ULONGLONG firstFrame);
// Capture DPC: every client's queued READs filled from the capture ring as far as it holds data.
void CompleteClientReads(CUSBAudioAdapter* adapter);
// A READ's dispatch: the queued READs served from what the capture ring holds, under the capture delivery
// lock, so that a transfer being delivered is seen whole or not at all.
void ServeClientReads(CUSBAudioAdapter* adapter);
// Render DPC, renderRingLock held: the clients' queued WRITEs into the render ring; `position` is the
// render frame the device reads now. The WRITEs it finishes go on `done`, for CompleteClientRequests once
// the ring lock is released (their completion may bring the next WRITE straight back).
void CopyClientWrites(CUSBAudioAdapter* adapter, LONGLONG position, LIST_ENTRY* done);
// Frames the render stream started later than the start sequence has it (0 while capture has not
// started); every client's first WRITE is placed that much earlier in the render ring.
LONG64 RenderStartLateness(CUSBAudioAdapter* adapter);
void CompleteClientRequests(LIST_ENTRY* done);
// A READ on a client handle: queued while the handle streams and is not suspended, else failed at once.
NTSTATUS QueueClientRead(AsioClientContext* client, PIRP irp);
// The format an ASIO stream uses on a direction at `rate`: the largest channel count (two at most) and
// bit depth the direction offers there.
NTSTATUS AsioFormatAtRate(CUSBAudioCL* device, UCHAR direction, ULONG rate, PULONG channels, PULONG bits);
// Render resubmit DPC: `frames` more frames have gone to the device.
void AccountRenderedFrames(CUSBAudioAdapter* adapter, ULONG frames);
// Frees the capture ring (adapter destruction).
void FreeAsioCaptureRing(CUSBAudioAdapter* adapter);

}  // namespace drivers::bulk
