// The port class driver as an adapter driver sees it: adapter registration, the dispatcher, ports and
// miniports, resource lists, subdevice registration and adapter power management.
//
// Kernel-streaming filters (what a client opening a subdevice gets) come with the KS layer; until then a
// request for a subdevice is refused with STATUS_INVALID_DEVICE_REQUEST and recorded.
#pragma once

#include <string>
#include <vector>

#include "platform/km/dma.h"
#include "platform/km/unknown.h"
#include "platform/km/wdm.h"
#include "platform/ks/audio_properties.h"
#include "platform/ks/drmk.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_pin.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/pcfilter.h"
#include "platform/ks/rtaudio.h"
#include "platform/portcls/unknown_base.h"

// The port class driver's reserved area at the start of every adapter device extension.
inline constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512);

// ---- interface identifiers ----
inline constexpr GUID IID_IPort = {
    0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport = {
    0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortMidi = {
    0xB4C90A40, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportMidi = {
    0xB4C90A41, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveRT = {
    0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
inline constexpr GUID IID_IMiniportWaveRT = {
    0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
inline constexpr GUID IID_IResourceList = {
    0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr GUID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr GUID IID_IMiniportWaveRTStream = {
    0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
inline constexpr GUID IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
inline constexpr GUID IID_IPortWaveRTStream = {
    0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
inline constexpr GUID IID_IPowerNotify = {
    0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IDrmPort = {
    0x286D3DF8, 0xCA22, 0x4E2E, {0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE}};
inline constexpr GUID IID_IDrmPort2 = {
    0x1ACCE59C, 0x7311, 0x4B6B, {0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE}};
// The signal-processing modes a miniport's pins offer.
inline constexpr GUID IID_IMiniportAudioSignalProcessing = {
    0xB532678C, 0xBE50, 0x472D, {0x99, 0x73, 0x8A, 0x6F, 0x16, 0x59, 0x49, 0x89}};
// Lets a miniport adjust its pins' instance counts; port class asks for it and does without.
inline constexpr GUID IID_IMiniportPinCount = {
    0x5DADB7DC, 0xA2CB, 0x4540, {0xA4, 0xA8, 0x42, 0x5E, 0xE4, 0xAE, 0x90, 0x51}};

// ---- port and built-in miniport classes ----
inline constexpr GUID CLSID_PortWaveRT = {
    0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};
inline constexpr GUID CLSID_PortMidi = {
    0xB4C90A43, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_MiniportDriverUart = {
    0xB4C90AE1, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_MiniportDriverFmSynth = {
    0xB4C90AE0, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// ---- records the interfaces name; their contents come with the layers that use them ----
struct DEVICE_CAPABILITIES;
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;
struct IMiniportWaveRTStream;
struct IPortWaveRTStream;
struct IMiniportMidiStream;
struct IRegistryKey;
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;
using PPORTWAVERTSTREAM = IPortWaveRTStream*;
using PMINIPORTMIDISTREAM = IMiniportMidiStream*;
using PREGISTRYKEY = IRegistryKey*;

enum DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyHardwareID = 1,
  DevicePropertyCompatibleIDs = 2,
  DevicePropertyClassGuid = 5,
  DevicePropertyDriverKeyName = 6,
  DevicePropertyManufacturer = 7,
  DevicePropertyFriendlyName = 8,
  DevicePropertyPhysicalDeviceObjectName = 12,
};

using CM_RESOURCE_TYPE = UCHAR;

// ---- interfaces ----
inline constexpr GUID IID_IServiceSink = {
    0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {
    0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

struct IServiceSink : IUnknown {
  STDMETHOD_(void, RequestService)() PURE;
};
using PSERVICESINK = IServiceSink*;

// A set of sinks serviced together; port class's MIDI port services its miniport through one.
struct IServiceGroup : IServiceSink {
  STDMETHOD_(NTSTATUS, AddMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, SupportDelayedService)() PURE;
  STDMETHOD_(void, RequestDelayedService)(ULONGLONG ullDelay) PURE;
  STDMETHOD_(void, CancelDelayedService)() PURE;
};
using PSERVICEGROUP = IServiceGroup*;

struct IResourceList : IUnknown {
  STDMETHOD_(ULONG, NumberOfEntries)() PURE;
  STDMETHOD_(ULONG, NumberOfEntriesOfType)(CM_RESOURCE_TYPE Type) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(NTSTATUS, AddEntry)
  (PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
  STDMETHOD_(NTSTATUS, AddEntryFromParent)(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() PURE;
};
using PRESOURCELIST = IResourceList*;

struct IPort : IUnknown {
  STDMETHOD_(NTSTATUS, Init)
  (PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
   PRESOURCELIST ResourceList) PURE;
  STDMETHOD_(NTSTATUS, GetDeviceProperty)
  (DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
   PULONG ResultLength) PURE;
  STDMETHOD_(NTSTATUS, NewRegistryKey)
  (PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
   POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition) PURE;
};
using PPORT = IPort*;

struct IMiniport : IUnknown {
  STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
  STDMETHOD_(NTSTATUS, DataRangeIntersection)
  (ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
   PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
using PMINIPORT = IMiniport*;

struct IPortWaveRT : IPort {};
using PPORTWAVERT = IPortWaveRT*;

struct IMiniportWaveRT : IMiniport {
  STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) PURE;
  STDMETHOD_(NTSTATUS, NewStream)
  (PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin, BOOLEAN Capture,
   PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, GetDeviceDescription)(PDEVICE_DESCRIPTION DeviceDescription) PURE;
};
using PMINIPORTWAVERT = IMiniportWaveRT*;

// The port's side of one WaveRT stream: the miniport allocates and maps its cyclic buffer through it.
// Pages come locked and unmapped; MapAllocatedPages maps them for the kernel, UnmapAllocatedPages must come
// before FreePagesFromMdl. AllocatePagesForMdl may describe fewer bytes than asked, so the caller reads
// MmGetMdlByteCount.
struct IPortWaveRTStream : IUnknown {
  STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
  STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)
  (PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
  STDMETHOD_(PVOID, MapAllocatedPages)(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) PURE;
  STDMETHOD_(void, UnmapAllocatedPages)(PVOID BaseAddress, PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(void, FreePagesFromMdl)(PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL MemoryDescriptorList) PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL MemoryDescriptorList, ULONG Index) PURE;
};

// One WaveRT stream of a miniport, as the port drives it.
struct IMiniportWaveRTStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, GetPosition)(PKSAUDIO_POSITION Position) PURE;
  STDMETHOD_(NTSTATUS, AllocateAudioBuffer)
  (ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize, ULONG* OffsetFromFirstPage,
   MEMORY_CACHING_TYPE* CacheType) PURE;
  STDMETHOD_(void, FreeAudioBuffer)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
  STDMETHOD_(void, GetHWLatency)(PKSRTAUDIO_HWLATENCY hwLatency) PURE;
  STDMETHOD_(NTSTATUS, GetPositionRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
  STDMETHOD_(NTSTATUS, GetClockRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
};

// A stream that signals the client's events once or twice per buffer pass.
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
  STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)
  (ULONG NotificationCount, ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
   ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) PURE;
  STDMETHOD_(void, FreeBufferWithNotification)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
  STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
  STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
};
using PMINIPORTWAVERTSTREAMNOTIFICATION = IMiniportWaveRTStreamNotification*;

// Port class calls it on a miniport (and a stream) that answers it, around the adapter's own power change.
struct IPowerNotify : IUnknown {
  STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};
using PPOWERNOTIFY = IPowerNotify*;

struct IMiniportAudioSignalProcessing : IUnknown {
  // A null `SignalProcessingMode` asks only for the count.
  STDMETHOD_(NTSTATUS, GetModes)(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) PURE;
};
using PMINIPORTAUDIOSIGNALPROCESSING = IMiniportAudioSignalProcessing*;

// The DRM side of a port: content ids and where protected content may flow.
struct IDrmPort : IUnknown {
  STDMETHOD_(NTSTATUS, CreateContentMixed)(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) PURE;
  STDMETHOD_(NTSTATUS, DestroyContent)(ULONG ContentId) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToFileObject)(ULONG ContentId, PFILE_OBJECT FileObject) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToInterface)(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) PURE;
  STDMETHOD_(NTSTATUS, GetContentRights)(ULONG ContentId, PDRMRIGHTS DrmRights) PURE;
};
using PDRMPORT = IDrmPort*;

struct IDrmPort2 : IDrmPort {
  STDMETHOD_(NTSTATUS, AddContentHandlers)(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) PURE;
  STDMETHOD_(NTSTATUS, ForwardContentToDeviceObject)
  (ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward) PURE;
};
using PDRMPORT2 = IDrmPort2*;

struct IPortMidi : IPort {
  STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
  STDMETHOD_(void, RegisterServiceGroup)(PSERVICEGROUP ServiceGroup) PURE;
};
using PPORTMIDI = IPortMidi*;

struct IMiniportMidi : IMiniport {
  STDMETHOD_(NTSTATUS, Init)
  (PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) PURE;
  STDMETHOD_(void, Service)() PURE;
  STDMETHOD_(NTSTATUS, NewStream)
  (PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
   PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) PURE;
};
using PMINIPORTMIDI = IMiniportMidi*;

struct IAdapterPowerManagement : IUnknown {
  STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
  STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
  STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

struct IUnregisterSubdevice : IUnknown {
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN SubdeviceUnknown) PURE;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

// ---- routines ----
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Fills every MajorFunction slot with PcDispatchIrp and sets port class's AddDevice and DriverUnload.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates and attaches the adapter's functional device object. DeviceExtensionSize 0 means
// PORT_CLASS_DEVICE_EXTENSION_SIZE; a size below it is refused. The driver's own area starts
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes into the extension.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId);
NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
// Registers `Unknown` (a port after its Init) as a subdevice named `Name`: a KSCATEGORY_AUDIO device
// interface (plus the filter's own categories) with the name as reference string, enabled at once.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);

// ---- the machine's side ----
namespace platform::portcls {

// One KSCATEGORY_AUDIO device interface of an adapter, as user mode enumerates them.
struct AudioInterface {
  std::u16string symbolicLink;     // "\??\USB#VID_...#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\<name>"
  std::u16string referenceString;  // the subdevice name
  std::u16string instanceId;
  PDEVICE_OBJECT pdo;
};
std::vector<AudioInterface> Interfaces();

struct SubdeviceInfo {
  std::u16string name;
  PUNKNOWN port;
};
// Subdevices registered on an adapter's functional device object.
std::vector<SubdeviceInfo> Subdevices(PDEVICE_OBJECT fdo);

// What a port was given at Init: its miniport's IUnknown and the filter descriptor the miniport reported
// (null before Init).
struct PortView {
  PUNKNOWN miniport;
  const PCFILTER_DESCRIPTOR* descriptor;
  bool initialised;
};
bool ViewPort(PUNKNOWN port, PortView* view);

// The adapter power-management interface registered for a device (null when none); not referenced.
PUNKNOWN PowerManagement(PDEVICE_OBJECT fdo);

// Requests port class refused because the layer that serves them is not there yet.
struct UnhandledRequest {
  UCHAR majorFunction;
  UCHAR minorFunction;
  std::u16string fileName;
  ULONG ioControlCode;
};
std::vector<UnhandledRequest> UnhandledRequests();
void ClearUnhandledRequests();

// Failure injection for the driver's error paths: the next `times` calls of the routine fail with `status`.
enum class Routine {
  InitializeAdapterDriver,
  AddAdapterDevice,
  NewPort,
  PortInit,
  RegisterSubdevice,
  UnregisterSubdevice,  // IUnregisterSubdevice::UnregisterSubdevice of any port
  RegisterAdapterPowerManagement,
  NewResourceList,
  AllocatePagesForMdl,  // IPortWaveRTStream: the allocation returns null (the status is not used)
  MapAllocatedPages,    // IPortWaveRTStream: the mapping returns null (the status is not used)
};
void FailNext(Routine routine, NTSTATUS status, ULONG times = 1);
void ClearFailures();

// The next `times` IPortWaveRTStream::AllocatePagesForMdl calls describe at most `bytes` (rounded down to
// whole pages) whatever was asked, as Windows may when memory is short; below one page the call fails.
// Cleared by ClearFailures.
void ShortenNextMdl(ULONG bytes, ULONG times = 1);

// Content forwarded through a WaveRT port's IDrmPort2::ForwardContentToDeviceObject, oldest first.
struct DrmForwardRecord {
  ULONG contentId;
  DRMFORWARD forward;
};
std::vector<DrmForwardRecord> DrmForwards();
void ClearDrmForwards();

}  // namespace platform::portcls
