// Device objects and device stacks.
#include <cstring>
#include <new>

#include "platform/km/io_internal.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace {
constexpr CSHORT kIoTypeDevice = 3;
constexpr size_t kExtensionAlignment = 16;

size_t AlignUp(size_t n) { return (n + kExtensionAlignment - 1) & ~(kExtensionAlignment - 1); }

struct Names {
  std::mutex lock;
  std::unordered_map<std::u16string, PDEVICE_OBJECT> byName;  // upper-cased
};
Names& DeviceNames() {
  static auto* n = new Names();
  return *n;
}

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return s;
}

void DestroyDevice(void* object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  DEVOBJ_EXTENSION* ext = device->DeviceObjectExtension;
  ext->~DEVOBJ_EXTENSION();
  ::operator delete(object, std::align_val_t(kExtensionAlignment));
}

void UnlinkFromDriver(PDEVICE_OBJECT device) {
  PDRIVER_OBJECT driver = device->DriverObject;
  if (!driver) return;
  for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
    if (*p == device) {
      *p = device->NextDevice;
      break;
    }
  }
  device->NextDevice = nullptr;
}
}  // namespace

namespace platform::km::io::detail {
std::mutex& StackLock() {
  static auto* m = new std::mutex();
  return *m;
}
}  // namespace platform::km::io::detail

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  *DeviceObject = nullptr;
  if (!DriverObject) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (DeviceName && DeviceName->Length > 0)
    name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
  size_t extOffset = AlignUp(sizeof(DEVICE_OBJECT));
  size_t devExtOffset = AlignUp(extOffset + sizeof(DEVOBJ_EXTENSION));
  size_t total = devExtOffset + DeviceExtensionSize;
  void* memory = ::operator new(total, std::align_val_t(kExtensionAlignment), std::nothrow);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(memory, 0, total);
  auto* device = static_cast<PDEVICE_OBJECT>(memory);
  auto* ext = new (static_cast<char*>(memory) + extOffset) DEVOBJ_EXTENSION{device, nullptr, false, name};
  if (!name.empty()) {
    auto& n = DeviceNames();
    std::lock_guard<std::mutex> g(n.lock);
    if (!n.byName.emplace(Upper(name), device).second) {
      ext->~DEVOBJ_EXTENSION();
      ::operator delete(memory, std::align_val_t(kExtensionAlignment));
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  device->Type = kIoTypeDevice;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->DeviceExtension = DeviceExtensionSize ? static_cast<char*>(memory) + devExtOffset : nullptr;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  device->StackSize = 1;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->DeviceObjectExtension = ext;
  platform::km::objects::Create(device, *IoDeviceObjectType, DestroyDevice);
  {
    std::lock_guard<std::mutex> g(StackLock());
    device->NextDevice = DriverObject->DeviceObject;  // newest first, as Windows links them
    DriverObject->DeviceObject = device;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  DEVOBJ_EXTENSION* ext = Ext(DeviceObject);
  {
    std::lock_guard<std::mutex> g(StackLock());
    if (ext->deletePending) {
      Stop(StopCode::IrpMisuse, "IoDeleteDevice of device " + Hex(DeviceObject) + " twice");
      return;
    }
    // Deleting a device still on a stack leaves its neighbours pointing at freed memory.
    if (ext->AttachedTo) {
      Stop(StopCode::IrpMisuse, "IoDeleteDevice of device " + Hex(DeviceObject) +
                                    " still attached to a lower device (IoDetachDevice first)");
      Ext(ext->AttachedTo)->DeviceObject->AttachedDevice = nullptr;
      ext->AttachedTo = nullptr;
    }
    // A device above may still be attached: a bus driver deletes its PDO while handling the removal
    // request, before the function driver above detaches. The memory stays while references exist.
    ext->deletePending = true;
    UnlinkFromDriver(DeviceObject);
  }
  if (!ext->name.empty()) {
    auto& n = DeviceNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.byName.erase(Upper(ext->name));
  }
  ObDereferenceObject(DeviceObject);  // the creation reference; references others hold keep the memory
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (Ext(top)->deletePending) return nullptr;
  top->AttachedDevice = SourceDevice;
  Ext(SourceDevice)->AttachedTo = top;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
  if (!above) {
    Stop(StopCode::IrpMisuse,
         "IoDetachDevice of device " + Hex(TargetDevice) + ", which has nothing attached");
    return;
  }
  Ext(above)->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  return top;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  ObReferenceObject(top);
  return top;
}

PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT base = DeviceObject;
  while (Ext(base)->AttachedTo) base = Ext(base)->AttachedTo;
  ObReferenceObject(base);
  return base;
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT lower = Ext(DeviceObject)->AttachedTo;
  if (lower) ObReferenceObject(lower);
  return lower;
}
