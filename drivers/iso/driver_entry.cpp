/*
 * Entry hands the driver object to port class, then puts this driver's IRP hooks over port class's
 * dispatch entries and chains unload so that the trace provider goes before port class's own
 * unload runs. AddDevice lets port class make the functional device, then finds it by its
 * attachment base and records the physical device in its extension. StartDevice clears the
 * extension's removal state, then builds the adapter, initialises it against that physical device,
 * registers its power management and installs the wave subdevice named for its rate. The
 * extension's adapter is published only once all of that has succeeded.
 */
#include "drivers/iso/driver_entry.h"

#include "drivers/common/driver_trace.h"
#include "drivers/common/wave_subdevice_names.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/asio_client_context.h"
#include "drivers/iso/irp_hooks.h"
#include "drivers/iso/trace.h"
#include "drivers/iso/wavert_miniport.h"
#include "platform/km/version.h"

namespace drivers::iso {

PFNCREATEMINIPORT gCreateWaveMiniport = CreateWaveRTMiniport;

namespace {


// A reference string for the trace (ASCII is all it holds).
void Narrow(PCWSTR text, char* out, SIZE_T size) {
  // Keeps at most size - 1 characters and always terminates, so size must be at least 1; a null
  // text gives an empty string. With size 64, a 70-character name is cut to 63.
  SIZE_T i = 0;
  for (; text != nullptr && text[i] != 0 && i + 1 < size; ++i)
    out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  out[i] = 0;
}

// Windows 8 and later offer no-execute non-paged pool and mappings.
void ChoosePoolType() {
  const bool win8 = RtlIsNtDdiVersionAvailable(NTDDI_WIN8) != 0;
  gPoolType = win8 ? NonPagedPoolNx : NonPagedPool;
  gMappingPriorityFlags = win8 ? MdlMappingNoExecute : 0;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  // The simulated loader may keep one image mapped across loads: entry sets the values again.
  gPortClassUnload = nullptr;
  gDumpCapture = 0;
  DbgPrint("UsbAudio!DriverEntry\n");
  const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  if (NT_SUCCESS(status)) {
    // Only after port class has filled MajorFunction, so these entries replace its handlers for
    // the hooked majors only.
    for (const DispatchHook& hook : kDispatchHooks) driverObject->MajorFunction[hook.majorFunction] = hook.handler;
  }
  // Taken whether or not port class succeeded; DriverUnload calls it only when it is non-null.
  gPortClassUnload = driverObject->DriverUnload;
  driverObject->DriverUnload = DriverUnload;
  // Windows calls no unload after a failed entry: the provider is registered only for a driver that stays.
  if (NT_SUCCESS(status)) RegisterTraceProvider(kIsoTraceControlGuid);
  return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
  DbgPrint("UsbAudio!DriverUnload\n");
  UnregisterTraceProvider();
  if (gPortClassUnload != nullptr) gPortClassUnload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  // The functional device object is the newest device of the driver once port class has made it.
  const NTSTATUS status =
      PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices, kDeviceExtensionSize);
  if (NT_SUCCESS(status)) {
    for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
      // The base comes back referenced and is released at once, because only its address is
      // compared.
      PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(device);
      if (base != nullptr) ObDereferenceObject(base);
      if (base == physicalDeviceObject) GetDeviceExtension(device)->physicalDevice = physicalDeviceObject;
    }
  }
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP, PRESOURCELIST) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  // Kept null until the start succeeds, so the private channel and the PnP hook treat the device
  // as not started while it starts.
  extension->adapter = nullptr;
  KeInitializeMutex(&extension->openRemoveMutex, 0);
  extension->removed = 0;
  extension->removeQueried = 0;
  InitAsioClientContexts(deviceObject);
  // Must come before NewUSBAudioAdapter, which allocates from gPoolType.
  ChoosePoolType();

  PUNKNOWN adapterUnknown = nullptr;
  NTSTATUS status = NewUSBAudioAdapter(&adapterUnknown, nullptr, gPoolType);
  if (!NT_SUCCESS(status)) return status;
  PUSBAUDIOADAPTER adapter = nullptr;
  // The reference this takes is dropped at the end. The extension keeps the pointer without a
  // reference of its own.
  status = adapterUnknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter));
  if (NT_SUCCESS(status)) {
    status = adapter->Init(extension->physicalDevice, deviceObject);
    if (!NT_SUCCESS(status)) DriverTrace(TRACE_LEVEL_ERROR, "StartDevice: adapter init failed 0x%08x", status);
  }
  if (NT_SUCCESS(status)) {
    status = PcRegisterAdapterPowerManagement(adapterUnknown, deviceObject);
    if (!NT_SUCCESS(status))
      DriverTrace(TRACE_LEVEL_ERROR, "StartDevice: adapter power management not registered 0x%08x", status);
  }
  if (NT_SUCCESS(status)) {
    // The start succeeds even without a wave filter: the private channel still reaches the device.
    const NTSTATUS installed = InstallSubdevices(deviceObject, adapterUnknown);
    if (!NT_SUCCESS(installed)) DriverTrace(TRACE_LEVEL_ERROR, "StartDevice: no wave subdevice 0x%08x", installed);
    extension->adapter = adapter;
  }
  if (adapter != nullptr) adapter->Release();
  adapterUnknown->Release();
  return status;
}

NTSTATUS InstallSubdevices(PDEVICE_OBJECT deviceObject, PUNKNOWN adapterUnknown) {
  if (adapterUnknown == nullptr) return STATUS_UNSUCCESSFUL;
  PUSBAUDIOADAPTER adapter = nullptr;
  // Only the rate is wanted here; the interface is released before the install, which gets
  // adapterUnknown itself.
  NTSTATUS status = adapterUnknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) return status;
  ULONG rate = 0;
  status = adapter->GetSampleRate(&rate);
  adapter->Release();
  if (!NT_SUCCESS(status)) return status;
  PCWSTR name = LookupWaveSubdeviceName(rate);
  if (name == nullptr) {
    DriverTrace(TRACE_LEVEL_ERROR, "InstallSubdevices: rate %u has no wave subdevice name", rate);
    return STATUS_UNSUCCESSFUL;
  }
  PUNKNOWN port = nullptr;
  PUNKNOWN miniport = nullptr;
  status = InstallSubdevice(deviceObject, nullptr, name, CLSID_PortWaveRT, gCreateWaveMiniport, adapterUnknown,
                            nullptr, &port, &miniport);
  char text[64];
  Narrow(name, text, sizeof(text));
  DriverTrace(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
              "InstallSubdevices: wave subdevice \"%s\" 0x%08x", text, status);
  // The install's port and miniport references are not kept.
  if (port != nullptr) port->Release();
  if (miniport != nullptr) miniport->Release();
  return status;
}

}  // namespace drivers::iso
