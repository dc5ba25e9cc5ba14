// The private channel's two rings with their request queue, position clock and, for render-only
// clients, the worker thread that moves queued WRITE data into the render ring.
#pragma once

#include "drivers/iso/asio_ring.h"
#include "platform/km/io.h"
#include "platform/km/kernel.h"

namespace drivers::iso {

class CAsioBuffers {
 public:
  CAsioBuffers() = default;
  CAsioBuffers(const CAsioBuffers&) = delete;
  CAsioBuffers& operator=(const CAsioBuffers&) = delete;
  ~CAsioBuffers();

  void Init(PDEVICE_OBJECT functionalDevice);
  // format: 1 native DSD (idle byte 0x96), 0 PCM.
  NTSTATUS CreateRings(ULONG captureFrameBytes, ULONG captureFrames, ULONG renderFrameBytes,
                       ULONG renderFrames, ULONG rate, USHORT format);
  NTSTATUS Start();
  void Stop();
  void Free();
  void Abort();
  // Completes every queued request with STATUS_CANCELLED (one being cancelled meanwhile ends by its
  // cancel routine).
  void CancelAll();
  // The same for the requests that came through `file`.
  void CancelRequestsOf(PFILE_OBJECT file);
  // Queues a READ or WRITE, cancellable while it waits; marks it pending (one cancelled already is
  // completed here).
  void QueueRequest(PIRP irp);
  // A WRITE on a duplex channel: stored at once, a shortfall becomes a debt.
  NTSTATUS WriteNow(PIRP irp);
  // After the engine wrote captured data into the capture ring.
  void DeliverCapture();
  // After a render source read from the render ring.
  void Notify();
  // Folds the two rings' opposite debts into one when either exceeds its ring.
  void Reconcile();
  // Lines the channel up with a device whose position clock started later: the capture ring discards
  // `frames` frames of its oldest data, the render ring takes `frames` frames of idle bytes ahead of the
  // data still to come; a shortfall becomes the ring's debt.
  void DropFrames(ULONG frames);
  // Completes the head READ (capture ring) or WRITE (render ring) when it can; true when one completed.
  bool CompleteOneRead();
  bool CompleteOneWrite();

  AsioRingBuffer& CaptureRing() { return captureRing; }
  AsioRingBuffer& RenderRing() { return renderRing; }
  ULONG Rate() const { return rate; }
  USHORT SampleFormat() const { return sampleFormat; }
  UCHAR IdleByte() const { return sampleFormat == 1 ? 0x96 : 0; }
  ULONG Aborted() const { return aborted; }
  // The capture DPC starts the position while a control reads it: both fields move interlocked.
  bool PositionNotStarted() const {
    return InterlockedCompareExchange(const_cast<LONG volatile*>(&positionNotStarted), 0, 0) != 0;
  }
  LONGLONG StartTime() const { return InterlockedCompareExchange64(const_cast<LONG64 volatile*>(&startTime), 0, 0); }
  ULONG ownPosition = 0;  // the last position the channel answered
  // Whether the render ring is ready, read under the request queue's lock (the render source asks).
  bool RenderReady();
  bool HasCaptureRing() const { return captureRing.HasBuffer(); }
  bool HasRenderRing() const { return renderRing.HasBuffer(); }

 private:
  static void WorkerThread(PVOID context);
  static void CancelQueued(PDEVICE_OBJECT device, PIRP irp);
  static CAsioBuffers* OwnerOf(PIRP irp);
  // Completes the queued requests of `file`, or all of them for null.
  void CancelMatching(PFILE_OBJECT file);
  void StopWorker();
  // The request's data: the system buffer on buffered I/O, else the MDL's mapping; null when unreachable.
  PUCHAR RequestBuffer(PIRP irp);
  bool CompleteOne(bool read);
  void CaptureDelivered();

  AsioRingBuffer captureRing;
  AsioRingBuffer renderRing;
  PDEVICE_OBJECT device = nullptr;
  LIST_ENTRY queue{};
  KSPIN_LOCK queueLock = 0;
  ULONG rate = 0;
  USHORT sampleFormat = 0;
  ULONG volatile aborted = 0;
  LONG volatile positionNotStarted = 1;
  LONG64 volatile startTime = 0;
  PKTHREAD worker = nullptr;
  KEVENT workerStop{};
  KEVENT work{};
};

}  // namespace drivers::iso
