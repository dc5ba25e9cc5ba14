// Requests the I/O manager builds and owns: IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest,
// and the buffering rules they share with the file requests.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/km/io_internal.h"

using platform::verifier::StopCode;

namespace platform::km::io::detail {

namespace {
// Bytes of a system buffer that the request's input did not fill: a pattern, so that a driver reporting
// output it never wrote hands back something recognisable rather than zeros.
constexpr unsigned char kUnwrittenFill = 0xA5;

// Callers hold Irps().lock, because the returned pointer points into the shared map. An IRP that
// the table does not know gives null.
IrpRecord* Record(PIRP irp) {
  auto it = Irps().records.find(irp);
  return it == Irps().records.end() ? nullptr : &it->second;
}

// Fills all size bytes with kUnwrittenFill, then copies the first inputLength bytes of input over
// them. For example, size 16 with inputLength 4 gives bytes 0–3 from input and 4–15 of pattern.
// inputLength must not exceed size. Returns null when malloc fails. The buffer is released with
// std::free by FinishManagedIrp when IRP_DEALLOCATE_BUFFER is set.
void* NewSystemBuffer(size_t size, const void* input, size_t inputLength) {
  void* buffer = std::malloc(size);
  if (!buffer) return nullptr;
  std::memset(buffer, kUnwrittenFill, size);
  if (input && inputLength) std::memcpy(buffer, input, inputLength);
  return buffer;
}
}  // namespace

// The managed mark makes IofCompleteRequest hand the IRP to FinishManagedIrp when completion
// reaches the top, instead of stopping. The lock is taken only after AllocateIrp returns, since
// AllocateIrp takes the same lock to create the record.
PIRP AllocateManagedIrp(CCHAR stackSize, const void* caller) {
  PIRP irp = AllocateIrp(stackSize, caller);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  std::lock_guard<std::mutex> g(Irps().lock);
  Record(irp)->managed = true;
  return irp;
}

// FinishManagedIrp copies the system buffer back into this output after a buffered input operation
// that did not fail.
void SetManagedOutput(PIRP irp, void* output, ULONG outputLength) {
  std::lock_guard<std::mutex> g(Irps().lock);
  IrpRecord* r = Record(irp);
  r->outputBuffer = output;
  r->outputLength = outputLength;
}

void SetManagedFile(PIRP irp, PFILE_OBJECT file) {
  std::lock_guard<std::mutex> g(Irps().lock);
  Record(irp)->file = file;
}

// FinishManagedIrp moves this callback out and runs it once, after output is copied, the user
// status block is written and the user event is set.
void SetManagedDone(PIRP irp, IoDone done) {
  std::lock_guard<std::mutex> g(Irps().lock);
  Record(irp)->done = std::move(done);
}

// Chooses buffering by the transfer method in the control code. Returns false when an allocation
// fails. Whatever was already attached stays on the IRP, and FinishManagedIrp releases it.
bool SetUpIoctlBuffers(PIRP irp, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One system buffer serves both directions, so it takes the larger length. Input 8 and
      // output 32 give a 32-byte buffer: 8 bytes of input, then 24 bytes of pattern.
      size_t size = inputLength > outputLength ? inputLength : outputLength;
      if (size) {
        irp->AssociatedIrp.SystemBuffer = NewSystemBuffer(size, input, inputLength);
        if (!irp->AssociatedIrp.SystemBuffer) return false;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        // With IRP_INPUT_OPERATION, FinishManagedIrp copies up to Information bytes back to the
        // caller's output.
        if (outputLength) irp->Flags |= IRP_INPUT_OPERATION;
      }
      // This is recorded even when both lengths are zero. In that case no system buffer or
      // buffered flag exists, so nothing is copied back.
      SetManagedOutput(irp, output, outputLength);
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // In the direct methods, input still goes through a system buffer; only the output is
      // described by an MDL.
      if (inputLength) {
        irp->AssociatedIrp.SystemBuffer = NewSystemBuffer(inputLength, input, inputLength);
        if (!irp->AssociatedIrp.SystemBuffer) return false;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      if (outputLength) {
        // Passing the IRP attaches the MDL to irp->MdlAddress. FinishManagedIrp unlocks and frees
        // every MDL on that chain.
        PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
        if (!mdl) return false;
        // For IN_DIRECT the device reads the buffer, so read access is requested. For OUT_DIRECT
        // the device writes into it, so write access is requested.
        MmProbeAndLockPages(mdl, KernelMode,
                            METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      }
      break;
    case METHOD_NEITHER:
      // The driver receives the caller's own pointers: input here, output through UserBuffer.
      // Nothing is copied or locked.
      next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
      break;
  }
  // This is set for every method. For METHOD_NEITHER it is the driver's only route to the output.
  irp->UserBuffer = output;
  return true;
}

// Buffering follows the target device's flags. With neither DO_BUFFERED_IO nor DO_DIRECT_IO, the
// driver gets only UserBuffer.
bool SetUpTransferBuffers(PIRP irp, PDEVICE_OBJECT device, UCHAR major, void* buffer, ULONG length) {
  // Any major function other than IRP_MJ_READ is handled as a write here.
  bool read = major == IRP_MJ_READ;
  if (device->Flags & DO_BUFFERED_IO) {
    if (length) {
      // A read starts from an all-pattern buffer and is copied back after completion. A write
      // carries the caller's bytes in.
      irp->AssociatedIrp.SystemBuffer = NewSystemBuffer(length, read ? nullptr : buffer, read ? 0 : length);
      if (!irp->AssociatedIrp.SystemBuffer) return false;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
      if (read) SetManagedOutput(irp, buffer, length);
    }
  } else if (device->Flags & DO_DIRECT_IO) {
    if (length) {
      PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
      if (!mdl) return false;
      // A read lets the device write into the buffer, so it asks for write access; a write only
      // reads the buffer.
      MmProbeAndLockPages(mdl, KernelMode, read ? IoWriteAccess : IoReadAccess);
    }
  }
  irp->UserBuffer = buffer;
  irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  return true;
}

// Returns the status from the completion when there is one. This relies on the IRP being managed,
// so that FinishManagedIrp runs the done callback installed here.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, IO_STATUS_BLOCK* iosb) {
  // The wait state lives as long as the completion may still come, even past a faulty early return.
  struct Wait {
    KEVENT event;
    Completion result{STATUS_PENDING, 0, 0};
  };
  // The lambda holds a shared_ptr, so the event and result stay valid for a completion that runs
  // after this function has returned.
  auto wait = std::make_shared<Wait>();
  KeInitializeEvent(&wait->event, NotificationEvent, FALSE);
  SetManagedDone(irp, [wait](const Completion& c) {
    wait->result = c;
    KeSetEvent(&wait->event, IO_NO_INCREMENT, FALSE);
  });
  NTSTATUS status = IofCallDriver(device, irp);
  // With STATUS_PENDING the completion may come later on another thread, so this thread blocks on
  // the event.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&wait->event, Executive, KernelMode, FALSE, nullptr);
  } else if (!KeReadStateEvent(&wait->event)) {
    Stop(StopCode::IrpMisuse,
         "a dispatch routine returned " + StatusText(status) +
             " without completing its IRP (return STATUS_PENDING for a request completed later)");
    if (iosb) *iosb = IO_STATUS_BLOCK{{status}, 0};
    return status;
  }
  // Here the result comes from the completion, not from the dispatch routine's return value.
  if (iosb) {
    iosb->Status = wait->result.status;
    iosb->Information = wait->result.information;
  }
  return wait->result.status;
}

}  // namespace platform::km::io::detail

using namespace platform::km::io::detail;

// Must be called at PASSIVE_LEVEL. Returns null on failure. Once the returned IRP is sent and
// completes to the top, FinishManagedIrp copies output back, writes *IoStatusBlock, sets Event and
// frees the IRP.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest")) return nullptr;
  // The caller's return address attributes the IRP to the calling module.
  PIRP irp = AllocateManagedIrp(DeviceObject->StackSize, __builtin_return_address(0));
  if (!irp) return nullptr;
  // The next location is the one IofCallDriver moves to, which is the target device's location.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  if (!SetUpIoctlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                         OutputBufferLength)) {
    FinishManagedIrp(irp);  // frees what was set up; no event, no status block
    return nullptr;
  }
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  return irp;
}

// Unlike IoBuildDeviceIoControlRequest, this builder checks no IRQL.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
  PIRP irp = AllocateManagedIrp(DeviceObject->StackSize, __builtin_return_address(0));
  if (!irp) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(MajorFunction);
  // Only reads and writes get a length, an offset and buffers. Writes go through Parameters.Read,
  // whose Length and ByteOffset share the layout of Parameters.Write.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    next->Parameters.Read.Length = Length;
    // A null StartingOffset leaves ByteOffset at zero, as IoInitializeIrp zeroed the packet.
    if (StartingOffset) next->Parameters.Read.ByteOffset = *StartingOffset;
    if (!SetUpTransferBuffers(irp, DeviceObject, static_cast<UCHAR>(MajorFunction), Buffer, Length)) {
      FinishManagedIrp(irp);
      return nullptr;
    }
  }
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  return irp;
}
