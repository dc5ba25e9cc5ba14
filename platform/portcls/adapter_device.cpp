// Adapter drivers and their devices: registration, the device's reserved area, and the dispatcher.
#include <cstdio>
#include <cstring>

#include "platform/km/verifier.h"
#include "platform/portcls/ks_objects.h"

using platform::verifier::StopCode;

namespace platform::portcls::detail {

namespace {
// Layout of the reserved area: the state pointer, a marker, then a guard pattern to its end.
constexpr std::uint64_t kMarker = 0x7373616C43747250ull;  // "PrtClass"
constexpr unsigned char kGuard = 0x5C;
// The first 16 bytes of the reserved area hold the 8-byte AdapterDevice pointer and then the
// 8-byte marker, so the guard pattern starts at offset 16.
constexpr size_t kGuardStart = 2 * sizeof(std::uint64_t);

// Formats a pointer with %p for stop messages; 32 bytes is enough for a pointer's text.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Requests that no handler took, appended in arrival order; the lock serialises RecordUnhandled
// against UnhandledRequests and ClearUnhandledRequests.
struct Unhandled {
  std::mutex lock;
  std::vector<UnhandledRequest> requests;
};
// Allocated once and never deleted, so the list is not destroyed at exit while other code may
// still record into it.
Unhandled& U() {
  static auto* u = new Unhandled();
  return *u;
}

// Installed as the driver's unload routine; it has nothing of its own to free.
void PortClassUnload(PDRIVER_OBJECT DriverObject) {}

// Sets the status, completes the IRP and returns that same status, so a dispatch path can return
// it directly; IoStatus.Information is left as it was.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Skipping the current stack location hands the lower driver the same parameters; no completion
// routine is set, so the IRP is not touched again after IoCallDriver.
NTSTATUS PassDown(AdapterDevice* a, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(a->lower, irp);
}

// Wakes the thread waiting in PcForwardIrpSynchronous; STATUS_MORE_PROCESSING_REQUIRED stops
// completion here, so the IRP comes back to that caller, which must complete it itself.
NTSTATUS ForwardCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Order matters: subdevices go first, the power interface is taken out under the lock and released
// outside it, the pointer and marker are zeroed so AdapterOf on this FDO returns null, and the
// device object is deleted last because the reserved area lives in it.
void Teardown(AdapterDevice* a) {
  DropSubdevices(a);
  PADAPTERPOWERMANAGEMENT power;
  {
    std::lock_guard<std::mutex> g(a->lock);
    power = a->power;
    a->power = nullptr;
  }
  if (power) power->Release();
  PDEVICE_OBJECT fdo = a->fdo;
  std::memset(fdo->DeviceExtension, 0, kGuardStart);
  IoDetachDevice(a->lower);
  delete a;
  IoDeleteDevice(fdo);
}

NTSTATUS DispatchPnp(AdapterDevice* a, PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The bus starts first; then the adapter's start callback sees the resources.
      NTSTATUS s = PcForwardIrpSynchronous(device, irp);
      if (NT_SUCCESS(s)) {
        // The list is built from both the translated and the raw resources and released as soon as
        // the start callback returns, so the callback holds it only for the call unless it adds
        // its own reference.
        PRESOURCELIST resources = nullptr;
        s = PcNewResourceList(&resources, nullptr, NonPagedPoolNx,
                              stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                              stack->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(s)) {
          s = a->startDevice(device, irp, resources);
          resources->Release();
        }
      }
      // started records the result of the whole sequence; the IRP is completed here rather than
      // passed down because the lower driver has already seen it.
      a->started = NT_SUCCESS(s);
      return CompleteWith(irp, s);
    }
    // Surprise removal only sets the flag; the adapter state stays until REMOVE_DEVICE.
    case IRP_MN_SURPRISE_REMOVAL:
      a->surpriseRemoved = true;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(a, irp);
    // The IRP goes down before Teardown; afterwards a and the FDO are gone, so only the saved
    // status is returned.
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      NTSTATUS s = PassDown(a, irp);
      Teardown(a);
      return s;
    }
    // Setting STATUS_SUCCESS before passing down tells the lower driver these state changes are
    // accepted here.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(a, irp);
    default:
      return PassDown(a, irp);  // query interface, capabilities, ...: the bus answers
  }
}

// The power interface and previous state are read under the lock, and the adapter is then called
// without holding it.
NTSTATUS DispatchPower(AdapterDevice* a, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PADAPTERPOWERMANAGEMENT power;
  DEVICE_POWER_STATE previous;
  {
    std::lock_guard<std::mutex> g(a->lock);
    power = a->power;
    previous = a->devicePower;
  }
  if (stack->Parameters.Power.Type == DevicePowerState) {
    const POWER_STATE state = stack->Parameters.Power.State;
    // A query the adapter refuses is completed here with its status and goes no further; without a
    // registered interface a query passes down unasked.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && power) {
      NTSTATUS s = power->QueryPowerChangeState(state);
      if (!NT_SUCCESS(s)) return CompleteWith(irp, s);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
      // Streams are powered down before the adapter leaves D0 and up only after it reaches D0; for
      // D3 to D0, change is true, the adapter is told, devicePower becomes D0, then PowerUp runs,
      // while D0 to D0 only informs the adapter.
      const bool change = state.DeviceState != previous;
      if (change && state.DeviceState != PowerDeviceD0) PowerDown(a, state);
      if (power) power->PowerChangeState(state);
      {
        std::lock_guard<std::mutex> g(a->lock);
        a->devicePower = state.DeviceState;
      }
      if (change && state.DeviceState == PowerDeviceD0) PowerUp(a, state);
    }
  }
  // System power IRPs, and device power IRPs after the work above, all continue to the lower
  // driver.
  return PassDown(a, irp);
}

}  // namespace

// Returns null when there is no extension or the marker does not match; otherwise checks every
// guard byte before trusting the stored pointer.
AdapterDevice* AdapterOf(PDEVICE_OBJECT fdo) {
  if (!fdo || !fdo->DeviceExtension) return nullptr;
  auto* area = static_cast<unsigned char*>(fdo->DeviceExtension);
  std::uint64_t marker;
  std::memcpy(&marker, area + sizeof(std::uint64_t), sizeof marker);
  if (marker != kMarker) return nullptr;
  for (size_t i = kGuardStart; i < PORT_CLASS_DEVICE_EXTENSION_SIZE; ++i) {
    if (area[i] != kGuard) {
      Stop(StopCode::Other, "the driver wrote into port class's reserved area of device " + Hex(fdo) +
                                " at offset " + std::to_string(i) + " (its own area starts at " +
                                std::to_string(PORT_CLASS_DEVICE_EXTENSION_SIZE) + ")");
      // Refilling the guard reports one overwrite once instead of stopping again on every later
      // request; the stored pointer is still returned.
      std::memset(area + kGuardStart, kGuard, PORT_CLASS_DEVICE_EXTENSION_SIZE - kGuardStart);
      break;
    }
  }
  AdapterDevice* a;
  std::memcpy(&a, area, sizeof a);
  return a;
}

// Keeps the major and minor code, the file name (Length is in bytes, hence the division), and the
// control code only for device-control majors; other requests keep 0.
void RecordUnhandled(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  UnhandledRequest r{stack->MajorFunction, stack->MinorFunction, {}, 0};
  if (stack->FileObject && stack->FileObject->FileName.Buffer)
    r.fileName.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / sizeof(WCHAR));
  if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
    r.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
  std::lock_guard<std::mutex> g(U().lock);
  U().requests.push_back(std::move(r));
}

}  // namespace platform::portcls::detail

using namespace platform::portcls::detail;

// An injected failure is returned before arguments are checked; on success every major function is
// routed through PcDispatchIrp.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
  NTSTATUS failure;
  if (TakeFailure(platform::portcls::Routine::InitializeAdapterDriver, &failure)) return failure;
  if (!DriverObject || !AddDevice) return STATUS_INVALID_PARAMETER;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = PortClassUnload;
  for (auto& f : DriverObject->MajorFunction) f = PcDispatchIrp;
  return STATUS_SUCCESS;
}

// An extension size of 0 means the minimum PORT_CLASS_DEVICE_EXTENSION_SIZE, and anything smaller
// is refused because the reserved area must fit; the area is filled before attaching, and on
// attach failure it is zeroed before the device is deleted.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
  NTSTATUS failure;
  if (TakeFailure(platform::portcls::Routine::AddAdapterDevice, &failure)) return failure;
  if (!DriverObject || !PhysicalDeviceObject || !StartDevice) return STATUS_INVALID_PARAMETER;
  if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
  if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo;
  NTSTATUS s = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                              FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  auto* a = new AdapterDevice();
  a->fdo = fdo;
  a->pdo = PhysicalDeviceObject;
  a->startDevice = StartDevice;
  a->maxObjects = MaxObjects;
  auto* area = static_cast<unsigned char*>(fdo->DeviceExtension);
  std::memcpy(area, &a, sizeof a);
  std::memcpy(area + sizeof(std::uint64_t), &kMarker, sizeof kMarker);
  std::memset(area + kGuardStart, kGuard, PORT_CLASS_DEVICE_EXTENSION_SIZE - kGuardStart);
  a->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
  if (!a->lower) {
    std::memset(area, 0, kGuardStart);
    delete a;
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Clearing DO_DEVICE_INITIALIZING comes last, once the reserved area and the lower device are
  // set.
  fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Device objects without a valid reserved area are recorded and failed; PnP, power, WMI and create
// are handled per adapter, and everything else goes to the registered KS object behind the file
// object, if any.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  AdapterDevice* a = AdapterOf(DeviceObject);
  if (!a) {
    RecordUnhandled(Irp);
    return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
      return DispatchPnp(a, DeviceObject, Irp);
    case IRP_MJ_POWER:
      return DispatchPower(a, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
      return PassDown(a, Irp);
    case IRP_MJ_CREATE:
      return DispatchKsCreate(a, Irp);
    default:
      break;
  }
  if (KsObject* object = KsObjectOf(IoGetCurrentIrpStackLocation(Irp)->FileObject))
    return DispatchKsFile(object, Irp);
  RecordUnhandled(Irp);
  return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

// DeviceObject is not used; the IRP is completed with Status as given.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
  return CompleteWith(Irp, Status);
}

// The copied stack location gives the lower driver the same parameters; the final status is read
// from the IRP, not from IoCallDriver, so a pending call still yields its result, and the caller
// must complete the IRP.
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  AdapterDevice* a = AdapterOf(DeviceObject);
  if (!a) return STATUS_INVALID_PARAMETER;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, ForwardCompletion, &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(a->lower, Irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return Irp->IoStatus.Status;
}

// pvContext must be the FDO; a new interface replaces any earlier one, whose reference is dropped
// outside the lock.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext) {
  NTSTATUS failure;
  if (TakeFailure(platform::portcls::Routine::RegisterAdapterPowerManagement, &failure)) return failure;
  AdapterDevice* a = AdapterOf(static_cast<PDEVICE_OBJECT>(pvContext));
  if (!a || !Unknown) return STATUS_INVALID_PARAMETER;
  PADAPTERPOWERMANAGEMENT power = nullptr;
  NTSTATUS s = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power));
  if (!NT_SUCCESS(s)) return s;
  PADAPTERPOWERMANAGEMENT old;
  {
    std::lock_guard<std::mutex> g(a->lock);
    old = a->power;
    a->power = power;
  }
  if (old) old->Release();
  return STATUS_SUCCESS;
}

namespace platform::portcls {

// Returns the stored pointer without adding a reference, so it stays valid only while it remains
// registered.
PUNKNOWN PowerManagement(PDEVICE_OBJECT fdo) {
  AdapterDevice* a = AdapterOf(fdo);
  if (!a) return nullptr;
  std::lock_guard<std::mutex> g(a->lock);
  return a->power;
}

// Returns a copy taken under the lock, unaffected by later recording or clearing.
std::vector<UnhandledRequest> UnhandledRequests() {
  std::lock_guard<std::mutex> g(U().lock);
  return U().requests;
}

void ClearUnhandledRequests() {
  std::lock_guard<std::mutex> g(U().lock);
  U().requests.clear();
}

}  // namespace platform::portcls
