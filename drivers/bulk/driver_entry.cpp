#include "drivers/bulk/driver_entry.h"

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/irp_hooks.h"
#include "drivers/bulk/margin.h"
#include "drivers/bulk/midi_adapter.h"
#include "drivers/bulk/midi_miniport.h"
#include "drivers/bulk/model_table.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"
#include "drivers/bulk/usb_device.h"
#include "drivers/bulk/wavert_miniport.h"
#include "drivers/common/wave_subdevice_names.h"

namespace drivers::bulk {

PDRIVER_UNLOAD gPortClassUnload = nullptr;
ULONG gDumpCapture = 0;
ULONG gRenderStopCopyMilliSec = 0;

namespace {

// Requests the USB audio device keeps in flight at once.
constexpr ULONG kAudioDeviceIrpCount = 11;

// The wave miniport's create routine.
constexpr PFNCREATEMINIPORT kCreateWaveMiniport = CreateWaveRTMiniport;

// The MIDI function's one subdevice.
constexpr WCHAR kMidiSubdeviceName[] = u"Midi";

// A reference string for the trace (ASCII is all it holds).
void Narrow(PCWSTR text, char* out, SIZE_T size) {
  SIZE_T i = 0;
  for (; text != nullptr && text[i] != 0 && i + 1 < size; ++i)
    out[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  out[i] = 0;
}

// A driver image starts from these values; the simulated loader may keep one image mapped across
// loads, so entry sets them again rather than trusting the image's initial data.
void ResetDriverGlobals() {
  gPoolType = NonPagedPool;
  gMappingPriorityFlags = 0;
  gPortClassUnload = nullptr;
  gDumpCapture = 0;
  gRenderStopCopyMilliSec = 0;
  gMarginFormulaSS = kDefaultMarginFormulaTable;
  gMarginFormulaHS = kDefaultMarginFormulaTable;
}

// Windows 8 (6.2) and later offer no-execute non-paged pool and mappings.
void ChoosePoolType() {
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!NT_SUCCESS(RtlGetVersion(&version))) return;
  if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)) {
    gPoolType = NonPagedPoolNx;
    gMappingPriorityFlags = MdlMappingNoExecute;
  }
}

// After the adapter was made (`created`): queries its `Interface` and hands it the USB audio device through
// Init. A failing Init is only traced: start goes on. When the adapter cannot take the device, the device
// is deleted here.
template <class Interface>
NTSTATUS InitAdapter(NTSTATUS created, PUNKNOWN adapterUnknown, REFIID iid, PDEVICE_OBJECT bottom,
                     PDEVICE_OBJECT deviceObject, CUSBAudioCL* audio) {
  Interface* adapter = nullptr;
  NTSTATUS status = created;
  if (NT_SUCCESS(status)) status = adapterUnknown->QueryInterface(iid, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "StartDevice: no adapter 0x%08x", status);
    delete audio;
    return status;
  }
  const NTSTATUS init = adapter->Init(bottom, deviceObject, audio);
  if (!NT_SUCCESS(init)) BlkTrace(TRACE_LEVEL_ERROR, "StartDevice: adapter init failed 0x%08x", init);
  adapter->Release();
  return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  ResetDriverGlobals();
  ChoosePoolType();
  RegisterTraceProvider();
  DbgPrint("UsbAudio!DriverEntry\n");
  ReadMarginFormulaParameters(registryPath);

  const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  if (NT_SUCCESS(status)) {
    for (const DispatchHook& hook : kDispatchHooks)
      driverObject->MajorFunction[hook.majorFunction] = hook.handler;
  } else {
    // Windows calls no unload after a failed entry, so the provider must go now.
    BlkTrace(TRACE_LEVEL_ERROR, "DriverEntry: PcInitializeAdapterDriver failed 0x%08x", status);
    UnregisterTraceProvider();
  }
  gPortClassUnload = driverObject->DriverUnload;
  driverObject->DriverUnload = DriverUnload;
  return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
  DbgPrint("UsbAudio!DriverUnload\n");
  if (gPortClassUnload != nullptr) gPortClassUnload(driverObject);
  UnregisterTraceProvider();
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  return PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices,
                            kDeviceExtensionSize);
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
  // The bottom of the stack receives every request of the USB layers. The reference is dropped at once:
  // the device object lives as long as the stack does.
  PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(deviceObject);
  if (bottom == nullptr) return STATUS_UNSUCCESSFUL;
  ObDereferenceObject(bottom);

  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  extension->adapterUnknown = nullptr;
  extension->midiOnly = 0;

  // A short-lived USB device reads the identity that chooses the device class.
  USHORT idVendor = 0;
  USHORT idProduct = 0;
  {
    CUSBCL probe;
    const NTSTATUS status = probe.Init(bottom, 0);
    if (!NT_SUCCESS(status)) {
      BlkTrace(TRACE_LEVEL_ERROR, "StartDevice: USB device init failed 0x%08x", status);
      return status;
    }
    idVendor = probe.DeviceDescriptor().idVendor;
    idProduct = probe.DeviceDescriptor().idProduct;
  }
  const UsbAudioModel model = LookupUsbAudioModel(idVendor, idProduct);
  BlkTrace(TRACE_LEVEL_INFORMATION, "StartDevice: device %04x:%04x takes the %s device class%s", idVendor,
           idProduct, UsbAudioModelName(model),
           IsModelAdapterDevice(idVendor, idProduct) ? " and the model adapter" : "");

  CUSBAudioCL* audio = NewUsbAudioDevice(model);
  if (audio == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = audio->Init(bottom, kAudioDeviceIrpCount, &extension->midiOnly);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "StartDevice: USB audio device init failed 0x%08x", status);
    delete audio;
    return status;
  }
  // From the adapter's Init on, the adapter owns the USB audio device.
  PUNKNOWN adapterUnknown = nullptr;
  if (extension->midiOnly != 0) {
    status = NewUSBMidiAdapter(&adapterUnknown, nullptr, gPoolType);
    status = InitAdapter<IUSBMidiAdapter>(status, adapterUnknown, IID_IUSBMidiAdapter, bottom, deviceObject, audio);
  } else {
    status = NewUSBAudioAdapter(&adapterUnknown, audio, nullptr, gPoolType);
    status = InitAdapter<IUSBAudioAdapter>(status, adapterUnknown, IID_IUSBAudioAdapter, bottom, deviceObject, audio);
  }

  status = PcRegisterAdapterPowerManagement(adapterUnknown, deviceObject);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "StartDevice: adapter power management not registered 0x%08x", status);
  } else {
    status = InstallSubdevices(deviceObject, irp, adapterUnknown, resourceList);
    if (NT_SUCCESS(status)) extension->adapterUnknown = adapterUnknown;
  }
  // Port class's references keep the adapter from here on.
  if (adapterUnknown != nullptr) adapterUnknown->Release();
  return status;
}

NTSTATUS InstallSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapterUnknown,
                           PRESOURCELIST resourceList) {
  if (GetDeviceExtension(deviceObject)->midiOnly != 0) {
    PUNKNOWN port = nullptr;
    PUNKNOWN miniport = nullptr;
    const NTSTATUS status = InstallSubdevice(deviceObject, irp, kMidiSubdeviceName, CLSID_PortMidi,
                                             CreateMidiMiniport, adapterUnknown, resourceList, &port, &miniport);
    BlkTrace(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             "InstallSubdevices: MIDI subdevice %s 0x%08x", NT_SUCCESS(status) ? "installed" : "failed", status);
    if (port != nullptr) port->Release();
    if (miniport != nullptr) miniport->Release();
    return status;
  }
  if (adapterUnknown == nullptr) return STATUS_INVALID_PARAMETER;
  PUSBAUDIOADAPTER adapter = nullptr;
  NTSTATUS status = adapterUnknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) return status;
  ULONG rate = 0;
  status = adapter->GetSubdeviceRate(&rate);
  adapter->Release();
  if (!NT_SUCCESS(status)) return status;

  PCWSTR name = LookupWaveSubdeviceName(rate);
  if (name == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "InstallSubdevices: rate %u has no wave subdevice name", rate);
    return STATUS_UNSUCCESSFUL;
  }
  PUNKNOWN port = nullptr;
  PUNKNOWN miniport = nullptr;
  status = InstallSubdevice(deviceObject, irp, name, CLSID_PortWaveRT, kCreateWaveMiniport, adapterUnknown,
                            resourceList, &port, &miniport);
  char text[64];
  Narrow(name, text, sizeof(text));
  BlkTrace(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
           "InstallSubdevices: wave subdevice \"%s\" %s 0x%08x", text,
           NT_SUCCESS(status) ? "installed" : "failed", status);
  if (port != nullptr) port->Release();
  if (miniport != nullptr) miniport->Release();
  return status;
}

}  // namespace drivers::bulk
