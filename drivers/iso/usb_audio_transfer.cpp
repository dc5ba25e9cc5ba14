// CUSBAudioCL's isochronous transfers: how render is timed, decided once for the engine and the builders;
// the render transfer with its packets sized by implicit feedback, explicit feedback or the rate pattern;
// the feedback transfer and its averaged 16.16 value; the capture transfer; and the sizes the streaming
// engine prepares its buffers with. Every request is counted before a pool entry is taken, so one the
// pool's 64 packets cannot hold is refused with nothing to give back.
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/feedback_parse.h"
#include "drivers/iso/render_packets.h"
#include "drivers/iso/usb_audio_device.h"
#include "platform/usb/usb_ioctl.h"

namespace drivers::iso {

namespace {

// Pool tag of the packed copy behind the per-packet headers; every free of that copy, here and in
// FreePackedCopy, must use this same tag.
constexpr ULONG kPoolTagPacketHeaders = PoolTag("BPMT");
constexpr ULONG kRenderAsap = USBD_START_ISO_TRANSFER_ASAP;  // host to device
// No start-ASAP flag, so the URB starts at the frame the caller gives to
// BuildRenderTransferAtFrame.
constexpr ULONG kRenderAtFrame = 0;
// Feedback is read from the device and always starts as soon as possible, so RecvFeedback passes
// start frame 0.
constexpr ULONG kFeedbackFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

// A transfer context from the owner's pool, filled for one transfer; null when the pool is out.
UsbTransferContext* TakeContext(CUSBCL* owner, PUSBD_PIPE_INFORMATION pipe, UsbTransferCallback callback,
                                PVOID callbackContext, PVOID extra, ULONG extraLength) {
  // Returns null when the owner's pool is empty. The URB stays null until the caller has filled
  // one.
  UsbTransferContext* context = owner->AllocateTransferContext();
  if (context == nullptr) return nullptr;
  context->urb = nullptr;
  context->pipe = pipe;
  context->callback = callback;
  context->callbackContext = callbackContext;
  context->owner = owner;
  context->extraBuffer = extra;
  context->extraBufferLength = extraLength;
  return context;
}

// Prefers the buffer's own address and otherwise maps the MDL. Returns null when neither is given
// or the mapping fails.
PVOID SystemAddressOf(PVOID buffer, PMDL mdl) {
  if (buffer != nullptr) return buffer;
  if (mdl == nullptr) return nullptr;
  return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | gMappingPriorityFlags);
}

}  // namespace

// Init sets implicitMode when both directions exist and share a clock. Otherwise alternate setting
// 1 of the capture interface decides: alternate setting 0 is the idle zero-bandwidth one, so at
// least two settings are needed before its data endpoint's usage bits are read.
bool CUSBAudioCL::RenderFollowsCapture() const {
  if (implicitMode) return true;
  const StreamingInterface* capture = captureInterface;
  if (capture == nullptr || capture->altCount < 2 || capture->alts == nullptr) return false;
  const USB_ENDPOINT_DESCRIPTOR* endpoint = capture->alts[1].dataEndpoint;
  return endpoint != nullptr &&
         (endpoint->bmAttributes & uac::kEndpointUsageMask) == uac::kEndpointUsageImplicitFeedback;
}

// Capture clocking wins over a bound feedback pipe. A render interface whose current setting binds
// no feedback pipe, including one left at alternate setting 0, falls to open loop.
RenderTiming CUSBAudioCL::GetRenderTiming() const {
  if (RenderFollowsCapture()) return RenderTiming::CaptureClocked;
  if (renderInterface != nullptr && LoadPipe(renderInterface->feedbackPipe) != nullptr)
    return RenderTiming::ExplicitFeedback;
  return RenderTiming::OpenLoop;
}

// Packet headers apply only in open loop; a model with the flag that is currently capture-clocked
// or explicit-feedback sends plain packets.
bool CUSBAudioCL::RenderPacketHeaders() const {
  return model != nullptr && model->packetHeaders && GetRenderTiming() == RenderTiming::OpenLoop;
}

// Uses the rate of the last successful selection. Returns 0 when the direction has no interface.
ULONG CUSBAudioCL::GetNominalFeedback(UCHAR direction) const {
  const StreamingInterface* si = GetInterface(direction);
  return si == nullptr ? 0 : NominalFeedback(IsHighSpeed(), si->rate);
}

// Returns 0 without a render interface or without a bound feedback pipe, so the engine prepares no
// feedback buffer.
ULONG CUSBAudioCL::GetFeedbackTransferBytes() const {
  if (renderInterface == nullptr) return 0;
  const USBD_PIPE_INFORMATION* feedback = LoadPipe(renderInterface->feedbackPipe);
  if (feedback == nullptr) return 0;
  return FeedbackTransferBytes(IsHighSpeed(), feedback->MaximumPacketSize, feedback->Interval);
}

// Chooses by whether a feedback pipe is bound, with no capture-clocked case. It yields 0 bytes
// when neither a feedback pipe nor a rate pattern exists.
ULONG CUSBAudioCL::GetRenderTransferBytes(ULONG milliseconds, ULONG feedbackValue) {
  StreamingInterface* si = renderInterface;
  if (si == nullptr) return 0;
  const ULONG steps = RenderSteps(IsHighSpeed(), milliseconds);
  ULONG frames = 0;
  if (LoadPipe(si->feedbackPipe) != nullptr)
    frames = FeedbackFrames(si->feedbackFraction, feedbackValue, steps);
  else if (ratePattern != nullptr)
    frames = PatternFrames(ratePattern->ForSpeed(IsHighSpeed()), patternIndex, steps);
  return frames * si->frameBytes;
}

NTSTATUS CUSBAudioCL::SubmitCaptureTransfer(PVOID buffer, ULONG length, UsbTransferCallback callback,
                                            PVOID callbackContext, ULONG startFrame) {
  // No capture interface is a caller error. No bound pipe (the idle setting) means the stream
  // cannot run yet.
  if (captureInterface == nullptr) return STATUS_INVALID_PARAMETER;
  PUSBD_PIPE_INFORMATION pipe = LoadPipe(captureInterface->pipe);
  if (pipe == nullptr) return STATUS_NOT_SUPPORTED;
  return SubmitInTransfer(pipe, buffer, length, callback, callbackContext, startFrame);
}

NTSTATUS CUSBAudioCL::BuildRenderTransfer(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds,
                                          UsbTransferCallback callback, PVOID callbackContext,
                                          PVOID volatile* packedCopy) {
  // Host-to-device, starting as soon as possible; the start frame is ignored.
  return BuildRender(buffer, mdl, length, milliseconds, callback, callbackContext, kRenderAsap, 0, packedCopy);
}

NTSTATUS CUSBAudioCL::BuildRenderTransferAtFrame(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds,
                                                 UsbTransferCallback callback, PVOID callbackContext,
                                                 ULONG startFrame, PVOID volatile* packedCopy) {
  return BuildRender(buffer, mdl, length, milliseconds, callback, callbackContext, kRenderAtFrame, startFrame,
                     packedCopy);
}

void CUSBAudioCL::FreePackedCopy(PVOID copy) {
  if (copy != nullptr) ExFreePoolWithTag(copy, kPoolTagPacketHeaders);
}

// Runs in two passes. The first plans the packet count from the render timing; the second lays the
// packet table into the filled URB from that same plan. Keeping both passes on one timing value
// and one feedback value keeps the count and the layout consistent.
NTSTATUS CUSBAudioCL::BuildRender(PVOID buffer, PMDL mdl, ULONG length, ULONG milliseconds,
                                  UsbTransferCallback callback, PVOID callbackContext, ULONG transferFlags,
                                  ULONG startFrame, PVOID volatile* packedCopy) {
  StreamingInterface* si = renderInterface;
  PUSBD_PIPE_INFORMATION pipe = si == nullptr ? nullptr : LoadPipe(si->pipe);
  if (pipe == nullptr) return STATUS_NOT_SUPPORTED;
  const bool highSpeed = IsHighSpeed();
  const RenderStream stream{highSpeed, si->frameBytes, si->nominalPacketBytes, si->wholeFramesPerPacket,
                            renderPacketInterval};

  // Count the packets first: nothing is taken from a pool for a request that cannot be sent.
  const RenderTiming timing = GetRenderTiming();
  ImplicitPlan implicit{};
  FeedbackPlan feedback{};
  ULONG feedbackValue = 0;
  ULONG packets = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (timing) {
    case RenderTiming::CaptureClocked:
      status = PlanImplicitPackets(stream, length, milliseconds, &implicit);
      packets = implicit.Count();
      break;
    case RenderTiming::ExplicitFeedback: {
      {
        // feedbackInUse is written by the feedback completion at DISPATCH_LEVEL. Reading it once
        // under the lock gives the plan and the later layout the same value.
        QueuedLockHold guard(&si->feedbackLock);
        feedbackValue = si->feedbackInUse;
      }
      status = PlanFeedbackPackets(stream, feedbackValue, si->feedbackFraction, length, &feedback);
      packets = feedback.count;
      break;
    }
    case RenderTiming::OpenLoop: {
      const RatePattern* pattern = ratePattern == nullptr ? nullptr : &ratePattern->ForSpeed(highSpeed);
      // A null pattern is passed on, and the planner decides whether to refuse it.
      status = PlanPatternPackets(stream, pattern, patternIndex, length, &packets);
      break;
    }
  }
  // Refused before any pool entry, context or URB is taken, so nothing has to be given back.
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "render transfer of %u bytes refused: %#x", length, status);
    return status;
  }

  const bool headers = RenderPacketHeaders();
  PUCHAR extra = nullptr;
  ULONG extraLength = 0;
  const UCHAR* data = nullptr;
  if (headers) {
    data = static_cast<const UCHAR*>(SystemAddressOf(buffer, mdl));
    // A zero-length transfer may go without a mapped source.
    if (data == nullptr && length != 0) return STATUS_INSUFFICIENT_RESOURCES;
    // One header per packet, then the audio. For example, 8 packets carrying 384 bytes need 8 ×
    // kPacketHeaderBytes + 384 bytes.
    extraLength = kPacketHeaderBytes * packets + length;
    extra = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, extraLength, kPoolTagPacketHeaders));
    if (extra == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The context carries the packed copy so that it goes with the completion unless the caller
  // takes it over below.
  UsbTransferContext* context = TakeContext(this, pipe, callback, callbackContext, extra, extraLength);
  if (context == nullptr) {
    if (extra != nullptr) ExFreePoolWithTag(extra, kPoolTagPacketHeaders);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PURB urb = AllocateIsoUrb();
  if (urb == nullptr) {
    if (extra != nullptr) ExFreePoolWithTag(extra, kPoolTagPacketHeaders);
    // Cleared so the context goes back to the pool without a pointer to the copy just freed.
    context->extraBuffer = nullptr;
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (headers) {
    // The bus reads the packed copy, not the caller's buffer or MDL. headerBytes is the total
    // header space, extraLength minus the audio.
    FillIsoUrb(urb, packets, pipe, transferFlags, extra, nullptr, extraLength, startFrame);
    context->headerBytes = extraLength - length;
  } else {
    FillIsoUrb(urb, packets, pipe, transferFlags, buffer, mdl, length, startFrame);
  }

  USBD_ISO_PACKET_DESCRIPTOR* table = urb->UrbIsochronousTransfer.IsoPacket;
  switch (timing) {
    case RenderTiming::CaptureClocked:
      LayOutImplicitPackets(implicit, length, table);
      break;
    case RenderTiming::ExplicitFeedback:
      // Moves the carried fractional samples in si->feedbackFraction forward for the next
      // transfer.
      LayOutFeedbackPackets(stream, feedbackValue, &si->feedbackFraction, length, feedback, table);
      break;
    case RenderTiming::OpenLoop:
      if (headers)
        LayOutHeaderPackets(stream, ratePattern->ForSpeed(highSpeed), &patternIndex, data, length, extra,
                            extraLength, packets, table);
      else
        LayOutPatternPackets(stream, ratePattern->ForSpeed(highSpeed), &patternIndex, length, packets, table);
      break;
  }

  // Set only now that the URB is complete, so no earlier failure path sees a half-built URB in the
  // context.
  context->urb = urb;
  // The pointer is published before the send so that audio mixed in later can reach the copy, and
  // it is cleared from the context so the completion leaves it to the caller.
  if (extra != nullptr && packedCopy != nullptr) {
    // The caller's from here: it outlives the transfer's completion.
    context->extraBuffer = nullptr;
    InterlockedExchangePointer(packedCopy, extra);
  }
  status = SendUrbAsync(urb, context);
  if (!NT_SUCCESS(status)) {
    FreeIsoUrb(urb);
    // Clears the caller's pointer only if it still holds this copy; the copy is then freed here
    // because it was never sent.
    if (packedCopy != nullptr) InterlockedCompareExchangePointer(packedCopy, nullptr, extra);
    if (extra != nullptr) ExFreePoolWithTag(extra, kPoolTagPacketHeaders);
    context->extraBuffer = nullptr;
    context->urb = nullptr;
    FreeTransferContext(context);
  }
  return status;
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG length, UsbTransferCallback callback,
                                   PVOID callbackContext) {
  PUSBD_PIPE_INFORMATION pipe = renderInterface == nullptr ? nullptr : LoadPipe(renderInterface->feedbackPipe);
  // Only an isochronous feedback pipe is accepted.
  if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_INVALID_PARAMETER;
  const ULONG packetSize = pipe->MaximumPacketSize;
  if (packetSize == 0) return STATUS_INVALID_PARAMETER;
  // Ceiling division done in 64 bits so that length + packetSize cannot wrap. For example, length
  // 10 with packets of 4 gives 3 packets, and any length up to one packet, zero included, gives 1.
  const ULONGLONG packets = length <= packetSize ? 1 : (static_cast<ULONGLONG>(length) + packetSize - 1) / packetSize;
  // Checked before a context is taken, so a refused request holds nothing.
  if (packets > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;

  // No extra buffer: its length records what was submitted, the bound of every packet read back.
  UsbTransferContext* context = TakeContext(this, pipe, callback, callbackContext, nullptr, length);
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PURB urb = AllocateIsoUrb();
  if (urb == nullptr) {
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG count = static_cast<ULONG>(packets);
  FillIsoUrb(urb, count, pipe, kFeedbackFlags, buffer, nullptr, length, 0);
  // Each packet starts one maximum packet after the last, matching the count computed above.
  for (ULONG i = 0; i < count; ++i) urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * packetSize;
  context->urb = urb;

  PIRP irp = AllocateIrp();
  if (irp == nullptr) {
    FreeIsoUrb(urb);
    FreeTransferContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The IRP is built here so that FeedbackCompletion runs on success, error and cancel alike.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // Balanced by DecrementIoCount at the end of the completion routine.
  IncrementIoCount();
  IoSetCompletionRoutine(irp, FeedbackCompletion, context, TRUE, TRUE, TRUE);
  // The outcome reaches the caller through its callback.
  IofCallDriver(LowerDevice(), irp);
  return STATUS_SUCCESS;
}

// Returns STATUS_MORE_PROCESSING_REQUIRED so the I/O manager leaves the IRP alone; the routine
// below releases it.
NTSTATUS CUSBAudioCL::FeedbackCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<UsbTransferContext*>(context);
  // Without a filled context there is no callback or release.
  if (transfer == nullptr || transfer->owner == nullptr || transfer->urb == nullptr)
    return STATUS_MORE_PROCESSING_REQUIRED;
  return static_cast<CUSBAudioCL*>(transfer->owner)->_RecvFeedbackCompletionRoutine(irp, transfer);
}

NTSTATUS CUSBAudioCL::_RecvFeedbackCompletionRoutine(PIRP irp, UsbTransferContext* context) {
  PURB urb = context->urb;
  const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  const NTSTATUS status = irp->IoStatus.Status;
  ULONG value = 0;
  ULONG frame = 0;
  StreamingInterface* si = renderInterface;
  // On failure, or with no render interface, the callback gets value 0 and frame 0.
  if (NT_SUCCESS(status) && si != nullptr) {
    frame = iso.StartFrame;
    // An empty transfer repeats the last raw feedback value.
    if (iso.TransferBufferLength == 0) {
      value = si->lastRawFeedback;
    } else if (const auto* data = static_cast<const UCHAR*>(SystemAddressOf(iso.TransferBuffer, iso.TransferBufferMDL))) {
      ULONG last = si->lastRawFeedback;
      // Packets are read only within the length submitted, kept in extraBufferLength. The last raw
      // value is carried forward for the next average.
      value = AverageFeedback(data, context->extraBufferLength, iso.IsoPacket, iso.NumberOfPackets, &last);
      si->lastRawFeedback = last;
    }
  }
  UsbTransferCallback callback = context->callback;
  PVOID callbackContext = context->callbackContext;
  if (callback != nullptr) callback(status, value, frame, callbackContext, 0);

  // The URB, context and IRP are all released before the I/O count drops, so anything waiting on
  // that count finds nothing still held.
  FreeIsoUrb(urb);
  context->urb = nullptr;
  FreeTransferContext(context);
  ReleaseIrp(irp);
  DecrementIoCount();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace drivers::iso
