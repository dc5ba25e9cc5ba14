// Driver objects as the PnP manager makes them for a loaded driver.
#include <cstring>
#include <new>

#include "platform/km/io_internal.h"

namespace {
// Value stored in each driver object's Type field.
constexpr CSHORT kIoTypeDriver = 4;

// The object, its extension and both name strings share one allocation, so the UNICODE_STRING
// buffers that point into the strings stay valid until the whole block is deleted.
struct DriverObjectBlock {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  std::u16string name;
  std::u16string serviceKeyName;
};

}  // namespace

namespace platform::km::io {

// Default handler for every major function: completes the IRP with no bytes transferred and
// returns the same failure status it stored.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

PDRIVER_OBJECT CreateDriverObject(std::u16string_view name) {
  auto* block = new DriverObjectBlock();
  std::memset(static_cast<void*>(&block->object), 0, sizeof(block->object));
  std::memset(static_cast<void*>(&block->extension), 0, sizeof(block->extension));
  // DriverName becomes the prefix plus the service name; for "Foo" it is 11 characters, so Length
  // is 22 bytes.
  block->name = u"\\Driver\\";
  block->name += name;
  block->serviceKeyName.assign(name);
  DRIVER_OBJECT& d = block->object;
  d.Type = kIoTypeDriver;
  d.Size = sizeof(DRIVER_OBJECT);
  d.DriverExtension = &block->extension;
  block->extension.DriverObject = &d;
  block->extension.ServiceKeyName.Buffer = block->serviceKeyName.data();
  // Lengths are in bytes and count no terminating null: "Foo" gives 6.
  block->extension.ServiceKeyName.Length = static_cast<USHORT>(block->serviceKeyName.size() * sizeof(WCHAR));
  block->extension.ServiceKeyName.MaximumLength = block->extension.ServiceKeyName.Length;
  d.DriverName.Buffer = block->name.data();
  d.DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
  d.DriverName.MaximumLength = d.DriverName.Length;
  // Every one of the MajorFunction entries starts at InvalidDeviceRequest.
  for (auto& f : d.MajorFunction) f = InvalidDeviceRequest;
  // Ownership of the block passes to the object: the callback given to objects::Create deletes it,
  // so the block must not be freed anywhere else.
  platform::km::objects::Create(&d, *IoDriverObjectType, [block](void*) { delete block; });
  return &d;
}

// Drops one reference; the block goes only when the callback passed at creation runs.
void DeleteDriverObject(PDRIVER_OBJECT DriverObject) { ObDereferenceObject(DriverObject); }

}  // namespace platform::km::io
