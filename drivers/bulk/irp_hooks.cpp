#include "drivers/bulk/irp_hooks.h"

#include "drivers/bulk/adapter.h"
#include "drivers/common/channel_file.h"
#include "drivers/bulk/private_channel.h"
#include "include/bulk_channel.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

// The adapter's IUSBAudioAsio (one reference) when the device was started with an audio adapter.
IUSBAudioAsio* QueryAsio(PDEVICE_OBJECT deviceObject) {
  PUNKNOWN adapterUnknown = GetDeviceExtension(deviceObject)->adapterUnknown;
  if (adapterUnknown == nullptr) return nullptr;
  IUSBAudioAsio* asio = nullptr;
  if (!NT_SUCCESS(adapterUnknown->QueryInterface(IID_IUSBAudioAsio, reinterpret_cast<void**>(&asio)))) return nullptr;
  return asio;
}

// The private-channel client the request's file object stands for, or null. Port class keeps records of
// its own in FsContext2: the pointer is read under the client list's lock (the removal clears it under
// that lock) and looked up on the list before anything behind it is read. A client found is held until the
// dispatch ends (removal waits for that).
class ChannelDispatch {
 public:
  ChannelDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr) return;
    IUSBAudioAsio* asio = QueryAsio(deviceObject);
    if (asio == nullptr) return;
    adapter_ = static_cast<CUSBAudioAdapter*>(asio);
    client_ = adapter_->BeginClientDispatch(file);
    // The client's own reference keeps the adapter while it is held.
    asio->Release();
  }
  ~ChannelDispatch() { End(); }
  ChannelDispatch(const ChannelDispatch&) = delete;
  ChannelDispatch& operator=(const ChannelDispatch&) = delete;
  AsioClientContext* Client() const { return client_; }
  // Before anything that may drop the client's reference on the adapter.
  void End() {
    if (client_ != nullptr) adapter_->EndClientDispatch();
    client_ = nullptr;
  }

 private:
  CUSBAudioAdapter* adapter_ = nullptr;
  AsioClientContext* client_ = nullptr;
};

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!NamesPrivateChannel(file)) return PcDispatchIrp(deviceObject, irp);
  AsioClientContext* context = CreateAsioClientContext();
  if (context == nullptr) return CompleteWithoutData(irp, STATUS_INSUFFICIENT_RESOURCES);
  // The context is freed on every failure, a device never started included.
  if (GetDeviceExtension(deviceObject)->adapterUnknown == nullptr) {
    DestroyAsioClientContext(context);
    return CompleteWithoutData(irp, STATUS_UNSUCCESSFUL);
  }
  IUSBAudioAsio* asio = nullptr;
  NTSTATUS status = GetDeviceExtension(deviceObject)->adapterUnknown->QueryInterface(
      IID_IUSBAudioAsio, reinterpret_cast<void**>(&asio));
  if (!NT_SUCCESS(status) || asio == nullptr) {
    DestroyAsioClientContext(context);
    return CompleteWithoutData(irp, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
  }
  context->asio = asio;
  context->adapter = GetDeviceExtension(deviceObject)->adapterUnknown;
  context->file = file;
  if (!AttachAsioClientContext(file, context) || file->FsContext2 != context) {
    asio->Release();
    DestroyAsioClientContext(context);
    return CompleteWithoutData(irp, STATUS_UNSUCCESSFUL);
  }
  asio->RegisterClient(context);
  return CompleteWithoutData(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ChannelDispatch dispatch(deviceObject, irp);
  AsioClientContext* client = dispatch.Client();
  if (client == nullptr) return PcDispatchIrp(deviceObject, irp);
  StopClient(client, IoGetCurrentIrpStackLocation(irp)->FileObject);
  // A handle that goes keeps nothing reserved.
  ReleaseClientReservation(client);
  return CompleteWithoutData(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ChannelDispatch dispatch(deviceObject, irp);
  AsioClientContext* client = dispatch.Client();
  if (client == nullptr) {
    // A client the removal is letting go of: its record must not outlive the file object in it.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file != nullptr) {
      if (IUSBAudioAsio* asio = QueryAsio(deviceObject)) {
        static_cast<CUSBAudioAdapter*>(asio)->ForgetClosedFile(file);
        asio->Release();
      }
    }
    return PcDispatchIrp(deviceObject, irp);
  }
  CompleteTransferCountIrp(client);
  IUSBAudioAsio* asio = client->asio;
  asio->UnregisterClient(client);
  AttachAsioClientContext(IoGetCurrentIrpStackLocation(irp)->FileObject, nullptr);
  DestroyAsioClientContext(client);
  dispatch.End();
  asio->Release();
  return CompleteWithoutData(irp, STATUS_SUCCESS);
}

namespace {

// A device gone from the bus answers no control of a handle still open on it; the handle waits for its close.
bool DeviceGone(AsioClientContext* client) {
  return ReadFlag(static_cast<CUSBAudioAdapter*>(client->asio)->removed) != 0;
}

}  // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ChannelDispatch dispatch(deviceObject, irp);
  AsioClientContext* client = dispatch.Client();
  if (client == nullptr) return PcDispatchIrp(deviceObject, irp);
  // A READ the capture ring could never fill would wait for ever.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length > kAsioCaptureRingBytes)
    return CompleteWithoutData(irp, STATUS_INVALID_PARAMETER);
  return QueueClientRead(client, irp);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ChannelDispatch dispatch(deviceObject, irp);
  AsioClientContext* client = dispatch.Client();
  if (client == nullptr) return PcDispatchIrp(deviceObject, irp);
  // Only whole client frames: a partial one would shift every later frame's channels.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length % kClientFrameBytes != 0)
    return CompleteWithoutData(irp, STATUS_INVALID_PARAMETER);
  if (client->suspended != 0 || client->streaming == 0) return CompleteWithoutData(irp, STATUS_UNSUCCESSFUL);
  SetRequestClient(irp, client);
  return client->asio->WriteClientIrp(irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ChannelDispatch dispatch(deviceObject, irp);
  AsioClientContext* client = dispatch.Client();
  if (client == nullptr) return PcDispatchIrp(deviceObject, irp);
  if (DeviceGone(client)) return CompleteWithoutData(irp, STATUS_DELETE_PENDING);
  return DispatchChannelControl(client, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // Handles still open keep their records, not the adapter: the device's USB side goes with the removal.
    if (IUSBAudioAsio* asio = QueryAsio(deviceObject)) {
      static_cast<CUSBAudioAdapter*>(asio)->DetachAsioClients();
      asio->Release();
    }
  }
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
    // Null until a start succeeded: nothing to tell then.
    PUNKNOWN adapterUnknown = GetDeviceExtension(deviceObject)->adapterUnknown;
    if (adapterUnknown != nullptr) {
      PUSBAUDIODEVICE device = nullptr;
      const NTSTATUS status =
          adapterUnknown->QueryInterface(IID_IUSBAudioDevice, reinterpret_cast<void**>(&device));
      if (NT_SUCCESS(status) && device != nullptr) {
        device->SurpriseRemoval();
        device->Release();
      } else {
        BlkTrace(TRACE_LEVEL_ERROR, "DispatchPnp: surprise removal, adapter query failed 0x%08x", status);
      }
    }
  }
  return PcDispatchIrp(deviceObject, irp);
}

}  // namespace drivers::bulk
