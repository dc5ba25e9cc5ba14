// The bulk transfer engine: per direction a system thread that keeps a fixed number of bulk transfers in
// flight, completion routines that only hand finished transfers on, and DPCs that do the copying (the
// capture DPC feeds Windows capture; the render resubmit DPC sends the next piece of the render ring; the
// 1 ms render DPC keeps the ring filled ahead of the device and silent behind it).
//
// The engine's state lives inside the adapter (CUSBAudioAdapter::engine), allocated with it, so the
// streaming path never allocates. Where the operations live: engine.cpp (the state, its set-up and
// teardown, shared helpers), engine_start.cpp (start, stop and the start references), engine_capture.cpp
// and engine_render.cpp (the two transfer loops and their DPCs), render_ring.cpp (the ring and the
// Windows-audio buffer exchange).
#pragma once

#include "drivers/bulk/render_ring_layout.h"
#include "drivers/bulk/usb_device.h"
#include "platform/km/kernel.h"

namespace drivers::bulk {

class CUSBAudioAdapter;

inline constexpr ULONG kCaptureBufferCount = 264;
inline constexpr ULONG kCaptureBufferBytes = 16384;
inline constexpr LONG kCaptureSlotLimit = 8;
inline constexpr LONG kRenderSlotLimit = 3;
// WaitClockStable's limit when a direction starts, and its poll step.
inline constexpr LONGLONG kClockStableTimeout = 100 * 10'000;
inline constexpr LONGLONG kClockPollInterval = 10'000;
// The render thread waits this long for its device to take the last data before idling the interface.
inline constexpr LONGLONG kRenderStopSettle = 50 * 10'000;
// A stopping render thread that does not end gets its pipe aborted at this interval.
inline constexpr LONGLONG kRenderThreadStopStep = 5 * 10'000'000LL;
// The render DPC's period.
inline constexpr LONG kRenderTimerPeriodMs = 1;
inline constexpr ULONG kRenderTimerResolution = 10'000;

// One capture transfer's buffer. `length` is what the device actually returned, so a short transfer
// delivers only what it carried.
struct CaptureTransferBuffer {
  LIST_ENTRY link;
  ULONGLONG frameStamp;  // captureFrameCount before this transfer's data
  ULONG length;
  UCHAR data[kCaptureBufferBytes];
};

// One capture or render transfer in flight (from transferContextPool).
struct StreamTransferContext {
  PVOID data;
  PMDL mdl;  // always null: the data is sent straight from adapter memory
  ULONG length;
  CUSBAudioAdapter* adapter;
  LIST_ENTRY link;
};

// A piece of a WaveRT stream's cyclic buffer queued for the engine (render: to send, capture: to fill).
struct WaveRtBufferRecord {
  LIST_ENTRY link;
  PUCHAR start;
  PUCHAR current;   // the next byte to use
  ULONG remaining;  // bytes from current to the record's end
};

// What the engine has done since the adapter was made; read by diagnostics and the machine's report.
struct EngineStatistics {
  LONG64 volatile captureTransfers;  // completed with success
  LONG64 volatile captureBytes;
  LONG64 volatile captureFailures;
  LONG64 volatile captureResets;  // pipe resets after a failed transfer
  // Completed capture frames whose buffer was resubmitted before the capture DPC delivered them (no free
  // buffer was left): lost to every client.
  LONG64 volatile captureOverwrittenFrames;
  LONG64 volatile renderTransfers;
  LONG64 volatile renderBytes;
  LONG64 volatile renderFailures;
  LONG64 volatile renderResets;
  // Windows render data that came too late for its place in the ring (the writer or the render DPC was held
  // up longer than the margin): dropped, and the Windows write position started again one margin ahead.
  LONG64 volatile windowsRenderUnderruns;
};

struct StreamEngine {
  explicit StreamEngine(CUSBAudioAdapter* owner);
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  CUSBAudioAdapter* const adapter;

  // Capture transfer buffers: free, or completed and waiting for the capture DPC (oldest first).
  CaptureTransferBuffer captureBuffers[kCaptureBufferCount];
  LIST_ENTRY captureFreeList;
  LIST_ENTRY captureDoneList;
  KSPIN_LOCK captureListLock;
  ULONGLONG captureFrameCount;  // frames captured since the capture thread started

  NPAGED_LOOKASIDE_LIST transferContextPool;
  // Contexts a direction took from the pool when it started and owns while not in flight.
  LIST_ENTRY captureContextList;
  KSPIN_LOCK captureContextLock;
  LIST_ENTRY renderContextList;
  KSPIN_LOCK renderContextLock;
  ULONG captureContexts;  // owned by the running capture direction
  ULONG renderContexts;
  LIST_ENTRY renderDoneList;
  KSPIN_LOCK renderDoneLock;

  KSEMAPHORE captureSlots;
  KSEMAPHORE renderSlots;
  KEVENT captureStop, renderStop;    // set while the direction is stopped
  KEVENT captureReset, renderReset;  // a transfer failed, or the device may not stream now
  KEVENT captureRun, renderRun;      // the loop may submit
  KEVENT captureIdle, renderIdle;    // nothing of the direction in flight
  LONG captureInFlight;
  LONG renderInFlight;
  KSPIN_LOCK captureInFlightLock;
  KSPIN_LOCK renderInFlightLock;
  UCHAR volatile deviceGone;

  KTIMER renderTimer;
  KDPC renderTimerDpc;
  KDPC renderKickDpc;  // queued by ASIO writes: places their data at once
  LONG volatile renderDpcActive;
  KDPC captureDpc;
  KDPC renderResubmitDpc;
  // Held by the capture DPC from taking a buffer to handing its data on, so two instances of it on two
  // processors never deliver transfers out of order.
  KSPIN_LOCK captureDeliveryLock;

  // Windows audio buffer records.
  LIST_ENTRY renderRecords;
  KSPIN_LOCK renderRecordLock;
  LIST_ENTRY captureRecords;
  KSPIN_LOCK captureRecordLock;
  NPAGED_LOOKASIDE_LIST recordPool;
  // The render stream frame the adapter's windowsWritePosition stands for (under renderRingLock): a write
  // position a whole ring lap or more behind the read position looks like one in place by its offset alone.
  ULONGLONG windowsWriteFrame;

  // Interrupt time of the capture stream's start on the device (its streaming setting selected; the first
  // capture transfers may show it earlier) and of the first render transfer sent after it (0 until then): the
  // render stream plays its first ring frame that long after capture frame 0.
  LONG64 volatile captureStartTime;
  LONG64 volatile renderStartTime;

  EngineStatistics statistics;
};

// The margin in frames the last Windows render start placed its data ahead of the play position; one value
// for the whole driver.
extern ULONG gWdmMarginFrames;
inline constexpr ULONG kInitialWdmMarginFrames = 64;

// Flags one side writes and DPCs or the other direction's thread read without a lock: each a single aligned
// value, read and written whole.
template <typename T>
inline T ReadFlag(const volatile T& flag) {
  return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void WriteFlag(volatile T& flag, T value) {
  __atomic_store_n(&flag, value, __ATOMIC_RELEASE);
}

// STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_NOT_CONNECTED and STATUS_DELETE_PENDING: the device is gone.
bool IsDeviceLossStatus(NTSTATUS status);
// Marks the device gone and stops both directions.
void MarkDeviceGone(StreamEngine& engine);
// The wire framing of a direction: the bus's packet size and the direction's frame size.
RenderRingLayout RenderLayout(CUSBAudioAdapter* adapter);
RenderRingLayout CaptureLayout(CUSBAudioAdapter* adapter);
// One transfer in flight more (the first clears the idle event), or one fewer (the last sets it).
void AddInFlight(StreamEngine& engine, UCHAR direction);
void DropInFlight(StreamEngine& engine, UCHAR direction);
// Gives every context the direction owns back to the pool (its thread ends with nothing in flight).
void ReturnContexts(StreamEngine& engine, UCHAR direction);
// Gives every record of a Windows-audio record queue back to the record pool, under the queue's lock.
void ReturnRecords(StreamEngine& engine, LIST_ENTRY* records, PKSPIN_LOCK lock);
// Whether `list` holds an entry, read under its lock.
bool ListHasEntries(LIST_ENTRY* list, PKSPIN_LOCK lock);
// The bulk pipe of a direction's streaming interface; null when the device or the interface has none.
PUSBD_PIPE_INFORMATION PipeOf(CUSBAudioAdapter* adapter, UCHAR direction);
// Aborts or resets a direction's pipe; a device-loss answer stops both directions.
void PipeRequest(CUSBAudioAdapter* adapter, UCHAR direction, bool reset);
// A power-down is pending or the device is out of D0: nothing may be submitted now.
bool MayNotStream(CUSBAudioAdapter* adapter);
inline void WaitFor(PVOID object) { KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }
inline bool Signalled(PKEVENT event) { return KeReadStateEvent(event) != 0; }
// A direction's slot unit back: one more transfer may be set up.
inline void GiveSlotBack(PKSEMAPHORE slots) { KeReleaseSemaphore(slots, IO_NO_INCREMENT, 1, FALSE); }
// The WaveRT stream of `direction`, when one is bound, signals what the DPC's data moved past.
void CheckWaveRtNotifications(CUSBAudioAdapter* adapter, UCHAR direction);
// A direction thread's running state: while its run event holds, every free slot goes to a new transfer,
// until the stop (STATUS_WAIT_0) or reset (STATUS_WAIT_0 + 1) event ends it with the slot given back.
// A reset raised meanwhile, by a transfer step of its own or by a completion, stays set for the thread.
NTSTATUS KeepTransfersInFlight(CUSBAudioAdapter* adapter, UCHAR direction);

// --- start and stop (engine_start.cpp) ---
NTSTATUS StartStreamEngine(CUSBAudioAdapter* adapter);
NTSTATUS StopStreamEngine(CUSBAudioAdapter* adapter);
NTSTATUS StopDirection(CUSBAudioAdapter* adapter, UCHAR direction);
NTSTATUS CreateStreamThread(CUSBAudioAdapter* adapter, UCHAR direction);
// Drops one start reference when one is held; the last one sets the direction's stop event and stops
// its counter. True when that was the last.
bool ReleaseStartReference(CUSBAudioAdapter* adapter, UCHAR direction);
NTSTATUS StopDeviceStream(CUSBAudioAdapter* adapter, UCHAR direction);
bool WaitClockStable(CUSBAudioAdapter* adapter, LONGLONG timeout);
void StartPeriodicTimer(CUSBAudioAdapter* adapter);
void StopPeriodicTimer(CUSBAudioAdapter* adapter);

// --- capture (engine_capture.cpp) ---
void CaptureThread(PVOID adapter);
void RunCaptureTransfers(CUSBAudioAdapter* adapter, StreamTransferContext* context);
void CaptureCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration);
void CaptureDpc(PKDPC dpc, PVOID adapter, PVOID, PVOID);
// Returns once every completed capture transfer has been handed on (the capture thread has ended, so no
// more come). At PASSIVE_LEVEL.
void FlushCaptureDeliveries(StreamEngine& engine);

// --- render (engine_render.cpp) ---
void RenderThread(PVOID adapter);
void RunRenderTransfers(CUSBAudioAdapter* adapter, StreamTransferContext* context);
void RenderCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration);
void RenderResubmitDpc(PKDPC dpc, PVOID adapter, PVOID, PVOID);
void RenderDpc(PKDPC dpc, PVOID adapter, PVOID, PVOID);

}  // namespace drivers::bulk
