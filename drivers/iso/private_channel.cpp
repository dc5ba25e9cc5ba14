// The isochronous private channel's protocol. Each handle walks opened → acquired → prepared → running;
// one handle of the device at a time may leave "opened" (the ASIO owner). Controls and cleanups of all
// handles run one at a time under the device mutex, inside the adapter's use guard; READ and WRITE take
// only the guard and the running lock, so they run beside the controls and the engine.
#include "drivers/iso/private_channel.h"

#include "drivers/common/driver_trace.h"
#include "drivers/iso/asio_client_context.h"
#include "drivers/iso/asio_stream.h"
#include "include/iso_channel.h"

namespace drivers::iso {

namespace {

enum HandleState : ULONG { kClosed = 0, kOpened = 1, kAcquired = 2, kPrepared = 3, kRunning = 4 };

// One ASIO transfer's duration in milliseconds, as clients budget it: the capture transfer the channel
// was built around, whatever the tuning of the engine's own transfers says.
constexpr ULONG kCaptureTransferMilliseconds = 1;

CUSBAudioAdapter* AdapterOf(IUSBAudioAdapter* adapter) { return static_cast<CUSBAudioAdapter*>(adapter); }

// Written under the device mutex, read by READ and WRITE outside it.
ULONG StateOf(AsioClientContext* client) {
  return static_cast<ULONG>(InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&client->state), 0, 0));
}
void SetState(AsioClientContext* client, ULONG state) {
  InterlockedExchange(reinterpret_cast<LONG volatile*>(&client->state), static_cast<LONG>(state));
}

// The adapter's use guard for one request: removal waits for it; a closed guard refuses.
class GuardUse {
 public:
  explicit GuardUse(CUSBAudioAdapter* adapter) : adapter_(adapter), held_(adapter->useGuard.TryAcquire()) {}
  ~GuardUse() {
    if (held_) adapter_->useGuard.Release();
  }
  GuardUse(const GuardUse&) = delete;
  GuardUse& operator=(const GuardUse&) = delete;
  bool Held() const { return held_; }

 private:
  CUSBAudioAdapter* adapter_;
  bool held_;
};

class DeviceMutexHold {
 public:
  explicit DeviceMutexHold(CUSBAudioAdapter* adapter) : mutex_(&adapter->deviceMutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~DeviceMutexHold() { KeReleaseMutex(mutex_, FALSE); }
  DeviceMutexHold(const DeviceMutexHold&) = delete;
  DeviceMutexHold& operator=(const DeviceMutexHold&) = delete;

 private:
  PRKMUTEX mutex_;
};

void SetAcquired(CUSBAudioAdapter* adapter, ULONG value) {
  StreamMutexHold hold(adapter);
  adapter->asioAcquired = value;
}

void GiveUpOwnership(CUSBAudioAdapter* adapter, AsioClientContext* client) {
  if (InterlockedCompareExchange(&adapter->asioOwner, 0, 1) != 1)
    DriverTrace(TRACE_LEVEL_WARNING, "ASIO release: the device had no owner");
  SetState(client, kOpened);
  SetAcquired(adapter, 0);
}

// The request's buffers (METHOD_BUFFERED: one system buffer for both directions).
struct ControlBuffers {
  PUCHAR data;
  ULONG in;
  ULONG out;
};

ULONG ReadU32(const ControlBuffers& b) {
  ULONG value;
  RtlCopyMemory(&value, b.data, sizeof(value));
  return value;
}

NTSTATUS ReturnU32(const ControlBuffers& b, ULONG value, ULONG_PTR* information) {
  if (b.out < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(b.data, &value, sizeof(value));
  *information = sizeof(value);
  return STATUS_SUCCESS;
}

NTSTATUS GetRateRange(CUSBAudioAdapter* adapter, const ControlBuffers& b, ULONG_PTR* information) {
  if (b.out < 2 * sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG range[2] = {};
  const NTSTATUS status = adapter->GetRateRange(&range[0], &range[1]);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(b.data, range, sizeof(range));
  *information = sizeof(range);
  return STATUS_SUCCESS;
}

NTSTATUS GetRateFormat(CUSBAudioAdapter* adapter, const ControlBuffers& b, ULONG_PTR* information) {
  if (b.in < sizeof(RateFormatRecord) || b.out < sizeof(RateFormatRecord)) return STATUS_INVALID_PARAMETER;
  RateFormatRecord record;
  RtlCopyMemory(&record, b.data, sizeof(record));
  NTSTATUS status = adapter->Usb().IsRateSupported(record.sampleRate);
  if (NT_SUCCESS(status)) status = FillRateFormat(adapter, &record);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(b.data, &record, sizeof(record));
  *information = sizeof(record);
  return STATUS_SUCCESS;
}

// Stops whoever's ASIO stream runs (its handle keeps its state), then changes the device's rate, or keeps
// the rate as the pending one while the device has no device-wide rate.
NTSTATUS SetSampleRate(CUSBAudioAdapter* adapter, const ControlBuffers& b) {
  if (b.in < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  const ULONG rate = ReadU32(b);
  StopAsioStream(adapter);
  if (adapter->currentRate != 0) return adapter->SetSampleRate(rate);
  const NTSTATUS status = adapter->Usb().IsRateSupported(rate);
  if (!NT_SUCCESS(status)) return status;
  StreamMutexHold hold(adapter);
  adapter->pendingRate = rate;
  return STATUS_SUCCESS;
}

NTSTATUS Acquire(CUSBAudioAdapter* adapter, AsioClientContext* client) {
  if (StateOf(client) != kOpened) return STATUS_UNSUCCESSFUL;
  if (InterlockedCompareExchange(&adapter->asioOwner, 1, 0) != 0) return STATUS_DEVICE_BUSY;
  SetState(client, kAcquired);
  SetAcquired(adapter, 1);
  return STATUS_SUCCESS;
}

NTSTATUS Prepare(CUSBAudioAdapter* adapter, AsioClientContext* client, const ControlBuffers& b) {
  if (StateOf(client) != kAcquired) return STATUS_UNSUCCESSFUL;
  if (b.in < sizeof(PrepareRecord)) return STATUS_INVALID_PARAMETER;
  PrepareRecord record;
  RtlCopyMemory(&record, b.data, sizeof(record));
  const NTSTATUS status = PrepareAsioStream(adapter, record);
  if (NT_SUCCESS(status)) SetState(client, kPrepared);
  return status;
}

// Position and alignment belong to the owner's prepared or running stream.
bool OwnsStream(AsioClientContext* client) {
  const ULONG state = StateOf(client);
  return state == kPrepared || state == kRunning;
}

NTSTATUS Control(CUSBAudioAdapter* adapter, AsioClientContext* client, ULONG code, const ControlBuffers& b,
                 ULONG_PTR* information) {
  switch (code) {
    case IOCTL_ISO_GET_RATE_RANGE:
      return GetRateRange(adapter, b, information);
    case IOCTL_ISO_GET_RATE_FORMAT:
      return GetRateFormat(adapter, b, information);
    case IOCTL_ISO_GET_SAMPLE_RATE:
      return ReturnU32(b, adapter->currentRate, information);
    case IOCTL_SET_SAMPLE_RATE:
      return SetSampleRate(adapter, b);
    case IOCTL_ISO_GET_DSD_SUPPORT:
      return ReturnU32(b, adapter->dsdSupported, information);
    case IOCTL_ISO_GET_LATENCY_MS:
      return ReturnU32(b, kCaptureTransferMilliseconds, information);
    case IOCTL_ISO_GET_ABORTED:
      return ReturnU32(b, adapter->engine.asioBuffers.Aborted(), information);
    case IOCTL_ISO_ACQUIRE:
      return Acquire(adapter, client);
    case IOCTL_ISO_PREPARE:
      return Prepare(adapter, client, b);
    case IOCTL_ISO_START: {
      if (StateOf(client) != kPrepared) return STATUS_UNSUCCESSFUL;
      const NTSTATUS status = StartAsioStream(adapter);
      if (NT_SUCCESS(status)) SetState(client, kRunning);
      return status;
    }
    case IOCTL_ISO_STOP:
      if (StateOf(client) != kRunning) return STATUS_UNSUCCESSFUL;
      StopAsioStream(adapter);
      SetState(client, kPrepared);
      return STATUS_SUCCESS;
    case IOCTL_ISO_UNPREPARE:
      if (StateOf(client) != kPrepared) return STATUS_UNSUCCESSFUL;
      UnprepareAsioStream(adapter);
      SetState(client, kAcquired);
      return STATUS_SUCCESS;
    case IOCTL_ISO_RELEASE:
      if (StateOf(client) != kAcquired) return STATUS_UNSUCCESSFUL;
      GiveUpOwnership(adapter, client);
      return STATUS_SUCCESS;
    case IOCTL_ISO_NOOP:
      return STATUS_SUCCESS;
    case IOCTL_ISO_SET_RING_READY:
      if (!OwnsStream(client)) return STATUS_UNSUCCESSFUL;
      adapter->engine.asioBuffers.CaptureRing().SetReady();
      return STATUS_SUCCESS;
    case IOCTL_ISO_GET_POSITION:
      if (!OwnsStream(client)) return STATUS_UNSUCCESSFUL;
      if (b.out < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      return ReturnU32(b, AsioStreamPosition(adapter), information);
    case IOCTL_ISO_ALIGN_POSITION:
      if (!OwnsStream(client)) return STATUS_UNSUCCESSFUL;
      if (b.in < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      AlignAsioStream(adapter, ReadU32(b));
      return STATUS_SUCCESS;
    case IOCTL_SET_TRANSFER_MODE:
      if (b.in < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
      return adapter->Usb().SendTransferMode(static_cast<USHORT>(ReadU32(b)));
    case IOCTL_QUERY_TRANSFER_MODE:
      return adapter->transferModeAccepted == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// A READ or WRITE with nothing to move ends at once, as does one whose buffer is not there to move it
// through: no MDL is touched for either. STATUS_PENDING: the request has data to move.
NTSTATUS EndsAtOnce(CUSBAudioAdapter* adapter, PIRP irp, ULONG length) {
  if (length == 0) return STATUS_SUCCESS;
  const bool buffered = adapter->functionalDevice != nullptr && (adapter->functionalDevice->Flags & DO_BUFFERED_IO) != 0;
  const bool reachable = buffered ? irp->AssociatedIrp.SystemBuffer != nullptr : irp->MdlAddress != nullptr;
  return reachable ? STATUS_PENDING : STATUS_UNSUCCESSFUL;
}

// A READ queues for the capture ring. A WRITE goes into the render ring at once beside a capture ring
// (duplex), else it queues for the worker. Both only while the stream runs, and only from its owner.
NTSTATUS Transfer(CUSBAudioAdapter* adapter, AsioClientContext* client, PIRP irp, bool read) {
  GuardUse use(adapter);
  if (!use.Held()) return STATUS_DELETE_PENDING;
  // No one but the running owner reads the device's capture or plays through it.
  if (StateOf(client) != kRunning) return STATUS_UNSUCCESSFUL;
  CAsioBuffers& buffers = adapter->engine.asioBuffers;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
  KLOCK_QUEUE_HANDLE running;
  KeAcquireInStackQueuedSpinLock(&adapter->asioRunningLock, &running);
  const bool duplex = buffers.HasCaptureRing();
  NTSTATUS status;
  if (adapter->asioRunning == 0)
    status = STATUS_UNSUCCESSFUL;
  else if (read ? !buffers.HasCaptureRing() : !buffers.HasRenderRing())
    status = STATUS_INVALID_DEVICE_REQUEST;
  else if (duplex && buffers.Aborted() != 0)
    status = STATUS_REINITIALIZATION_NEEDED;
  else
    status = EndsAtOnce(adapter, irp, length);
  if (status == STATUS_PENDING) {
    if (!read && duplex)
      status = buffers.WriteNow(irp);
    else
      buffers.QueueRequest(irp);
  }
  KeReleaseInStackQueuedSpinLock(&running);
  // The worker moves a queued WRITE's data.
  if (!read && status == STATUS_PENDING) buffers.Notify();
  return status;
}

}  // namespace

NTSTATUS AsioControl(IUSBAudioAdapter* adapterIn, PVOID context, PDEVICE_OBJECT, PIRP irp) {
  CUSBAudioAdapter* adapter = AdapterOf(adapterIn);
  GuardUse use(adapter);
  if (!use.Held()) return STATUS_DELETE_PENDING;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ControlBuffers buffers{static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                              stack->Parameters.DeviceIoControl.InputBufferLength,
                              stack->Parameters.DeviceIoControl.OutputBufferLength};
  ULONG_PTR information = 0;
  NTSTATUS status;
  {
    DeviceMutexHold hold(adapter);
    status = Control(adapter, static_cast<AsioClientContext*>(context), stack->Parameters.DeviceIoControl.IoControlCode,
                     buffers, &information);
  }
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  return status;
}

NTSTATUS AsioCleanup(IUSBAudioAdapter* adapterIn, PVOID context, PDEVICE_OBJECT, PIRP irp) {
  CUSBAudioAdapter* adapter = AdapterOf(adapterIn);
  auto* client = static_cast<AsioClientContext*>(context);
  // The handle's own queued requests end whatever its state, removal or not.
  adapter->engine.asioBuffers.CancelRequestsOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
  GuardUse use(adapter);
  if (!use.Held()) return STATUS_DELETE_PENDING;
  DeviceMutexHold hold(adapter);
  switch (StateOf(client)) {
    case kRunning:
      StopAsioStream(adapter);
      SetState(client, kPrepared);
      [[fallthrough]];
    case kPrepared:
      UnprepareAsioStream(adapter);
      SetState(client, kAcquired);
      [[fallthrough]];
    case kAcquired:
      GiveUpOwnership(adapter, client);
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

NTSTATUS AsioRead(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT, PIRP irp) {
  return Transfer(AdapterOf(adapter), static_cast<AsioClientContext*>(context), irp, true);
}

NTSTATUS AsioWrite(IUSBAudioAdapter* adapter, PVOID context, PDEVICE_OBJECT, PIRP irp) {
  return Transfer(AdapterOf(adapter), static_cast<AsioClientContext*>(context), irp, false);
}

}  // namespace drivers::iso
