// The bulk private channel's I/O-control table. Buffer lengths are checked before any use; every control
// is completed at once except a pended transfer-count request.
#include "drivers/bulk/private_channel.h"

#include "drivers/bulk/adapter.h"
#include "drivers/common/client_irp_queue.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/driver_pool.h"
#include "include/bulk_channel.h"

namespace drivers::bulk {

namespace {

// The client's asio pointer is cast straight to the adapter class, so the object behind it must be
// a CUSBAudioAdapter.
CUSBAudioAdapter* AdapterOf(AsioClientContext* client) { return static_cast<CUSBAudioAdapter*>(client->asio); }

// Calls `call` with an interface queried on the adapter, released afterwards; the query's failure is returned.
template <typename I, typename Call>
NTSTATUS WithInterface(AsioClientContext* client, REFIID iid, Call call) {
  I* object = nullptr;
  NTSTATUS status = client->asio->QueryInterface(iid, reinterpret_cast<void**>(&object));
  if (!NT_SUCCESS(status)) return status;
  // A successful query that returns no object is reported as not supported, and nothing is
  // released.
  if (object == nullptr) return STATUS_NOT_SUPPORTED;
  status = call(object);
  object->Release();
  return status;
}

// Copies rather than dereferences, so the buffer needs no particular alignment.
ULONG ReadU32(const void* buffer) {
  ULONG value;
  RtlCopyMemory(&value, buffer, sizeof(value));
  return value;
}

ReserveRecord HeldReservation(AsioClientContext* client) {
  ReserveRecord record;
  static_assert(sizeof(record) == sizeof(client->reservation));
  // The reservation is kept in the client context as raw bytes; the assertion keeps the record and
  // that storage the same size.
  RtlCopyMemory(&record, client->reservation, sizeof(record));
  return record;
}

void StoreReservation(AsioClientContext* client, const ReserveRecord& record) {
  RtlCopyMemory(client->reservation, &record, sizeof(record));
}

NTSTATUS SetRate(AsioClientContext* client, const void* input, ULONG inputLength, ULONG force) {
  if (inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  const ULONG rate = ReadU32(input);
  // force is 0 for the plain sample-rate control and 1 for the extended one. The adapter interface
  // is queried and released again for each request.
  return WithInterface<IUSBAudioAdapter>(client, IID_IUSBAudioAdapter,
                                         [&](IUSBAudioAdapter* a) { return a->RequestSampleRate(rate, force); });
}

// The serial-number string as UTF-16 text: only what the device sent and the descriptor claims, whole
// characters, never more than the output holds.
NTSTATUS GetDeviceString(AsioClientContext* client, PUCHAR output, ULONG outputLength, ULONG_PTR* information) {
  if (outputLength < 2) return STATUS_INVALID_PARAMETER;
  // Two bytes beyond the output make room for the string descriptor's header: its length byte and
  // its type byte.
  const ULONG size = outputLength + 2;
  auto* descriptor = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, size, kPoolTagDriver));
  if (descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG received = 0;
  NTSTATUS status = AdapterOf(client)->ReadDeviceString(descriptor, size, &received);
  if (NT_SUCCESS(status)) {
    // The length comes from the descriptor's first byte, but only once at least the two header
    // bytes have arrived.
    ULONG length = received < 2 ? 0 : descriptor[0];
    if (received < 2 || length < 2) {
      status = STATUS_DEVICE_DATA_ERROR;
    } else {
      if (length > received) length = received;
      length -= 2;
      if (length > outputLength) length = outputLength;
      // Example: output 10, received 12 and a length byte of 9 give 9, then 7 without the header,
      // then 6 bytes of whole UTF-16 characters.
      length &= ~1u;
      RtlCopyMemory(output, descriptor + 2, length);
      *information = length;
    }
  }
  ExFreePoolWithTag(descriptor, kPoolTagDriver);
  return status;
}

NTSTATUS GetFormats(AsioClientContext* client, ULONG code, const UCHAR* input, ULONG inputLength, PUCHAR output,
                    ULONG outputLength, ULONG_PTR* information) {
  const ULONG minimumOutput = code == IOCTL_BLK_GET_FORMATS ? sizeof(StreamFormatRecord) : sizeof(ULONG);
  if (inputLength < sizeof(ULONG) || outputLength < minimumOutput) return STATUS_INVALID_PARAMETER;
  // Any nonzero first byte means capture. The direction is read before anything is written,
  // because input and output share the system buffer.
  const UCHAR direction = input[0] != 0 ? kDirectionCapture : kDirectionRender;
  CUSBAudioAdapter* adapter = AdapterOf(client);
  ULONG count = 0;
  // A first call with no record buffer only asks for the count.
  NTSTATUS status = adapter->GetStreamFormats(direction, nullptr, &count);
  if (!NT_SUCCESS(status)) return status;
  if (code == IOCTL_BLK_GET_FORMAT_COUNT) {
    RtlCopyMemory(output, &count, sizeof(count));
    *information = sizeof(count);
    return STATUS_SUCCESS;
  }
  if (count == 0) return STATUS_UNSUCCESSFUL;
  // Dividing instead of multiplying count by the record size means a large count cannot overflow
  // this check.
  if (outputLength / sizeof(StreamFormatRecord) < count) return STATUS_BUFFER_TOO_SMALL;
  // count goes in as the room checked above and comes back as the number of records written.
  status = adapter->GetStreamFormats(direction, reinterpret_cast<StreamFormatRecord*>(output), &count);
  if (NT_SUCCESS(status)) *information = static_cast<ULONG_PTR>(count) * sizeof(StreamFormatRecord);
  return status;
}

NTSTATUS Reserve(AsioClientContext* client, const void* input, ULONG inputLength) {
  if (inputLength < sizeof(ReserveRecord)) return STATUS_INVALID_PARAMETER;
  ReserveRecord asked;
  RtlCopyMemory(&asked, input, sizeof(asked));
  const NTSTATUS status = client->asio->ReserveStreams(asked.capture, asked.playback, asked.sampleFormat);
  if (NT_SUCCESS(status)) {
    // The handle holds what it held before and what it was just given.
    ReserveRecord held = HeldReservation(client);
    // Flags only accumulate here, so a later, smaller reservation never clears one held earlier.
    held.capture = (held.capture != 0 || asked.capture != 0) ? 1 : 0;
    held.playback = (held.playback != 0 || asked.playback != 0) ? 1 : 0;
    // The exclusive format sticks once asked for; any other format leaves the held one as it was.
    if (asked.sampleFormat == kReserveExclusiveFormat) held.sampleFormat = kReserveExclusiveFormat;
    held.padding = asked.padding;
    StoreReservation(client, held);
  }
  return status;
}

}  // namespace

// Releases only what this handle holds, once.
void ReleaseClientReservation(AsioClientContext* client) {
  const ReserveRecord held = HeldReservation(client);
  if (held.capture != 0 || held.playback != 0) client->asio->ReleaseReservedStreams(held.capture, held.playback);
  // The record is zeroed whether or not anything was held, so the handle's next reservation starts
  // from nothing.
  StoreReservation(client, ReserveRecord{});
}

void SetClientStreaming(AsioClientContext* client, bool on) {
  CUSBAudioAdapter* adapter = AdapterOf(client);
  KLOCK_QUEUE_HANDLE ringLock;
  KLOCK_QUEUE_HANDLE readLock;
  // Always the render ring lock first, then the read-queue lock, released in reverse order. The
  // flag and positions change together under both locks.
  KeAcquireInStackQueuedSpinLock(&adapter->renderRingLock, &ringLock);
  KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &readLock);
  const BOOLEAN value = on ? 1 : 0;
  const bool changed = client->streaming != value;
  client->streaming = value;
  if (on) {
    InterlockedExchange(&client->started, 1);
    // Only a start places the client anew: positions go unplaced and the first-read markers go to
    // -1. Queued frames and the render frame position reset on a stop too.
    client->captureReadPosition = kUnplacedPosition;
    client->renderWritePosition = kUnplacedPosition;
    InterlockedExchange64(&client->firstReadFramePosition, -1);
    InterlockedExchange64(&client->firstReadCaptureEnd, -1);
  }
  InterlockedExchange(&client->queuedFrames, 0);
  client->renderFramePosition = 0;
  KeReleaseInStackQueuedSpinLock(&readLock);
  KeReleaseInStackQueuedSpinLock(&ringLock);
  // Called only when the flag really changed, and after both locks are dropped.
  if (changed) client->asio->IsAnyClientStreaming();
}

NTSTATUS StopClient(AsioClientContext* client, PFILE_OBJECT file) {
  NTSTATUS status = STATUS_SUCCESS;
  // StopAsio runs only for a handle that is streaming, matching the single StartAsio its start
  // made. The file's queued reads and writes are cancelled either way.
  if (client->streaming != 0) {
    status = client->asio->StopAsio();
    SetClientStreaming(client, false);
  }
  client->asio->CancelClientIrps(file, kCancelReadQueue | kCancelWriteQueue);
  CompleteTransferCountIrp(client);
  return status;
}

NTSTATUS DispatchChannelControl(AsioClientContext* client, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  IUSBAudioAsio* asio = client->asio;
  // Information stays 0 unless a control succeeds with output.
  irp->IoStatus.Information = 0;
  ULONG_PTR information = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // Output of the small "out 4" controls, copied to the system buffer on success.
  ULONG value = 0;
  bool returnsValue = false;

  switch (code) {
    case IOCTL_BLK_START:
      // A handle already streaming holds its start: a second one would take a second engine reference
      // that no stop of this handle gives back.
      if (client->streaming != 0) break;
      // The streaming state is set before the engine starts and undone if StartAsio fails, so a
      // failed start leaves the handle stopped.
      SetClientStreaming(client, true);
      status = asio->StartAsio();
      if (!NT_SUCCESS(status)) SetClientStreaming(client, false);
      break;
    case IOCTL_BLK_STOP:
      status = StopClient(client, stack->FileObject);
      break;
    case IOCTL_BLK_SET_BUFFER_FRAMES:
      status = in < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->SetBufferFrames(ReadU32(buffer));
      break;
    case IOCTL_SET_SAMPLE_RATE:
      status = SetRate(client, buffer, in, 0);
      break;
    case IOCTL_BLK_SET_SAMPLE_RATE_EX:
      status = SetRate(client, buffer, in, 1);
      break;
    case IOCTL_BLK_SET_DEVICE_MODE:
      status = in < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->SetDeviceMode(ReadU32(buffer), 0);
      break;
    case IOCTL_BLK_GET_BUS_SPEED:
      returnsValue = true;
      status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->GetBusSpeed(&value);
      break;
    case IOCTL_BLK_GET_SAMPLE_RATE:
      returnsValue = true;
      status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER
                                   : WithInterface<IUSBAudioAdapter>(client, IID_IUSBAudioAdapter,
                                                                     [&](IUSBAudioAdapter* a) {
                                                                       return a->GetSampleRate(&value);
                                                                     });
      break;
    case IOCTL_BLK_WAIT_TRANSFER_COUNT:
      // The request needs an MDL and room for a ULONG before it can be pended.
      if (out < sizeof(ULONG) || irp->MdlAddress == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      status = PendTransferCountIrp(client, irp);
      // A pended request returns here without being completed.
      if (status == STATUS_PENDING) return STATUS_PENDING;
      break;
    case IOCTL_BLK_GET_DEVICE_STRING:
      status = GetDeviceString(client, buffer, out, &information);
      break;
    case IOCTL_BLK_SET_DSD_MODE: {
      if (in < sizeof(USHORT)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      USHORT mode;
      RtlCopyMemory(&mode, buffer, sizeof(mode));
      status = WithInterface<IUSBAudioDsdMode>(client, IID_IUSBAudioDsdMode,
                                               [&](IUSBAudioDsdMode* d) { return d->SetDsdMode(mode); });
      // A device without the DSD interface answers not supported rather than no interface.
      if (status == STATUS_NOINTERFACE) status = STATUS_NOT_SUPPORTED;
      break;
    }
    case IOCTL_BLK_GET_FORMAT_COUNT:
    case IOCTL_BLK_GET_FORMATS:
      // Input and output are the same system buffer here.
      status = GetFormats(client, code, buffer, in, buffer, out, &information);
      break;
    case IOCTL_BLK_GET_DSD_SUPPORT: {
      if (out < sizeof(ULONG)) break;  // success with nothing written
      const NTSTATUS query = WithInterface<IUSBAudioDsdMode>(client, IID_IUSBAudioDsdMode,
                                                             [](IUSBAudioDsdMode*) { return STATUS_SUCCESS; });
      // Only whether the interface can be queried matters: the status stays success, and value is
      // 0 or 1.
      value = NT_SUCCESS(query) ? 1 : 0;
      returnsValue = true;
      break;
    }
    case IOCTL_BLK_RESERVE_STREAMS:
      status = Reserve(client, buffer, in);
      break;
    case IOCTL_BLK_RELEASE_STREAMS:
      ReleaseClientReservation(client);
      break;
    case IOCTL_BLK_TAKE_COUNTER:
      returnsValue = true;
      status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->TakeCounter(&value);
      break;
    case IOCTL_BLK_SET_MARGIN:
      status = in < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->SetMargin(ReadU32(buffer));
      break;
    case IOCTL_BLK_GET_MARGIN:
      returnsValue = true;
      status = out < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : asio->GetMargin(&value);
      break;
    case IOCTL_SET_TRANSFER_MODE:
      if (in < sizeof(ULONG)) {
        // A short input here fails as unsuccessful, not as an invalid parameter.
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      status = WithInterface<IUSBAudioTransferMode>(client, IID_IUSBAudioTransferMode, [&](IUSBAudioTransferMode* t) {
        return t->SetTransferMode(ReadU32(buffer));
      });
      break;
    case IOCTL_QUERY_TRANSFER_MODE:
      // Succeeds with no output.
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  // Every control that sets returnsValue has checked for a ULONG of output before filling value,
  // so this copy fits.
  if (returnsValue && NT_SUCCESS(status)) {
    RtlCopyMemory(buffer, &value, sizeof(value));
    information = sizeof(value);
  }
  irp->IoStatus.Status = status;
  // On failure no byte count is reported, even where a control set information.
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace drivers::bulk
