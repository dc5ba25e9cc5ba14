// IOCTL_INTERNAL_USB_SUBMIT_URB on a PDO: checks each URB's length, decodes it, builds the setup packets
// of control requests, and serves configuration, interface, pipe and transfer requests.
#include <algorithm>
#include <cstring>

#include "platform/usb/descriptor_walk.h"
#include "platform/usb/urb_functions.h"
#include "platform/usb/usb_port.h"

namespace platform::usb {

namespace {

// Returns a pointer into `config`'s own storage, so it stays valid only while that vector is alive
// and not reallocated; callers that keep a result past a move or copy turn it into an offset
// first.
const UCHAR* FindInterface(const std::vector<UCHAR>& config, UCHAR number, UCHAR alternate) {
  return FindInterfaceDescriptor(config.data(), config.data() + config.size(), number, alternate);
}

}  // namespace

// A mapped MDL takes precedence over the raw pointer. The mapping can come back null, so each
// caller rejects a null buffer whenever the transfer length is non-zero.
UCHAR* UsbPort::TransferBufferOf(PVOID buffer, PMDL mdl) {
  if (mdl) return static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  return static_cast<UCHAR*>(buffer);
}

// A null URB completes the IRP directly instead of through Finish, because there is no URB header
// to take a USBD status. Otherwise the order is: device presence, then the exact length for
// fixed-size functions, then the handler for the function.
NTSTATUS UsbPort::SubmitUrb(PIRP irp, PURB urb) {
  if (!urb) {
    irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    CompleteNow(irp);
    return STATUS_INVALID_PARAMETER;
  }
  const USHORT function = urb->UrbHeader.Function;
  {
    std::lock_guard guard(lock_);
    // The flags are read only under the lock and the lock is dropped before dispatch, so
    // SendControl checks IsGone again for each control transfer.
    if (gone_ || removed_) return Finish(irp, urb, USBD_STATUS_DEVICE_GONE);
  }
  // Only functions listed in kUrbFixedSizes are length-checked here; a listed function whose
  // header length differs by even one byte fails before it is decoded.
  if (const UrbFixedSize* row = FindUrbRow(kUrbFixedSizes, function);
      row && urb->UrbHeader.Length != row->length)
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);

  // Select-configuration, select-interface and abort-pipe fill this under lock_; it is drained
  // after the switch, with no lock held.
  TakenBack cancelled;
  USBD_STATUS status;
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      status = SelectConfiguration(urb, cancelled);
      break;
    case URB_FUNCTION_SELECT_INTERFACE:
      status = SelectInterface(urb, cancelled);
      break;
    case URB_FUNCTION_ABORT_PIPE:
      status = AbortPipe(urb, cancelled);
      break;
    // ResetPipe's flags are (clear host halt, clear device stall): the combined function does
    // both, and each single function does one.
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      status = ResetPipe(urb, true, true);
      break;
    case URB_FUNCTION_SYNC_RESET_PIPE:
      status = ResetPipe(urb, true, false);
      break;
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      status = ResetPipe(urb, false, true);
      break;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urb->UrbGetCurrentFrameNumber.FrameNumber = CurrentFrameNumber();
      status = USBD_STATUS_SUCCESS;
      break;
    case URB_FUNCTION_CONTROL_TRANSFER:
      status = ControlTransfer(urb);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      // Bulk, interrupt and isochronous transfers may pend, so they return their own NTSTATUS and
      // never reach CancelAll or Finish below.
      return BulkOrInterrupt(irp, urb);
    case URB_FUNCTION_ISOCH_TRANSFER:
      return Isochronous(irp, urb);
    default:
      // Get-descriptor functions are matched before vendor and class functions; a function in
      // neither table is answered as invalid.
      if (FindUrbRow(kUrbDescriptorRecipients, function)) {
        status = GetDescriptor(urb);
      } else if (FindUrbRow(kUrbRequestTypes, function)) {
        status = VendorOrClass(urb);
      } else {
        status = USBD_STATUS_INVALID_URB_FUNCTION;
      }
      break;
  }
  // Transfers taken back by the request complete (cancelled) before the request itself.
  CancelAll(cancelled, USBD_STATUS_CANCELED);
  return Finish(irp, urb, status);
}

// The model only ever sees a private stage vector, never the client's buffer. For IN requests the
// stage starts zero-filled at wLength bytes. On failure the length is 0. On IN success it is
// clipped to wLength: a model reporting 64 bytes for wLength 18 yields 18 copied back. On OUT
// success the length is the full wLength.
ControlResult UsbPort::SendControl(const SetupPacket& setup, UCHAR* buffer) {
  std::vector<UCHAR> stage(setup.wLength);
  if (!setup.IsIn() && setup.wLength) std::memcpy(stage.data(), buffer, setup.wLength);
  // A gone device never reaches the model, yet the failed request is still recorded on the wire
  // below.
  ControlResult r = IsGone() ? ControlResult{USBD_STATUS_DEVICE_GONE, 0} : model_->Control(setup, stage);
  if (!USBD_SUCCESS(r.status)) {
    r.length = 0;
  } else if (setup.IsIn()) {
    r.length = std::min<ULONG>(r.length, setup.wLength);
    if (r.length) std::memcpy(buffer, stage.data(), r.length);
  } else {
    r.length = setup.wLength;  // the host sent the whole data stage
  }
  // Trims the recorded data to the bytes that actually moved, so a failed request is recorded with
  // an empty data stage.
  stage.resize(r.length);
  wire_.Record({setup, r.status, r.length, std::move(stage)});
  return r;
}

// Builds a standard GET_DESCRIPTOR from the URB fields. The recipient comes from the table, and
// wValue packs type and index: a configuration descriptor (0x02) at index 0 gives 0x0200. The
// URB's length is then overwritten with the length actually returned.
USBD_STATUS UsbPort::GetDescriptor(PURB urb) {
  auto& r = urb->UrbControlDescriptorRequest;
  const UrbDescriptorRecipient* row = FindUrbRow(kUrbDescriptorRecipients, urb->UrbHeader.Function);
  UCHAR* buffer = TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL);
  // wLength is 16 bits, so any longer buffer is refused rather than truncated.
  if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength && !buffer))
    return USBD_STATUS_INVALID_PARAMETER;
  const SetupPacket setup{USB_MAKE_REQUEST_TYPE(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD, row->recipient),
                          USB_REQUEST_GET_DESCRIPTOR,
                          USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                          static_cast<USHORT>(r.TransferBufferLength)};
  const ControlResult result = SendControl(setup, buffer);
  r.TransferBufferLength = result.length;
  return result.status;
}

USBD_STATUS UsbPort::VendorOrClass(PURB urb) {
  auto& r = urb->UrbControlVendorClassRequest;
  const UrbRequestType* row = FindUrbRow(kUrbRequestTypes, urb->UrbHeader.Function);
  UCHAR* buffer = TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL);
  if (r.TransferBufferLength > 0xFFFF || (r.TransferBufferLength && !buffer))
    return USBD_STATUS_INVALID_PARAMETER;
  // Direction comes from the client's flag here, unlike bulk and interrupt transfers, where the
  // endpoint address decides it.
  const UCHAR direction =
      (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? BMREQUEST_DEVICE_TO_HOST : BMREQUEST_HOST_TO_DEVICE;
  // Class interface IN gives (1<<7)|(1<<5)|1 = 0xA1 before the client's reserved bits are ORed in.
  const SetupPacket setup{static_cast<UCHAR>(USB_MAKE_REQUEST_TYPE(direction, row->type, row->recipient) |
                                             r.RequestTypeReservedBits),
                          r.Request, r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
  const ControlResult result = SendControl(setup, buffer);
  r.TransferBufferLength = result.length;
  return result.status;
}

// The client's 8 setup bytes are sent as given, except that wLength is clipped to the buffer: a
// setup asking for 255 bytes with a 64-byte buffer moves at most 64.
USBD_STATUS UsbPort::ControlTransfer(PURB urb) {
  auto& r = urb->UrbControlTransfer;
  if (r.PipeHandle)
    return USBD_STATUS_INVALID_PIPE_HANDLE;  // only the default pipe carries control transfers
  SetupPacket setup = SetupPacket::FromBytes(std::span<const UCHAR, 8>(r.SetupPacket, 8));
  UCHAR* buffer = TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL);
  setup.wLength = static_cast<USHORT>(std::min<ULONG>(setup.wLength, r.TransferBufferLength));
  if (setup.wLength && !buffer) return USBD_STATUS_INVALID_PARAMETER;
  const ControlResult result = SendControl(setup, buffer);
  r.TransferBufferLength = result.length;
  return result.status;
}

// Every interface record is checked before any request reaches the device. SET_CONFIGURATION is
// then sent, followed by SET_INTERFACE for each non-zero alternate. Port state is replaced only
// after all of those succeed, so any early return leaves the old configuration, pipes and handle
// in place.
USBD_STATUS UsbPort::SelectConfiguration(PURB urb, TakenBack& cancelled) {
  auto& r = urb->UrbSelectConfiguration;
  // The bytes before the first interface record; a URB too short to hold them is refused.
  const size_t header = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  if (urb->UrbHeader.Length < header) return USBD_STATUS_INVALID_PARAMETER;

  // Sends SET_CONFIGURATION with value 0, then drops every pipe and handle; held transfers go into
  // `cancelled`.
  if (!r.ConfigurationDescriptor) {  // back to the unconfigured state
    const ControlResult result = SendControl({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr);
    if (!USBD_SUCCESS(result.status)) return result.status;
    std::lock_guard guard(lock_);
    DropPipesLocked(std::nullopt, cancelled);
    interfaces_.clear();
    configuration_.clear();
    configurationHandle_ = nullptr;
    r.ConfigurationHandle = nullptr;
    return USBD_STATUS_SUCCESS;
  }

  // The device's own copy of the configuration the client names by bConfigurationValue.
  const UCHAR value = r.ConfigurationDescriptor->bConfigurationValue;
  // Only bConfigurationValue is taken from the client's descriptor; the layout used from here on
  // is the device model's own copy.
  std::vector<UCHAR> config;
  // Scans indices until the model returns an empty descriptor; the bound of 255 keeps the UCHAR
  // counter from wrapping.
  for (UCHAR index = 0; index < 255; ++index) {
    std::vector<UCHAR> c = model_->ConfigurationDescriptor(index);
    if (c.empty()) break;
    // c[5] is bConfigurationValue, and the size check guarantees that byte exists.
    if (c.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && c[5] == value) {
      config = std::move(c);
      break;
    }
  }
  if (config.empty()) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;

  // The interface records: each names an alternate setting of the configuration and has room for its
  // pipes; together they fill the URB exactly.
  auto* base = reinterpret_cast<UCHAR*>(urb);
  // Offsets rather than pointers are stored, and they are rebased onto configuration_ once
  // `config` has been moved there.
  std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, size_t>> records;  // record, descriptor offset
  size_t at = header;
  // Each record must be at least the zero-pipe size and fit in what remains. Because every step
  // advances by a non-zero Length, the walk ends exactly at the URB's length: header H plus two
  // records of size S stops at H+2S.
  while (at < urb->UrbHeader.Length) {
    if (urb->UrbHeader.Length - at < GET_USBD_INTERFACE_SIZE(0)) return USBD_STATUS_INVALID_PARAMETER;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at);
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > urb->UrbHeader.Length - at)
      return USBD_STATUS_INVALID_PARAMETER;
    const UCHAR* d = FindInterface(config, info->InterfaceNumber, info->AlternateSetting);
    if (!d) return USBD_STATUS_INTERFACE_NOT_FOUND;
    // d[4] is the interface descriptor's bNumEndpoints; the client's record must have room for
    // that many pipe entries.
    if (info->Length < GET_USBD_INTERFACE_SIZE(d[4])) return USBD_STATUS_BUFFER_TOO_SMALL;
    records.emplace_back(info, d - config.data());
    at += info->Length;
  }

  // bmRequestType 0x00 means host-to-device, standard request, addressed to the device.
  ControlResult result = SendControl({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr);
  if (!USBD_SUCCESS(result.status)) return result.status;
  for (auto& [info, offset] : records) {
    // SET_CONFIGURATION leaves every interface at alternate 0, so only non-zero alternates need a
    // SET_INTERFACE (0x01: standard request to an interface, wIndex being the interface number).
    if (info->AlternateSetting == 0) continue;
    result = SendControl({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0},
                         nullptr);
    if (!USBD_SUCCESS(result.status)) return result.status;
  }

  // A fresh handle is issued on every successful selection, so handles from an earlier
  // configuration fail the equality check in SelectInterface.
  std::lock_guard guard(lock_);
  DropPipesLocked(std::nullopt, cancelled);
  interfaces_.clear();
  configuration_ = std::move(config);
  configurationHandle_ = NewHandle();
  r.ConfigurationHandle = configurationHandle_;
  for (auto& [info, offset] : records)
    OpenInterfaceLocked(configuration_, configuration_.data() + offset, info);
  return USBD_STATUS_SUCCESS;
}

// Copies configuration_ under the lock so the search and SET_INTERFACE can run unlocked. It then
// relocks and rechecks the handle before touching pipes.
USBD_STATUS UsbPort::SelectInterface(PURB urb, TakenBack& cancelled) {
  auto& r = urb->UrbSelectInterface;
  const size_t header = offsetof(_URB_SELECT_INTERFACE, Interface);
  // The URB must be exactly the header plus one interface record; no trailing or missing bytes are
  // accepted.
  if (urb->UrbHeader.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(0) ||
      r.Interface.Length < GET_USBD_INTERFACE_SIZE(0) || urb->UrbHeader.Length != header + r.Interface.Length)
    return USBD_STATUS_INVALID_PARAMETER;

  std::vector<UCHAR> config;
  {
    std::lock_guard guard(lock_);
    if (!configurationHandle_ || r.ConfigurationHandle != configurationHandle_)
      return USBD_STATUS_INVALID_PARAMETER;
    if (!interfaces_.count(r.Interface.InterfaceNumber)) return USBD_STATUS_INTERFACE_NOT_FOUND;
    config = configuration_;
  }
  const UCHAR* d = FindInterface(config, r.Interface.InterfaceNumber, r.Interface.AlternateSetting);
  if (!d) return USBD_STATUS_INTERFACE_NOT_FOUND;
  if (r.Interface.Length < GET_USBD_INTERFACE_SIZE(d[4])) return USBD_STATUS_BUFFER_TOO_SMALL;

  const ControlResult result = SendControl(
      {0x01, USB_REQUEST_SET_INTERFACE, r.Interface.AlternateSetting, r.Interface.InterfaceNumber, 0},
      nullptr);
  if (!USBD_SUCCESS(result.status)) return result.status;

  std::lock_guard guard(lock_);
  if (r.ConfigurationHandle != configurationHandle_)
    return USBD_STATUS_INVALID_PARAMETER;  // reconfigured meanwhile
  DropPipesLocked(r.Interface.InterfaceNumber, cancelled);
  // The offset taken in the copy is valid in configuration_ because, in the code shown here,
  // configuration_ is only replaced together with configurationHandle_, which the check above has
  // just confirmed.
  OpenInterfaceLocked(configuration_, configuration_.data() + (d - config.data()), &r.Interface);
  return USBD_STATUS_SUCCESS;
}

// Pipe state is emptied under lock_, then the model is told to abort with no lock held. The pipe
// stays open; SubmitUrb completes the taken transfers with USBD_STATUS_CANCELED afterwards.
USBD_STATUS UsbPort::AbortPipe(PURB urb, TakenBack& cancelled) {
  UCHAR endpoint;
  {
    std::lock_guard guard(lock_);
    auto it = pipes_.find(urb->UrbPipeRequest.PipeHandle);
    if (it == pipes_.end()) return USBD_STATUS_INVALID_PIPE_HANDLE;
    endpoint = it->second.endpoint.bEndpointAddress;
    cancelled.transfers.swap(it->second.pending);
    cancelled.iso.assign(it->second.iso.begin(), it->second.iso.end());
    it->second.iso.clear();
    it->second.scheduleEnd = 0;  // the aborted transfers' frames are free again
  }
  model_->Abort(endpoint);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbPort::ResetPipe(PURB urb, bool clearHostHalt, bool clearDeviceStall) {
  UCHAR endpoint;
  {
    std::lock_guard guard(lock_);
    auto it = pipes_.find(urb->UrbPipeRequest.PipeHandle);
    if (it == pipes_.end()) return USBD_STATUS_INVALID_PIPE_HANDLE;
    endpoint = it->second.endpoint.bEndpointAddress;
  }
  // The device's stall is cleared first with CLEAR_FEATURE to the endpoint (0x02: standard
  // request, endpoint recipient, wIndex being the address). If that fails, the host-side halt
  // stays set.
  if (clearDeviceStall) {
    const ControlResult result =
        SendControl({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, endpoint, 0}, nullptr);
    if (!USBD_SUCCESS(result.status)) return result.status;
  }
  if (clearHostHalt) {
    std::lock_guard guard(lock_);
    // The pipe is looked up again because lock_ was dropped during the control transfer and the
    // pipe may have been dropped meanwhile.
    auto it = pipes_.find(urb->UrbPipeRequest.PipeHandle);
    if (it == pipes_.end()) return USBD_STATUS_INVALID_PIPE_HANDLE;
    it->second.halted = false;
    // An isochronous stream starts afresh after a reset.
    if (it->second.iso.empty()) it->second.scheduleEnd = 0;
  }
  return USBD_STATUS_SUCCESS;
}

// The InFlight record is shared by this submitter and the completion callback. In DPC mode the IRP
// is marked pending before the model sees the transfer, and STATUS_PENDING is returned. Otherwise
// the phase decides, under the request lock, whether the transfer already completed inside Submit,
// in which case the IRP completes here with its own status, or whether it is left pended for the
// completion.
NTSTATUS UsbPort::BulkOrInterrupt(PIRP irp, PURB urb) {
  auto& r = urb->UrbBulkOrInterruptTransfer;
  UCHAR* buffer = TransferBufferOf(r.TransferBuffer, r.TransferBufferMDL);
  if (r.TransferBufferLength && !buffer) return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);

  auto request = std::make_shared<InFlight>();
  request->irp = irp;
  request->urb = urb;
  request->pipe = r.PipeHandle;
  request->mode = completion_;
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard guard(lock_);
    auto it = pipes_.find(r.PipeHandle);
    if (it == pipes_.end()) return Finish(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    Pipe& pipe = it->second;
    const UCHAR type = pipe.endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT)
      return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    // After a stall the host controller refuses the endpoint until the client resets the pipe.
    if (pipe.halted) return Finish(irp, urb, USBD_STATUS_ENDPOINT_HALTED);
    // The endpoint decides the direction; the client's direction flag does not.
    transfer = std::make_shared<Transfer>(pipe.endpoint.bEndpointAddress,
                                          std::span<UCHAR>(buffer, r.TransferBufferLength),
                                          (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0,
                                          [this, request](Transfer& t, USBD_STATUS status, ULONG actual) {
                                            OnTransferDone(*request, t, status, actual);
                                          });
    if (request->mode == CompletionMode::Dpc) IoMarkIrpPending(irp);
    pipe.pending.push_back(transfer);
    // Counted under lock_ before the model can see the transfer, so the count never misses a
    // completion.
    ++transfersOutstanding_;
  }
  model_->Submit(transfer);
  if (request->mode == CompletionMode::Dpc) return STATUS_PENDING;

  std::unique_lock guard(request->lock);
  if (request->phase == InFlight::DoneWhileSubmitting) {
    guard.unlock();
    const NTSTATUS status = irp->IoStatus.Status;
    CompleteNow(irp);
    return status;
  }
  // Setting Pended while holding the request lock tells the completion that the IRP is now the
  // completion's to finish.
  IoMarkIrpPending(irp);
  request->phase = InFlight::Pended;
  return STATUS_PENDING;
}

}  // namespace platform::usb
