// The PnP manager.
#include "platform/km/pnp.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/km/device_interface.h"
#include "platform/km/dpc.h"
#include "platform/km/io_internal.h"
#include "platform/km/pnp_internal.h"
#include "platform/km/registry.h"
#include "platform/km/unload_checks.h"
#include "platform/trace/debug_print.h"
#include "platform/trace/etw.h"

namespace reg = platform::registry;
using platform::verifier::StopCode;
using namespace platform::km::io::detail;

namespace platform::km::pnp {

namespace {

// One loaded driver, owned by Manager::drivers under its upper-cased service name. It is unloaded
// when `devices` drops back to zero.
struct Driver {
  std::u16string service;
  void* library = nullptr;  // dlopen handle; null for an entry linked into the program
  // An address inside the driver's code: `image.moduleAddress` when given, otherwise the
  // DriverEntry pointer. Leak checks, leftover timers and threads, and module sharing are all
  // found from it.
  const void* moduleAddress = nullptr;
  PDRIVER_OBJECT object = nullptr;
  std::u16string registryPath;
  // Points into `registryPath`'s buffer and is passed to DriverEntry. The Driver lives on the heap
  // behind a unique_ptr, so moving it into the map does not move that buffer.
  UNICODE_STRING registryPathString{};
  size_t devices = 0;  // devices whose AddDevice succeeded and that are not removed yet
  NTSTATUS entryStatus = STATUS_SUCCESS;
};

// One PDO the bus has reported and not yet removed. Callers copy it out under `data` before
// working on it outside the lock.
struct Device {
  PDEVICE_OBJECT pdo;
  std::u16string instanceId;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string service;
  DeviceState state = DeviceState::Added;
  bool removalVetoed = false;
  // Stays STATUS_PENDING until a start is tried. It becomes STATUS_NOT_FOUND when no service
  // matches, otherwise the load, AddDevice or start status.
  NTSTATUS startStatus = STATUS_PENDING;
  // Full class-key path; empty for a device that has no service.
  std::u16string softwareKey;
  bool added = false;  // AddDevice succeeded: counts in its driver's devices
};

// `operation` is recursive because QueryRemoveDevice calls DeviceRemoved while holding it, and the
// removal lambda takes it again.
struct Manager {
  std::recursive_mutex operation;  // serialises PnP operations, as Windows' PnP thread does
  std::mutex data;                 // guards the tables below; never held while calling a driver
  std::vector<Device> devices;
  std::map<std::u16string, std::unique_ptr<Driver>> drivers;  // by upper-cased service name
  std::map<std::u16string, DriverImage> images;
  UnloadReport lastUnload;
  DeviceInstaller installer;
};
// Allocated once and never destroyed, so it stays usable while other static objects are being torn
// down.
Manager& M() {
  static auto* m = new Manager();
  return *m;
}

// ASCII-only case folding, e.g. u"UsbAudio" becomes u"USBAUDIO"; other characters pass through.
// Drivers and images are keyed by this form, so lookups ignore ASCII case.
std::u16string Upper(std::u16string_view s) {
  std::u16string u(s);
  for (auto& c : u)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return u;
}

// For messages only: each character at or above 0x80 becomes '?'.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Copies each byte into one char16_t; used for ASCII text such as index numbers and paths.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::u16string ServicePath(std::u16string_view name) {
  return std::u16string(platform::km::registry::kServicesPath) + u"\\" + std::u16string(name);
}

// Stores the 4 bytes of `v` in native byte order.
void SetDword(const reg::Key& key, std::u16string_view name, ULONG v) {
  reg::Tree().SetValue(key, name, REG_DWORD, &v, 4);
}

// The stored size counts the terminating null, e.g. u"ab" is stored as 6 bytes.
void SetString(const reg::Key& key, std::u16string_view name, ULONG type, std::u16string_view text) {
  std::u16string s(text);
  reg::Tree().SetValue(key, name, type, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
}

// Builds the REG_MULTI_SZ block: each string ends in a null, plus one final null. {u"a", u"b"}
// gives a\0b\0\0, i.e. 5 characters or 10 bytes; an empty list stores a single null.
void SetMultiString(const reg::Key& key, std::u16string_view name, const std::vector<std::u16string>& list) {
  std::u16string block;
  for (const auto& s : list) {
    block += s;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  reg::Tree().SetValue(key, name, REG_MULTI_SZ, block.data(), block.size() * sizeof(WCHAR));
}

// Only REG_SZ and REG_EXPAND_SZ are accepted. Trailing nulls are stripped, so a stored u"x\0"
// reads back as u"x"; an odd trailing byte is dropped.
bool GetString(const reg::Key& key, std::u16string_view name, std::u16string* out) {
  reg::Value v;
  if (!NT_SUCCESS(reg::Tree().QueryValue(key, name, &v)) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
    return false;
  out->assign(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / sizeof(WCHAR));
  while (!out->empty() && out->back() == u'\0') out->pop_back();
  return true;
}

// The first hardware id the driver database maps to a service.
std::u16string FindService(const std::vector<std::u16string>& ids) {
  // The list order decides: the first id with a database key and a non-empty Service value wins.
  // Ids without either are skipped, and the result is empty when none match.
  for (const auto& id : ids) {
    reg::Key key;
    if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, std::u16string(kDriverDatabasePath) + u"\\" + id, &key)))
      continue;
    std::u16string service;
    if (GetString(key, u"Service", &service) && !service.empty()) return service;
  }
  return {};
}

// The device's software key, made on its first arrival with a driver and kept across arrivals.
std::u16string SoftwareKeyFor(const reg::Key& enumKey) {
  std::u16string driverValue;
  if (GetString(enumKey, u"Driver", &driverValue) && !driverValue.empty())
    return std::u16string(kClassPath) + u"\\" + driverValue;
  reg::Key classKey;
  reg::Tree().CreateKey(nullptr, std::u16string(kClassPath) + u"\\" + std::u16string(kMediaClassGuid),
                        &classKey);
  for (unsigned n = 0;; ++n) {
    char buf[8];
    // Zero-padded to four digits, as class instance keys are named.
    std::snprintf(buf, sizeof buf, "%04u", n);
    std::u16string index = Widen(buf);
    reg::Key existing;
    if (NT_SUCCESS(reg::Tree().OpenKey(classKey, index, &existing))) continue;
    reg::Key created;
    reg::Tree().CreateKey(classKey, index, &created);
    driverValue = std::u16string(kMediaClassGuid) + u"\\" + index;
    SetString(enumKey, u"Driver", REG_SZ, driverValue);
    return std::u16string(kClassPath) + u"\\" + driverValue;
  }
}

// Caller holds `data`. The pointer points into the vector, so it is valid only until the next
// push_back or erase; it is never kept past the lock.
Device* FindByPdo(PDEVICE_OBJECT pdo) {
  for (auto& d : M().devices)
    if (d.pdo == pdo) return &d;
  return nullptr;
}

// Caller holds `data`; the lookup ignores ASCII case through Upper.
Driver* FindDriver(std::u16string_view service) {
  auto it = M().drivers.find(Upper(service));
  return it == M().drivers.end() ? nullptr : it->second.get();
}

// A PnP request sent to the top of the PDO's stack; the PDO completes it.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, PCM_RESOURCE_LIST resources = nullptr) {
  // The top of the stack comes back referenced; both exit paths drop that reference.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  // The IRP's allocating code is recorded as SendPnp, not any driver module.
  PIRP irp = AllocateManagedIrp(top->StackSize, reinterpret_cast<const void*>(&SendPnp));
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (minor == IRP_MN_START_DEVICE) {
    next->Parameters.StartDevice.AllocatedResources = resources;
    next->Parameters.StartDevice.AllocatedResourcesTranslated = resources;
  }
  // Drivers that do not handle the minor pass this status back unchanged, so callers treat
  // STATUS_NOT_SUPPORTED as "nobody objected".
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a PnP request starts with: nobody handled it yet
  IO_STATUS_BLOCK iosb{};
  // Blocks until the stack completes the IRP and returns its final status.
  NTSTATUS status = SendAndWait(top, irp, &iosb);
  ObDereferenceObject(top);
  return status;
}

// True when another loaded driver runs the code of `d`'s module (one image installed under several
// services). What the module holds may then be that driver's, and the module stays mapped, so the checks
// by module wait for the last of its drivers.
bool ModuleServesAnotherDriver(const Driver& d) {
  // A module that cannot be resolved has a null base and counts as unshared.
  const void* base = ModuleOf(d.moduleAddress).base;
  if (base == nullptr) return false;
  std::lock_guard<std::mutex> g(M().data);
  // Unload runs after `d` has already left the map (or before it was ever inserted), so any match
  // here is a genuinely different driver.
  for (const auto& [key, other] : M().drivers)
    if (other.get() != &d && ModuleOf(other->moduleAddress).base == base) return true;
  return false;
}

// Pool blocks and trace registrations are owned by module; outstanding IRPs by driver object, and by
// module only for IRPs the module allocated.
void ReportLeaks(Driver& d, bool moduleStays, UnloadReport* report) {
  std::string who = "driver " + Narrow(d.service);
  // A shared module's pool and trace registrations may belong to the other driver, so only IRPs
  // tied to this driver object are checked.
  if (moduleStays) {
    report->leakedIrps = platform::km::io::VerifyNoIrpsAtUnload(d.object, nullptr, who);
    return;
  }
  auto blocks = platform::km::pool::OutstandingAt(d.moduleAddress);
  if (!blocks.empty()) {
    std::string text =
        who + " unloaded with " + std::to_string(blocks.size()) + " pool block(s) still allocated:";
    for (const auto& b : blocks)
      text += "\n  tag '" + platform::km::pool::TagText(b.tag) + "' " + std::to_string(b.size) +
              " bytes at " + Hex(b.address);
    // Raises a verifier stop listing every block's tag, size and address; the count is still
    // recorded afterwards.
    Stop(StopCode::PoolLeak, text);
  }
  report->leakedPoolBlocks = blocks.size();
  report->leakedIrps = platform::km::io::VerifyNoIrpsAtUnload(d.object, d.moduleAddress, who);
  auto regs = platform::trace::RegistrationsAt(d.moduleAddress);
  if (!regs.empty()) {
    std::string text =
        who + " unloaded with " + std::to_string(regs.size()) + " trace provider(s) still registered:";
    for (const auto& r : regs) text += "\n  provider " + Narrow(platform::km::io::GuidToString(r.provider));
    Stop(StopCode::TraceRegistrationLeak, text);
  }
  report->leakedTraceRegistrations = regs.size();
}

// Drops a driver: its unload routine (when it got that far), the verifier's checks, its code.
void Unload(std::unique_ptr<Driver> d, bool callUnload) {
  // Called without `data` held, because the driver's unload routine runs from here.
  UnloadReport report;
  report.service = d->service;
  // Runs before the unload routine, while the driver's code is certainly still mapped.
  platform::km::io::FlushWorkItems();
  if (callUnload) {
    // A leftover device object raises a stop, but the unload carries on.
    if (d->object->DeviceObject)
      Stop(StopCode::Other, "driver " + Narrow(d->service) + " unloads with device objects it never deleted");
    if (d->object->DriverUnload) {
      d->object->DriverUnload(d->object);
      report.unloadRoutineCalled = true;
    }
  }
  // Nothing of the driver may run once its code is gone: its timers leave the queue, then the DPCs it left
  // queued run. A system thread of its still running keeps the code mapped.
  const bool moduleStays = ModuleServesAnotherDriver(*d);
  platform::km::detail::LeftBehind left;
  // Skipped for a shared module, since the other driver's timers and threads would be torn down
  // too.
  if (!moduleStays)
    left = platform::km::detail::StopLeftBehind("driver " + Narrow(d->service), d->moduleAddress);
  report.timersLeftSet = left.timers;
  report.systemThreadsLeftRunning = left.systemThreads;
  report.timerResolutionRequestsLeft = left.resolutionRequests;
  report.leakedHandles = left.handles;
  // Runs after the timers are stopped, so no timer can queue a new DPC after the flush.
  KeFlushQueuedDpcs();
  ReportLeaks(*d, moduleStays, &report);
  // Deleted only after the checks that look at `d->object`.
  platform::km::io::DeleteDriverObject(d->object);
  ForgetModules();
  platform::km::pool::ForgetModuleCache();
  // A library with a system thread still running stays mapped; an entry linked into the program
  // has no library to close.
  if (d->library && left.systemThreads == 0) dlclose(d->library);
  // The report is published under `data`, so LastUnload never sees a half-written one.
  std::lock_guard<std::mutex> g(M().data);
  M().lastUnload = report;
}

// The entry point comes from, in order: an image registered this run with an entry, its library
// path, or the ImagePath in the service key. The driver lands in the table with `devices` at 0, so
// the caller must add a device or unload it.
NTSTATUS Load(std::u16string_view service, Driver** out) {
  DriverImage image;
  {
    std::lock_guard<std::mutex> g(M().data);
    auto it = M().images.find(Upper(service));
    if (it != M().images.end()) image = it->second;
  }
  if (!image.entry && image.libraryPath.empty()) {
    // Installed in an earlier run: the service key still names the library.
    reg::Key key;
    std::u16string path;
    if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, ServicePath(service), &key)) &&
        GetString(key, u"ImagePath", &path))
      image.libraryPath = Narrow(path);
  }
  auto d = std::make_unique<Driver>();
  d->service.assign(service);
  PDRIVER_INITIALIZE entry = image.entry;
  if (!image.libraryPath.empty() && !entry) {
    // RTLD_NOW makes unresolved imports fail here rather than at first call. RTLD_LOCAL keeps each
    // driver's DriverEntry out of the global symbol namespace, so several loaded drivers do not
    // clash.
    d->library = dlopen(image.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!d->library) {
      DbgPrint("PnP: cannot load %s: %s\n", image.libraryPath.c_str(), dlerror());
      return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(d->library, "DriverEntry"));
    if (!entry) {
      DbgPrint("PnP: %s exports no DriverEntry\n", image.libraryPath.c_str());
      dlclose(d->library);
      return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
  }
  // Reached when no image is registered and no ImagePath is recorded.
  if (!entry) return STATUS_DRIVER_UNABLE_TO_LOAD;
  d->moduleAddress = image.moduleAddress ? image.moduleAddress : reinterpret_cast<const void*>(entry);
  d->object = platform::km::io::CreateDriverObject(service);
  d->object->DriverInit = entry;
  d->object->DriverStart = const_cast<void*>(ModuleOf(d->moduleAddress).base);
  d->registryPath = ServicePath(service);
  d->registryPathString.Buffer = d->registryPath.data();
  // Length in bytes without a terminating null; MaximumLength is equal, so the string has no spare
  // room.
  d->registryPathString.Length = static_cast<USHORT>(d->registryPath.size() * sizeof(WCHAR));
  d->registryPathString.MaximumLength = d->registryPathString.Length;
  // Called with no manager data lock held; the caller holds `operation`.
  d->entryStatus = entry(d->object, &d->registryPathString);
  if (!NT_SUCCESS(d->entryStatus)) {
    NTSTATUS status = d->entryStatus;
    Unload(std::move(d), false);  // no unload routine after a failed entry, but the same checks
    return status;
  }
  // Devices a driver creates in its entry are ready once the entry returns.
  for (PDEVICE_OBJECT dev = d->object->DeviceObject; dev; dev = dev->NextDevice)
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
  // Taken before the move; it stays valid while the map owns the Driver.
  Driver* raw = d.get();
  std::lock_guard<std::mutex> g(M().data);
  M().drivers[Upper(service)] = std::move(d);
  *out = raw;
  return STATUS_SUCCESS;
}

// One device of the driver is gone; the driver goes with its last one.
void ReleaseDevice(Device* dev) {
  // Only devices whose AddDevice succeeded count. Clearing `added` makes a second call for the
  // same device do nothing.
  if (!dev->added) return;
  dev->added = false;
  std::unique_ptr<Driver> gone;
  {
    std::lock_guard<std::mutex> g(M().data);
    auto it = M().drivers.find(Upper(dev->service));
    if (it == M().drivers.end()) return;
    // At zero the driver leaves the table under the lock, but Unload runs after the lock is
    // released, since it calls into the driver.
    if (--it->second->devices == 0) {
      gone = std::move(it->second);
      M().drivers.erase(it);
    }
  }
  if (gone) Unload(std::move(gone), true);
}

// False when the current IRQL is above PASSIVE_LEVEL; the entry points below then fail with
// STATUS_INVALID_DEVICE_STATE.
bool AtPassive(const char* what) { return platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, what); }

}  // namespace

NTSTATUS InstallService(std::u16string_view name, const DriverImage& image,
                        const std::vector<std::u16string>& hardwareIds) {
  // A backslash would add a subkey to the service path, so such names are refused, as are empty
  // ones.
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
  reg::Key key;
  NTSTATUS s = reg::Tree().CreateKey(nullptr, ServicePath(name), &key);
  if (!NT_SUCCESS(s)) return s;
  SetDword(key, u"Type", 1);   // kernel driver
  SetDword(key, u"Start", 3);  // demand start: loaded for its devices
  SetDword(key, u"ErrorControl", 1);
  std::string imagePath = image.libraryPath;
  // Without a library path, the ImagePath records the name of the module holding the entry point.
  if (imagePath.empty())
    imagePath =
        ModuleOf(image.moduleAddress ? image.moduleAddress : reinterpret_cast<const void*>(image.entry)).name;
  SetString(key, u"ImagePath", REG_EXPAND_SZ, Widen(imagePath));
  for (const auto& id : hardwareIds) {
    reg::Key idKey;
    s = reg::Tree().CreateKey(nullptr, std::u16string(kDriverDatabasePath) + u"\\" + id, &idKey);
    // On failure the keys already written stay, and the image is not recorded.
    if (!NT_SUCCESS(s)) return s;
    SetString(idKey, u"Service", REG_SZ, name);
  }
  std::lock_guard<std::mutex> g(M().data);
  // Installing the same name again replaces its image.
  M().images[Upper(name)] = image;
  return STATUS_SUCCESS;
}

NTSTATUS UninstallService(std::u16string_view name) {
  std::lock_guard<std::recursive_mutex> op(M().operation);
  {
    std::lock_guard<std::mutex> g(M().data);
    // A loaded driver cannot be uninstalled; nothing is changed then.
    if (FindDriver(name)) return STATUS_DEVICE_BUSY;
    M().images.erase(Upper(name));
  }
  reg::Key key;
  if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, ServicePath(name), &key))) reg::Tree().DeleteTree(key);
  // Drop the id mappings that point at the service.
  std::vector<reg::Key> stale;
  // Walks the entire driver database recursively and collects every key whose Service names this
  // service. Only the Service value is deleted afterwards; the id keys themselves stay.
  std::function<void(const reg::Key&)> walk = [&](const reg::Key& k) {
    std::u16string service;
    if (GetString(k, u"Service", &service) && reg::NamesEqual(service, name)) stale.push_back(k);
    std::u16string child;
    for (ULONG i = 0; NT_SUCCESS(reg::Tree().EnumerateKey(k, i, &child)); ++i) {
      reg::Key sub;
      if (NT_SUCCESS(reg::Tree().OpenKey(k, child, &sub))) walk(sub);
    }
  };
  reg::Key db;
  if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, kDriverDatabasePath, &db))) walk(db);
  for (auto& k : stale) reg::Tree().DeleteValue(k, u"Service");
  return STATUS_SUCCESS;
}

// Records the device, picks its service (from the installer, then hardware ids, then compatible
// ids), then loads the driver, calls AddDevice and sends the start IRP. Every failure after
// recording leaves the device listed with its status.
NTSTATUS DeviceArrived(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& hardwareIds,
                       std::u16string_view instanceId, const std::vector<std::u16string>& compatibleIds) {
  if (!AtPassive("DeviceArrived")) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard<std::recursive_mutex> op(M().operation);
  {
    std::lock_guard<std::mutex> g(M().data);
    // The same PDO reported twice is refused before anything is written.
    if (FindByPdo(pdo)) return STATUS_OBJECT_NAME_COLLISION;
  }
  platform::km::io::SetInstanceId(pdo, instanceId);
  ObReferenceObject(pdo);  // held until the removal is done, so the stack may detach from a deleted PDO
  reg::Key enumKey, params;
  NTSTATUS s = reg::Tree().CreateKey(nullptr, std::u16string(kEnumPath) + u"\\" + std::u16string(instanceId),
                                     &enumKey);
  if (!NT_SUCCESS(s)) return s;
  reg::Tree().CreateKey(enumKey, u"Device Parameters", &params);
  SetMultiString(enumKey, u"HardwareID", hardwareIds);
  if (!compatibleIds.empty()) SetMultiString(enumKey, u"CompatibleIDs", compatibleIds);
  Device dev;
  dev.pdo = pdo;
  dev.instanceId.assign(instanceId);
  dev.hardwareIds = hardwareIds;
  dev.compatibleIds = compatibleIds;
  DeviceInstaller installer;
  {
    std::lock_guard<std::mutex> g(M().data);
    installer = M().installer;
  }
  if (installer) {
    std::u16string recorded;
    reg::Value flags;
    const bool reinstall = NT_SUCCESS(reg::Tree().QueryValue(enumKey, u"ConfigFlags", &flags)) &&
                           flags.type == REG_DWORD && flags.data.size() == 4 &&
                           (*reinterpret_cast<const ULONG*>(flags.data.data()) & CONFIGFLAG_REINSTALL) != 0;
    // The installer runs when no service is recorded, or when ConfigFlags is a 4-byte REG_DWORD
    // with CONFIGFLAG_REINSTALL set.
    if (!GetString(enumKey, u"Service", &recorded) || recorded.empty() || reinstall) installer(instanceId);
    // Whatever service the installer recorded is used; it may still be empty, and then the
    // database lookup below decides.
    GetString(enumKey, u"Service", &dev.service);
  }
  // A hardware id outranks every compatible id.
  if (dev.service.empty()) dev.service = FindService(hardwareIds);
  if (dev.service.empty()) dev.service = FindService(compatibleIds);
  if (!dev.service.empty()) {
    SetString(enumKey, u"Service", REG_SZ, dev.service);
    // Only devices with a service get a software key.
    dev.softwareKey = SoftwareKeyFor(enumKey);
  }
  {
    std::lock_guard<std::mutex> g(M().data);
    // Recorded even without a service, so Devices() lists it with STATUS_NOT_FOUND.
    M().devices.push_back(dev);
  }
  // Finds the device again under the lock each time, because the vector may have changed while the
  // lock was released.
  auto update = [&](auto&& change) {
    std::lock_guard<std::mutex> g(M().data);
    if (Device* d = FindByPdo(pdo)) change(*d);
  };
  if (dev.service.empty()) {
    update([](Device& d) { d.startStatus = STATUS_NOT_FOUND; });
    return STATUS_NOT_FOUND;
  }

  Driver* driver;
  {
    std::lock_guard<std::mutex> g(M().data);
    driver = FindDriver(dev.service);
  }
  if (!driver) {
    s = Load(dev.service, &driver);
    if (!NT_SUCCESS(s)) {
      update([&](Device& d) {
        d.state = DeviceState::StartFailed;
        d.startStatus = s;
      });
      return s;
    }
  }
  PDRIVER_ADD_DEVICE addDevice = driver->object->DriverExtension->AddDevice;
  // A driver that set no AddDevice fails every device with STATUS_INVALID_DEVICE_REQUEST.
  s = addDevice ? addDevice(driver->object, pdo) : STATUS_INVALID_DEVICE_REQUEST;
  if (!NT_SUCCESS(s)) {
    update([&](Device& d) {
      d.state = DeviceState::StartFailed;
      d.startStatus = s;
    });
    bool unload;
    {
      std::lock_guard<std::mutex> g(M().data);
      // Only a driver serving no other device is unloaded; e.g. one loaded just for this device
      // still has 0 devices.
      unload = driver->devices == 0;
    }
    if (unload) {
      std::unique_ptr<Driver> gone;
      {
        std::lock_guard<std::mutex> g(M().data);
        auto it = M().drivers.find(Upper(dev.service));
        gone = std::move(it->second);
        M().drivers.erase(it);
      }
      Unload(std::move(gone), true);
    }
    return s;
  }
  {
    std::lock_guard<std::mutex> g(M().data);
    // Counted only after AddDevice succeeded, matching the `added` flag that ReleaseDevice checks.
    driver->devices++;
    FindByPdo(pdo)->added = true;
  }

  // USB functions have no hardware resources: an empty list.
  CM_RESOURCE_LIST none{};
  s = SendPnp(pdo, IRP_MN_START_DEVICE, &none);
  update([&](Device& d) {
    d.state = NT_SUCCESS(s) ? DeviceState::Started : DeviceState::StartFailed;
    d.startStatus = s;
  });
  if (!NT_SUCCESS(s)) {
    // A stack that failed to start is torn down again; the PDO stays until the bus reports it gone.
    SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
    // The copy keeps `added` true, so ReleaseDevice decrements the driver once. Clearing it in the
    // table stops a later DeviceRemoved from decrementing a second time.
    Device copy;
    {
      std::lock_guard<std::mutex> g(M().data);
      copy = *FindByPdo(pdo);
      FindByPdo(pdo)->added = false;
    }
    ReleaseDevice(&copy);
  }
  return s;
}

// The state becomes SurpriseRemoved even when no IRP goes out. Only a started stack gets
// IRP_MN_SURPRISE_REMOVAL.
NTSTATUS DeviceSurpriseRemoved(PDEVICE_OBJECT pdo) {
  if (!AtPassive("DeviceSurpriseRemoved")) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard<std::recursive_mutex> op(M().operation);
  DeviceState state;
  {
    std::lock_guard<std::mutex> g(M().data);
    Device* d = FindByPdo(pdo);
    if (!d) return STATUS_NO_SUCH_DEVICE;
    state = d->state;
    d->state = DeviceState::SurpriseRemoved;
  }
  if (state != DeviceState::Started) return STATUS_SUCCESS;
  return SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
}

// Removes a device from the table and releases its driver. Returns STATUS_PENDING when a
// surprise-removed device still has files open; `afterRemoval` then runs later, when the deferred
// removal happens.
NTSTATUS DeviceRemoved(PDEVICE_OBJECT pdo, std::function<void()> afterRemoval) {
  if (!AtPassive("DeviceRemoved")) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard<std::recursive_mutex> op(M().operation);
  Device dev;
  {
    std::lock_guard<std::mutex> g(M().data);
    Device* d = FindByPdo(pdo);
    if (!d) return STATUS_NO_SUCH_DEVICE;
    dev = *d;
  }
  if (dev.state == DeviceState::Started) {
    NTSTATUS q = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    // A stack that does not handle the query counts as accepting it. A refusal is cancelled, and
    // the device stays listed and started.
    if (!NT_SUCCESS(q) && q != STATUS_NOT_SUPPORTED) {
      SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
      return q;
    }
  }
  // Interfaces go before the remove IRP reaches the stack.
  platform::km::io::RemoveDeviceInterfaces(pdo);
  // Captures a copy of the device, because the table entry is erased before ReleaseDevice. It
  // takes `operation` itself because it may run later, when the last file closes.
  auto remove = [pdo, dev, afterRemoval = std::move(afterRemoval)]() mutable {
    std::lock_guard<std::recursive_mutex> op(M().operation);
    NTSTATUS s = SendPnp(pdo, IRP_MN_REMOVE_DEVICE);  // the bus driver may delete the PDO here
    {
      std::lock_guard<std::mutex> g(M().data);
      std::erase_if(M().devices, [&](const Device& d) { return d.pdo == pdo; });
    }
    ReleaseDevice(&dev);
    if (afterRemoval) afterRemoval();
    // Drops the reference DeviceArrived took, only after the stack has been torn down.
    ObDereferenceObject(pdo);
    // A remove IRP nobody handled counts as success.
    return s == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : s;
  };
  // A device gone from the bus keeps its stack, and its driver, until the last file open on it closes.
  if (dev.state == DeviceState::SurpriseRemoved &&
      platform::km::io::DeferUntilFilesClosed(pdo, [remove]() mutable { remove(); }))
    return STATUS_PENDING;
  return remove();
}

// Asks the stack first, then applies the veto, so a vetoed device's driver sees the query followed
// by a cancel. Only started devices can be queried.
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo) {
  if (!AtPassive("QueryRemoveDevice")) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard<std::recursive_mutex> op(M().operation);
  bool vetoed;
  {
    std::lock_guard<std::mutex> g(M().data);
    Device* d = FindByPdo(pdo);
    if (!d) return STATUS_NO_SUCH_DEVICE;
    if (d->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
    vetoed = d->removalVetoed;
  }
  NTSTATUS q = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  if (q == STATUS_NOT_SUPPORTED) q = STATUS_SUCCESS;
  if (NT_SUCCESS(q) && vetoed) q = STATUS_DEVICE_BUSY;
  if (!NT_SUCCESS(q)) {
    SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    return q;
  }
  {
    std::lock_guard<std::mutex> g(M().data);
    // Asked and accepted: the removal itself does not ask again.
    if (Device* d = FindByPdo(pdo)) d->state = DeviceState::Added;
  }
  // The state is now Added, so DeviceRemoved sends no second query.
  return DeviceRemoved(pdo);
}

// No effect for an unknown PDO. Only QueryRemoveDevice checks the flag.
void SetRemovalVeto(PDEVICE_OBJECT pdo, bool veto) {
  std::lock_guard<std::mutex> g(M().data);
  if (Device* d = FindByPdo(pdo)) d->removalVetoed = veto;
}

// Returns copies, so callers may keep them after the lock is released.
std::vector<DeviceInfo> Devices() {
  std::lock_guard<std::mutex> g(M().data);
  std::vector<DeviceInfo> out;
  for (const auto& d : M().devices)
    out.push_back({d.pdo, d.instanceId, d.hardwareIds, d.compatibleIds, d.service, d.state, d.startStatus});
  return out;
}

// Any device in a stack maps to its base PDO. The base's reference is dropped at once; the pointer
// is only compared.
bool FindDevice(PDEVICE_OBJECT device, DeviceInfo* info) {
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(device);
  ObDereferenceObject(base);
  std::lock_guard<std::mutex> g(M().data);
  Device* d = FindByPdo(base);
  if (!d) return false;
  *info = {d->pdo, d->instanceId, d->hardwareIds, d->compatibleIds, d->service, d->state, d->startStatus};
  return true;
}

std::vector<DriverInfo> LoadedDrivers() {
  std::lock_guard<std::mutex> g(M().data);
  std::vector<DriverInfo> out;
  for (const auto& [key, d] : M().drivers) out.push_back({d->service, d->object, d->entryStatus, d->devices});
  return out;
}

bool IsDriverLoaded(std::u16string_view service) {
  std::lock_guard<std::mutex> g(M().data);
  return FindDriver(service) != nullptr;
}

UnloadReport LastUnload() {
  std::lock_guard<std::mutex> g(M().data);
  return M().lastUnload;
}

void SetDeviceInstaller(DeviceInstaller installer) {
  std::lock_guard<std::mutex> g(M().data);
  M().installer = std::move(installer);
}

// A loaded driver raises a stop, but the reset continues; the driver table itself is not cleared.
void Reset() {
  std::lock_guard<std::recursive_mutex> op(M().operation);
  std::lock_guard<std::mutex> g(M().data);
  if (!M().drivers.empty())
    Stop(StopCode::Other,
         "PnP reset while " + std::to_string(M().drivers.size()) + " driver(s) are still loaded");
  for (const auto& d : M().devices) {
    platform::km::io::RemoveDeviceInterfaces(d.pdo);
    // Drops the reference each device has held since DeviceArrived.
    ObDereferenceObject(d.pdo);
  }
  M().devices.clear();
  M().images.clear();
  M().lastUnload = UnloadReport{};
  M().installer = nullptr;
}

namespace detail {
// PLUGPLAY_REGKEY_DEVICE gives the instance's Device Parameters key. Any other key type gives the
// software key, or false when the device has none.
bool DeviceKeyPath(PDEVICE_OBJECT device, ULONG keyType, std::u16string* path) {
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(device);
  ObDereferenceObject(base);
  std::lock_guard<std::mutex> g(M().data);
  Device* d = FindByPdo(base);
  if (!d) return false;
  if (keyType == PLUGPLAY_REGKEY_DEVICE) {
    *path = std::u16string(kEnumPath) + u"\\" + d->instanceId + u"\\Device Parameters";
    return true;
  }
  if (d->softwareKey.empty()) return false;
  *path = d->softwareKey;
  return true;
}
}  // namespace detail

}  // namespace platform::km::pnp
