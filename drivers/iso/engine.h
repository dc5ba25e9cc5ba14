// The isochronous streaming engine: per started direction a system thread keeps a fixed number of
// transfers in flight; completions hand finished transfers to a DPC per direction, which consumes or
// produces the data and submits the next transfer at once. The render side is timed by the capture stream
// (capture-clocked), by an explicit feedback endpoint, or open loop from the nominal rate pattern. Errors
// and timing gaps reset a direction: its pipes are reset and it restarts (render after 25 ms).
//
// The adapter holds one IsoStreamEngine and implements IsoEngineHost for what stays the adapter's: the
// removal event and removed flag, the requested formats and opened flags, the rate to select, and the
// Windows stream's calls. The engine owns its threads, events, semaphores, DPCs, the transfer-record
// pool, the Windows buffer-record lists, the private channel's rings and both render sources.
//
// Where the operations live: engine.cpp (state, set-up, teardown, buffer records), engine_start.cpp
// (start, stop, threads, format selection), engine_capture.cpp, engine_render.cpp and engine_feedback.cpp
// (the transfer loops and their completions).
#pragma once

#include "drivers/iso/asio_buffers.h"
#include "drivers/iso/device_frame_clock.h"
#include "drivers/iso/render_endpoint.h"
#include "drivers/iso/stream_record.h"
#include "drivers/iso/usb_audio_device.h"
#include "platform/km/kernel.h"

namespace drivers::iso {

// Direction bytes: nonzero capture ('i'), zero render ('o').
inline constexpr UCHAR kIsoCapture = 'i';
inline constexpr UCHAR kIsoRender = 0;

// "param1" .. "param4", copied per adapter.
struct IsoTuning {
  ULONG renderMs = 8;          // frames (ms) per render transfer; render start-frame step
  ULONG renderTransfers = 8;   // render transfers in flight
  ULONG captureMs = 1;         // frames per capture transfer; capture start-frame step
  ULONG captureTransfers = 8;  // capture transfers in flight
};

inline constexpr ULONG kCaptureStartLead = 7;
inline constexpr ULONG kRenderStartLead = 1;
inline constexpr LONG kFeedbackInFlight = 8;

struct IsoFormat {
  USHORT formatTag;  // 1 PCM, 0 when none
  ULONG channels;
  ULONG bits;
  ULONG rate;
  ULONG bytesPerFrame;  // channels x bits / 8
};

// What the device streams in a direction, with what its selection returned.
struct IsoActiveFormat : IsoFormat {
  ULONG largestTransferBytes;
  ULONG nominalTransferBytes;  // capture-clocked selections
  LONG extraFramesLow;         // 0 or negative
  LONG extraFramesHigh;
};

// The adapter's side of the engine.
class IsoEngineHost {
 public:
  virtual ~IsoEngineHost() = default;
  // The removal event is set: starts answer STATUS_DELETE_PENDING.
  virtual bool RemovalPending() = 0;
  // A completion saw the device gone: the device extension's removed flag.
  virtual void MarkRemoved() = 0;
  // Between OpenStream and CloseStream of `direction`.
  virtual bool IsOpened(UCHAR direction) = 0;
  virtual IsoFormat RequestedFormat(UCHAR direction) = 0;
  // The pending rate, else the current rate (what a clock-following direction selects).
  virtual ULONG SelectionRate() = 0;
  // The Windows stream of `direction` (through the WaveRT miniport, when one is bound). AcquireRunning
  // false: not running, and none of the other calls follow.
  virtual bool AcquireRunning(UCHAR direction) = 0;
  virtual void ReleaseRunning(UCHAR direction) = 0;
  virtual void QueueBytes(UCHAR direction, ULONG bytes) = 0;
  virtual void SyncRunning(UCHAR direction) = 0;
  virtual void AdvancePosition(UCHAR direction, ULONG bytes) = 0;
  virtual void FillSilence(UCHAR direction, PVOID address, ULONG bytes) = 0;
};

// Counters for tests, the machine's report and diagnostics.
struct IsoEngineCounters {
  LONG64 volatile captureTransfers;
  LONG64 volatile captureBytes;
  LONG64 volatile captureFailures;
  LONG64 volatile captureResets;
  LONG64 volatile captureGapResets;
  LONG64 volatile renderTransfers;
  LONG64 volatile renderBytes;
  LONG64 volatile renderFailures;
  LONG64 volatile renderResets;
  LONG64 volatile feedbackTransfers;
  LONG64 volatile feedbackReplaced;  // 0 or outside nominal +- 1 sample: nominal used
  LONG64 volatile renderOverlong;    // a computed length past the largest transfer
  LONG64 volatile recordAllocations; // records or buffers taken from pool while streaming
};

class IsoStreamEngine {
 public:
  explicit IsoStreamEngine(IsoEngineHost& host);
  ~IsoStreamEngine();
  IsoStreamEngine(const IsoStreamEngine&) = delete;
  IsoStreamEngine& operator=(const IsoStreamEngine&) = delete;

  // The constructor makes the synchronisation objects, lists, DPCs and pools (the adapter's Init step 3).
  // Init, after the device is configured: the device, the functional device object (work items, request
  // buffers) and the tuning the adapter settled on (render-only 4 ms applied). Derives duplex, and whether
  // render is capture-clocked; the other two timing modes come with each render selection, from the
  // selected setting. The destructor stops both directions and frees what the engine holds.
  void Init(CUSBAudioCL* device, PDEVICE_OBJECT functionalDevice, const IsoTuning& tuning);

  // The adapter's slots 12 and 13, under the stream mutex.
  NTSTATUS StartStream(UCHAR direction);
  NTSTATUS StopStream(UCHAR direction);
  NTSTATUS SelectStreamingFormat(UCHAR direction);
  void SelectZeroBandwidth(UCHAR direction);

  // Windows stream buffer records (the adapter's slots 14 to 17).
  void QueueBuffer(UCHAR direction, PVOID address, ULONG bytes);
  void FreeBuffers(UCHAR direction);
  IsoBufferRecordList& BufferRecords(UCHAR direction) { return direction ? captureRecords : renderRecords; }
  void ReturnBufferRecord(IsoBufferRecord* record);

  // The stream mutex the adapter's OpenStream, CloseStream, rate and DSD changes also take.
  PKMUTEX StreamMutex() { return &streamMutex; }
  ULONG StartCount(UCHAR direction) const { return direction ? capture.starts : render.starts; }
  const IsoActiveFormat& ActiveFormat(UCHAR direction) const { return direction ? captureActive : renderActive; }
  const IsoTuning& Tuning() const { return tuning; }
  // The render timing of the last render selection (CUSBAudioCL::GetRenderTiming); capture-clocked from
  // Init on for a device whose render follows capture.
  RenderTiming Timing() const { return timing; }
  bool Duplex() const { return duplex; }
  bool HasCapture() const { return hasCapture; }
  bool HasRender() const { return hasRender; }
  CUSBAudioCL* Device() const { return device; }
  IsoEngineHost& Host() { return host; }
  const IsoEngineCounters& Counters() const { return counters; }

  CAsioBuffers asioBuffers;
  CAsioRenderEndpoint asioSource;
  CWaveRTRenderEndpoint waveSource;

  // --- below: the engine's own parts, public for its completion routines and white-box tests ---

  // The feedback value a completion reported, checked against nominal (0 or out of window: nominal).
  ULONG CheckedFeedback(ULONG value);
  // The render interface's nominal feedback, 16.16 samples per microframe step at high speed.
  ULONG NominalRenderFeedback() const;

  // The loops, submissions and completions (engine_capture.cpp, engine_render.cpp, engine_feedback.cpp).
  void CaptureLoop();
  void SubmitNextCapture(PUCHAR buffer, StreamTransferRecord* record);
  void ProcessCaptureTransfer(StreamTransferRecord* record);
  void RenderThreadBody();
  void RenderLoop();
  void SubmitNextRender(StreamTransferRecord* returned);
  void ProcessRenderTransfer(StreamTransferRecord* record);
  void ProcessFeedback(NTSTATUS status, ULONG value, StreamTransferRecord* record);
  ULONG CurrentFrame();
  StreamTransferRecord* NewRecord(PUCHAR buffer, ULONG length);
  void FreeRecord(StreamTransferRecord* record);

  struct Direction {
    ULONG starts;
    PKTHREAD thread;
    KEVENT stop, reset, go, firstData, drained;
    KSEMAPHORE units;  // capture transfers, or render data transfers
    LONG volatile inFlight;
    KSPIN_LOCK inFlightLock;
    // `restart` and `nextStartFrame`: the thread and the DPC both submit, and a start frame is held from
    // its choice until its transfer is on the bus, so the bus sees the frames in the order they were taken.
    KSPIN_LOCK scheduleLock;
    UCHAR restart;
    ULONG nextStartFrame;
    ULONG lastCompletionFrame;
    LIST_ENTRY completed;
    KSPIN_LOCK completedLock;
    // A DPC instance is taking records off `completed` (under completedLock). A DPC queued again from another
    // processor while one runs would otherwise process the direction's transfers beside it, out of order.
    bool draining;
    // The bus frame the last transfer completed in, whether or not the DPC has taken it yet (completedLock).
    ULONG lastArrivalFrame;
    KDPC dpc;
  };
  Direction capture{};
  Direction render{};
  // Feedback transfers of an explicit-feedback render side.
  KSEMAPHORE feedbackUnits{};
  KEVENT feedbackRunning{};
  KEVENT feedbackDrained{};
  // Work items queued and not yet done, plus one the engine holds until its teardown. A routine may still
  // be letting go of the engine's locks after it signalled a drain, and no flush of DPCs waits for it: the
  // teardown waits for workItemsDone, which the last of them sets as its last act.
  LONG volatile workReferences = 1;
  KEVENT workItemsDone{};
  LONG volatile feedbackInFlight = 0;
  KSPIN_LOCK feedbackInFlightLock = 0;
  ULONG volatile renderDataFlowing = 0;
  // Render transfers on the bus (interlocked).
  LONG volatile renderTransfersInFlight = 0;
  LIST_ENTRY freeRenderRecords{};
  KSPIN_LOCK freeRenderLock = 0;
  ULONG renderRecordsMade = 0;
  // Capture-clocked: frames the capture stream delivered beyond nominal, not yet sent; and the bus frame up
  // to which the device's clock stood in for capture data that was overdue (both under extraLock).
  LONG extraFrames = 0;
  ULONG extraCreditEnd = 0;
  KSPIN_LOCK extraLock = 0;
  struct Measurement {
    ULONG armed;
    ULONG index;
    ULONG counted;
    KEVENT done;
  } measurement{};
  KSPIN_LOCK measurementLock = 0;

  // A transfer's completion: its outcome into the record, the record onto the direction's completed list,
  // the direction's DPC queued when the list was empty and no DPC is draining it.
  void Completed(Direction& d, StreamTransferRecord* record, NTSTATUS status, ULONG bytes, ULONG startFrame);
  // The direction's DPC: processes the completed records one at a time, in completion order, unless another
  // instance already drains them.
  void DrainCompleted(Direction& d, void (IsoStreamEngine::*process)(StreamTransferRecord*));
  // Runs `routine` for `record` from a work item of the record's own; false when none can be had. The
  // routine ends with WorkDone.
  bool QueueWork(StreamTransferRecord* record, PIO_WORKITEM_ROUTINE routine);
  // A work item routine's last touch of the engine, which may be gone once it has returned.
  void WorkDone();

 private:
  NTSTATUS StartBothDirections();
  void InitRenderUnits();
  bool WaitClockStable(UCHAR direction);
  NTSTATUS CreateStreamThread(UCHAR direction);
  NTSTATUS FirstDataWait(UCHAR direction);
  void StopDirectionThread(UCHAR direction);
  // The completion's status after the gap check against the previous completion: a gap as long as the
  // `inFlight` transfers of `step` frames turns success into STATUS_UNEXPECTED_IO_ERROR.
  NTSTATUS GapChecked(Direction& d, const StreamTransferRecord* record, ULONG step, ULONG inFlight);
  // Both directions of a duplex device: threads ended, zero-bandwidth settings selected.
  void StopBoth();
  void Go(UCHAR direction);
  void DeliverWindowsCapture(const UCHAR* data, ULONG bytes);
  // The Windows stream of `direction` skips `frames` frames a reset lost, silenced, so that its position
  // keeps the device's time: capture records silence for them, render drops what was to play then.
  void SkipWindowsFrames(UCHAR direction, ULONGLONG frames);
  // Frames `direction` makes over the bus frames [from, to): by the capture stream's clock for capture and
  // for a render side that follows it, else by what render's own transfers showed.
  ULONGLONG DeviceFrames(UCHAR direction, ULONG from, ULONG to);
  // With the free render list's lock: the first Windows data after a render reset, in the transfer about
  // to go out, is the data for that transfer's time.
  void CatchUpWindowsRender();
  // Capture-clocked, at a render run's start: frames to wait from bus frame `first` for the device's clock
  // to stand in the phase it stood in at the first run's start (0 when no such frame comes).
  ULONG RunPhaseDelay(ULONG first);
  // Capture DPC, duplex: while render sends no Windows data after a reset, the Windows render position
  // moves on with the device's time up to the capture data's end `captureEnd` plus the lead render keeps.
  void KeepWindowsRenderInTime(ULONG captureEnd);
  // Render DPC: capture data overdue for as long as the capture transfers in flight cover can only end in a
  // capture reset; the Windows capture position records the device's time meanwhile as silence, so that it
  // never stands still for long and then leaps.
  void KeepWindowsCaptureInTime();
  // Capture DPC: the Windows capture stream gets this transfer's data at its time.
  void DeliverWindowsCaptureAt(const StreamTransferRecord* record, bool resumed);
  // Capture-clocked: the device's frames up to the start of bus frame `frame` (near where capture stands),
  // as the capture side counted them: the frames it delivered and the frames it lost.
  LONGLONG CaptureCount(ULONG frame);
  // Capture-clocked: frames the render run sent short of the device's time from its first transfer's
  // start to bus frame `frame` (under freeRenderLock).
  LONGLONG RunShortfall(ULONG frame);
  void BeginRenderRun();
  void DrainRender();
  void ResetRender();
  void MeasureRenderLengths();
  // Capture-clocked: capture data overdue for as long as the transfers in flight cover can only end in a
  // capture reset; the device's clock runs on meanwhile, so the frames it made beyond nominal over that time
  // go to the extra frames as capture would have delivered them, and render keeps the device's rate.
  void CreditOverdueCapture();
  ULONG RenderLength(StreamTransferRecord* record);

  IsoEngineHost& host;
  CUSBAudioCL* device = nullptr;
  PDEVICE_OBJECT functionalDevice = nullptr;
  IsoTuning tuning{};
  RenderTiming timing = RenderTiming::OpenLoop;
  bool duplex = false;
  bool hasCapture = false;
  bool hasRender = false;
  IsoActiveFormat captureActive{};
  // The bus frame after the last capture data delivered (written by the capture DPC under deviceClockLock),
  // and whether a reset came since (the loop sets the flag only once every transfer has drained).
  ULONG captureDataEnd = 0;
  LONG volatile captureResumed = 0;
  IsoActiveFormat renderActive{};
  // The bus frame after the last render transfer that carried Windows data, whether one went out since the
  // start, and whether a reset came since (under freeRenderLock).
  ULONG renderDataEnd = 0;
  bool renderDataSent = false;
  bool renderResumed = false;
  // The bus frame the Windows render position stands for: renderDataEnd, moved on while render is down so
  // that the position never stands still for long and then leaps (under freeRenderLock).
  ULONG renderPositionFrame = 0;
  // The first render run's start since the render start, when its clock phase is to be kept by later runs
  // (under freeRenderLock).
  ULONG runPhaseFrame = 0;
  bool runPhaseKnown = false;
  // The render run since the last start or reset: the device's count at its first transfer's start, the
  // frames it has sent; and the shortfall the run before the reset ended with (under freeRenderLock).
  LONGLONG runStartCount = 0;
  ULONGLONG runSent = 0;
  LONGLONG shortfallBeforeReset = 0;
  // Each direction's frames against the bus frame numbers, as its transfers showed them (deviceClockLock).
  DeviceFrameClock captureClock{};
  DeviceFrameClock renderClock{};
  ULONGLONG captureCount = 0;  // the device's frames up to captureDataEnd since the capture start
  // The bus frame up to which the Windows capture stream holds the device's time, as data or as silence,
  // and the lock both DPCs hold around what they hand that stream.
  ULONG captureWindowsEnd = 0;
  KSPIN_LOCK captureWindowsLock = 0;
  KSPIN_LOCK deviceClockLock = 0;
  KMUTEX streamMutex{};
  NPAGED_LOOKASIDE_LIST recordPool{};        // StreamTransferRecord
  NPAGED_LOOKASIDE_LIST bufferRecordPool{};  // IsoBufferRecord
  IsoBufferRecordList renderRecords{};
  IsoBufferRecordList captureRecords{};
  IsoEngineCounters counters{};
};

}  // namespace drivers::iso
