// Device objects and device stacks.
#include <cstring>
#include <deque>
#include <new>

#include "platform/km/io_internal.h"
#include "platform/km/irql.h"
#include "platform/km/poison.h"
#include "platform/km/rtl_string.h"

using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace {
// Type code stamped on every device object that IoCreateDevice builds.
constexpr CSHORT kIoTypeDevice = 3;
// Alignment of each part of a device allocation; the same value must be passed to the aligned
// operator delete that frees it.
constexpr size_t kExtensionAlignment = 16;

// Rounds up to a multiple of 16, which works only because the alignment is a power of two: 17
// gives (17+15)&~15 = 32, and 16 stays 16.
size_t AlignUp(size_t n) { return (n + kExtensionAlignment - 1) & ~(kExtensionAlignment - 1); }

// Named devices, so that IoCreateDevice can refuse a name already in use; keys are upper-cased, so
// "\Device\Foo" and "\device\FOO" collide.
struct Names {
  std::mutex lock;
  std::unordered_map<std::u16string, PDEVICE_OBJECT> byName;  // upper-cased
};
Names& DeviceNames() {
  static auto* n = new Names();
  return *n;
}

// Folds only ASCII a–z; any other character is left as it is and compared exactly.
std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return s;
}

// Device objects whose last reference went: their memory is kept back (poisoned under AddressSanitizer)
// for a while, so a routine handed one names it instead of reading memory another allocation owns.
constexpr std::size_t kFreedDevices = 256;
// What is kept of a quarantined device so that a later report can give its size and name.
struct FreedDevice {
  std::size_t bytes;
  std::u16string name;
};
// sizes holds every live device's allocation size, keyed by address; devices and order hold the
// quarantined ones, oldest at the front of order, at most kFreedDevices of them.
struct Freed {
  std::mutex lock;
  std::unordered_map<const void*, std::size_t> sizes;  // every device object: its allocation's size
  std::unordered_map<const void*, FreedDevice> devices;
  std::deque<void*> order;
};
Freed& FreedDevices() {
  static auto* f = new Freed();
  return *f;
}

// Destructor handed to objects::Create, so it runs when the last reference goes rather than at
// IoDeleteDevice. The name is moved out before the internal extension is destroyed so reports can
// still show it. The memory is poisoned and queued, not freed; once the queue passes 256 entries
// the oldest is really freed.
void DestroyDevice(void* object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  DEVOBJ_EXTENSION* ext = device->DeviceObjectExtension;
  std::u16string name = std::move(ext->name);
  ext->~DEVOBJ_EXTENSION();
  void* evicted = nullptr;
  std::size_t evictedBytes = 0;
  {
    auto& f = FreedDevices();
    std::lock_guard<std::mutex> g(f.lock);
    std::size_t bytes = f.sizes[object];
    f.sizes.erase(object);
    f.devices[object] = FreedDevice{bytes, std::move(name)};
    f.order.push_back(object);
    POISON(object, bytes);
    if (f.order.size() > kFreedDevices) {
      evicted = f.order.front();
      f.order.pop_front();
      evictedBytes = f.devices[evicted].bytes;
      f.devices.erase(evicted);
    }
  }
  if (evicted) {
    // The evicted block is unpoisoned before it goes back to the allocator, and this happens
    // outside the lock.
    UNPOISON(evicted, evictedBytes);
    ::operator delete(evicted, std::align_val_t(kExtensionAlignment));
  }
}

// Walks the driver's singly linked device list through pointer-to-pointer, so removing the head
// needs no special case; IoDeleteDevice calls it with StackLock held.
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

namespace {
// For the sanitizer's report on a driver's own access to a freed device object.
std::string DescribeFreedDevice(const void* address) {
  // try_to_lock means a report raised while this lock is busy gets no description, rather than
  // blocking. Any address inside a quarantined allocation matches, driver extension included.
  auto& f = FreedDevices();
  std::unique_lock<std::mutex> g(f.lock, std::try_to_lock);
  if (!g.owns_lock()) return {};
  const auto* at = static_cast<const char*>(address);
  for (const auto& [device, freed] : f.devices) {
    const auto* start = static_cast<const char*>(device);
    if (at >= start && at < start + freed.bytes)
      return "inside device object " + Hex(device) +
             (freed.name.empty() ? "" : " (" + platform::km::ToUtf8(freed.name.data(), freed.name.size()) + ")") +
             ", freed after IoDeleteDevice and its last reference";
  }
  return {};
}

// The comma expression registers the describer during static initialisation; the bool exists only
// to carry that call.
[[maybe_unused]] const bool kDescriberAdded = (platform::verifier::AddFreedMemoryDescriber(DescribeFreedDevice), true);
}  // namespace

namespace platform::km::io::detail {
// Guards AttachedDevice/AttachedTo links, every driver's DeviceObject list and deletePending;
// never destroyed, like the other tables here.
std::mutex& StackLock() {
  static auto* m = new std::mutex();
  return *m;
}

// True for any device not in quarantine; a device already evicted from it is no longer recognised.
// The report text is built under the lock, but Stop runs after the lock is released.
bool DeviceNotFreed(PDEVICE_OBJECT device, const char* what) {
  std::string text;
  {
    auto& f = FreedDevices();
    std::lock_guard<std::mutex> g(f.lock);
    auto it = f.devices.find(device);
    if (it == f.devices.end()) return true;
    text = std::string(what) + " on device object " + Hex(device) +
           (it->second.name.empty() ? "" : " (" + platform::km::ToUtf8(it->second.name.data(), it->second.name.size()) + ")") +
           ", freed: IoDeleteDevice deleted it and its last reference is gone";
  }
  Stop(StopCode::UseAfterFree, text);
  return false;
}
}  // namespace platform::km::io::detail

// One aligned allocation holds the DEVICE_OBJECT, the internal extension and the driver's
// extension, each on a 16-byte boundary. If DEVICE_OBJECT were 200 bytes and the internal
// extension 72, the offsets would be 208 and AlignUp(280) = 288, for a total of 288 +
// DeviceExtensionSize.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  *DeviceObject = nullptr;
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice")) return STATUS_INVALID_DEVICE_STATE;
  if (!DriverObject) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  // Length counts bytes, so it is halved to get UTF-16 units.
  if (DeviceName && DeviceName->Length > 0)
    name.assign(DeviceName->Buffer, DeviceName->Length / sizeof(WCHAR));
  size_t extOffset = AlignUp(sizeof(DEVICE_OBJECT));
  size_t devExtOffset = AlignUp(extOffset + sizeof(DEVOBJ_EXTENSION));
  size_t total = devExtOffset + DeviceExtensionSize;
  void* memory = ::operator new(total, std::align_val_t(kExtensionAlignment), std::nothrow);
  if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(memory, 0, total);
  {
    auto& f = FreedDevices();
    std::lock_guard<std::mutex> g(f.lock);
    // The size is recorded before the object can be reached, because DestroyDevice looks it up
    // there when the last reference goes.
    f.sizes[memory] = total;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(memory);
  auto* ext = new (static_cast<char*>(memory) + extOffset) DEVOBJ_EXTENSION{device, nullptr, false, name, 0, {}};
  if (!name.empty()) {
    auto& n = DeviceNames();
    std::lock_guard<std::mutex> g(n.lock);
    // On a duplicate name the object was never handed to the object manager, so it is torn down
    // here directly instead of going through DestroyDevice.
    if (!n.byName.emplace(Upper(name), device).second) {
      ext->~DEVOBJ_EXTENSION();
      {
        auto& f = FreedDevices();
        std::lock_guard<std::mutex> fg(f.lock);
        f.sizes.erase(memory);
      }
      ::operator delete(memory, std::align_val_t(kExtensionAlignment));
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  device->Type = kIoTypeDevice;
  // The internal extension is not counted in Size.
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->DeviceExtension = DeviceExtensionSize ? static_cast<char*>(memory) + devExtOffset : nullptr;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  // A lone device has one stack location; IoAttachDeviceToDeviceStack raises this for devices
  // above.
  device->StackSize = 1;
  device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
  device->DeviceObjectExtension = ext;
  // Gives the object its creation reference, which IoDeleteDevice drops.
  platform::km::objects::Create(device, *IoDeviceObjectType, DestroyDevice);
  {
    std::lock_guard<std::mutex> g(StackLock());
    device->NextDevice = DriverObject->DeviceObject;  // newest first, as Windows links them
    DriverObject->DeviceObject = device;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// Under StackLock it first rejects a second delete, then clears any lower attachment, then marks
// the device delete-pending so no new device can attach on top, and unlinks it from its driver.
// After that it frees the name and drops the creation reference.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceNotFreed(DeviceObject, "IoDeleteDevice")) return;
  DEVOBJ_EXTENSION* ext = Ext(DeviceObject);
  {
    std::lock_guard<std::mutex> g(StackLock());
    if (ext->deletePending) {
      // This returns before the dereference, so a repeated call never drops the creation reference
      // twice.
      Stop(StopCode::IrpMisuse, "IoDeleteDevice of device " + Hex(DeviceObject) + " twice");
      return;
    }
    // Deleting a device still on a stack leaves its neighbours pointing at freed memory.
    if (ext->AttachedTo) {
      Stop(StopCode::IrpMisuse, "IoDeleteDevice of device " + Hex(DeviceObject) +
                                    " still attached to a lower device (IoDetachDevice first)");
      // After the report the link is cut both ways anyway, so the lower device's AttachedDevice no
      // longer names this one.
      Ext(ext->AttachedTo)->DeviceObject->AttachedDevice = nullptr;
      ext->AttachedTo = nullptr;
    }
    // A device above may still be attached: a bus driver deletes its PDO while handling the removal
    // request, before the function driver above detaches. The memory stays while references exist.
    ext->deletePending = true;
    UnlinkFromDriver(DeviceObject);
  }
  // Once the name is erased, a new IoCreateDevice can use it again even while references keep this
  // object alive.
  if (!ext->name.empty()) {
    auto& n = DeviceNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.byName.erase(Upper(ext->name));
  }
  ObDereferenceObject(DeviceObject);  // the creation reference; references others hold keep the memory
}

// Attaches to the current top of the stack, not necessarily to TargetDevice, and returns that top
// device. StackSize grows by one per layer: a PDO has 1, a function driver on it 2, and a filter
// above that 3. Alignment takes the stricter of the two. Returns null if the top is pending
// deletion.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  if (!DeviceNotFreed(SourceDevice, "IoAttachDeviceToDeviceStack") ||
      !DeviceNotFreed(TargetDevice, "IoAttachDeviceToDeviceStack"))
    return nullptr;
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

// Detaches only the single device directly above TargetDevice; anything higher stays attached to
// that device.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  if (!DeviceNotFreed(TargetDevice, "IoDetachDevice")) return;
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

// No reference is taken, so the caller may not keep the pointer past the device's deletion.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceNotFreed(DeviceObject, "IoGetAttachedDevice")) return nullptr;
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  return top;
}

// The reference is taken while StackLock still holds the stack's shape; the caller releases it
// with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceNotFreed(DeviceObject, "IoGetAttachedDeviceReference")) return nullptr;
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  ObReferenceObject(top);
  return top;
}

// Walks down through AttachedTo to the bottom, usually the PDO, and returns it referenced.
PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceNotFreed(DeviceObject, "IoGetDeviceAttachmentBaseRef")) return nullptr;
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT base = DeviceObject;
  while (Ext(base)->AttachedTo) base = Ext(base)->AttachedTo;
  ObReferenceObject(base);
  return base;
}

// One level down only, referenced; null for the bottom of a stack.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  if (!DeviceNotFreed(DeviceObject, "IoGetLowerDeviceObject")) return nullptr;
  std::lock_guard<std::mutex> g(StackLock());
  PDEVICE_OBJECT lower = Ext(DeviceObject)->AttachedTo;
  if (lower) ObReferenceObject(lower);
  return lower;
}
