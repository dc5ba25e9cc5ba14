/*
 * Records each device-control and write request that reaches the bulk kernel driver, then passes
 * it on. The constructor saves the driver object's two dispatch entries in file-scope globals and
 * points both at Record; the destructor puts the saved ones back. Record copies the request's
 * details into a shared vector under a mutex before calling the saved routine. The query methods
 * copy that vector under the lock and filter the copy.
 */
#include "tests/asio/bulk/channel_log.h"

#include <cstring>

#include "platform/km/clock.h"

namespace bulk_asio_test {

namespace {

std::mutex lock;
std::vector<ChannelRequest> requests;
PDRIVER_DISPATCH originalControl = nullptr;
PDRIVER_DISPATCH originalWrite = nullptr;

// Buffered-I/O devices get write data in the system buffer; otherwise it is mapped from the MDL,
// and null means there is no data to read.
const void* WriteData(PDEVICE_OBJECT device, PIRP irp) {
  if ((device->Flags & DO_BUFFERED_IO) != 0) return irp->AssociatedIrp.SystemBuffer;
  if (irp->MdlAddress == nullptr) return nullptr;
  return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ChannelRequest r;
  r.major = stack->MajorFunction;
  r.device = device;
  r.time = platform::km::clock::Now();
  if (r.major == IRP_MJ_DEVICE_CONTROL) {
    r.code = stack->Parameters.DeviceIoControl.IoControlCode;
    r.length = stack->Parameters.DeviceIoControl.InputBufferLength;
    // The codes of the private channel carry their input in the system buffer.
    if (irp->AssociatedIrp.SystemBuffer != nullptr && r.length > 0) {
      // Only the first 16 bytes are kept: a 40-byte input copies 16.
      std::memcpy(r.input, irp->AssociatedIrp.SystemBuffer, r.length < sizeof r.input ? r.length : sizeof r.input);
      // The unused bytes of `input` stay zero, so a 2-byte input reads here as that u16
      // zero-extended.
      std::memcpy(&r.value, r.input, sizeof r.value);
    }
  } else {
    r.length = stack->Parameters.Write.Length;
    const void* data = WriteData(device, irp);
    // A write shorter than 4 bytes leaves firstWord at 0.
    if (data != nullptr && r.length >= 4) std::memcpy(&r.firstWord, data, 4);
  }
  {
    std::lock_guard guard(lock);
    requests.push_back(r);
  }
  // The request is logged before it is forwarded, so it appears in the log even if the driver
  // completes it at once.
  return (r.major == IRP_MJ_DEVICE_CONTROL ? originalControl : originalWrite)(device, irp);
}

}  // namespace

ChannelLog::ChannelLog(PDEVICE_OBJECT fdo) : driver_(fdo->DriverObject) {
  Clear();
  // The saved routines are file-scope globals, so a second live log would save Record as the
  // original.
  originalControl = driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL];
  originalWrite = driver_->MajorFunction[IRP_MJ_WRITE];
  driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &Record;
  driver_->MajorFunction[IRP_MJ_WRITE] = &Record;
}

ChannelLog::~ChannelLog() {
  driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = originalControl;
  driver_->MajorFunction[IRP_MJ_WRITE] = originalWrite;
}

std::vector<ChannelRequest> ChannelLog::Requests() const {
  std::lock_guard guard(lock);
  return requests;
}

std::vector<std::uint32_t> ChannelLog::Codes() const {
  std::vector<std::uint32_t> codes;
  for (const auto& r : Requests())
    if (r.major == IRP_MJ_DEVICE_CONTROL) codes.push_back(r.code);
  return codes;
}

std::vector<ChannelRequest> ChannelLog::Controls(std::uint32_t code) const {
  std::vector<ChannelRequest> found;
  for (const auto& r : Requests())
    if (r.major == IRP_MJ_DEVICE_CONTROL && r.code == code) found.push_back(r);
  return found;
}

std::vector<ChannelRequest> ChannelLog::Writes() const {
  std::vector<ChannelRequest> found;
  for (const auto& r : Requests())
    if (r.major == IRP_MJ_WRITE) found.push_back(r);
  return found;
}

void ChannelLog::Clear() {
  std::lock_guard guard(lock);
  requests.clear();
}

}  // namespace bulk_asio_test
