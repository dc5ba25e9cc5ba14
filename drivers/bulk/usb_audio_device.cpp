// CUSBAudioCL: construction, Init (AudioControl interface, entity graph, streaming interfaces), Start and
// pipe binding, and the device-side frame's channel count.
#include "drivers/bulk/usb_audio_device.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/audio_control_header.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/usb_audio_ops.h"

using Ops = UsbAudioOps<CUSBAudioCL>;

namespace {

constexpr ULONG kV2AsChannels = 10;

template <typename T>
T* NewEntity(const UCHAR* descriptor, CUSBAudioCL* owner) {
  return new (gPoolType, kPoolTagDriver) T(descriptor, owner);
}

}  // namespace

CUSBAudioCL::CUSBAudioCL()
    : currentRate(0),
      uac2(false),
      acInterface(nullptr),
      acHeader(nullptr),
      entities(nullptr),
      streamingInterfaceCount(0),
      streamingInterfaces(nullptr),
      renderInterface(nullptr),
      captureInterface(nullptr),
      midiInterface(nullptr),
      midiInEndpoint(nullptr),
      midiOutEndpoint(nullptr),
      captureCableCount(0),
      renderCableCount(0),
      automation{},
      formatCandidates(0) {
  ExInitializeNPagedLookasideList(&formatEntryPool, nullptr, nullptr,
                                  gPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0, sizeof(FormatEntry),
                                  kPoolTagDriver, 0);
}

CUSBAudioCL::~CUSBAudioCL() {
  StreamingInterface* si = streamingInterfaces;
  while (si != nullptr) {
    StreamingInterface* next = si->next;
    FreeDataRanges(si);
    if (si->alts != nullptr) ExFreePoolWithTag(si->alts, kPoolTagDriver);
    delete si;
    si = next;
  }
  streamingInterfaces = renderInterface = captureInterface = nullptr;
  CUSBAudioEntity* entity = entities;
  while (entity != nullptr) {
    CUSBAudioEntity* next = entity->next;
    delete entity;
    entity = next;
  }
  entities = nullptr;
  ExDeleteNPagedLookasideList(&formatEntryPool);
}

NTSTATUS CUSBAudioCL::OnTransferComplete(NTSTATUS irpStatus, PURB, UsbTransferContext*) {
  // Streaming completes thousands of transfers a second: only the failed ones are worth a trace line.
  if (!NT_SUCCESS(irpStatus))
    BlkTrace(TRACE_LEVEL_WARNING, "CUSBAudioCL::OnTransferComplete 0x%08x", irpStatus);
  return STATUS_SUCCESS;
}

DescriptorRange CUSBAudioCL::ConfigurationRange() const {
  return DescriptorRange::OfConfiguration(ConfigurationDescriptor());
}

NTSTATUS CUSBAudioCL::Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount, PULONG midiFunction) {
  if (midiFunction != nullptr) *midiFunction = 0;
  NTSTATUS status = CUSBCL::Init(lowerDevice, irpCount);
  if (!NT_SUCCESS(status)) return status;

  const bool midi = NT_SUCCESS(ParseMidiInterface());
  if (midiFunction != nullptr) *midiFunction = midi ? 1 : 0;

  const DescriptorRange configuration = ConfigurationRange();
  InterfaceMatch control;
  control.alternateSetting = 0;
  control.interfaceClass = midi ? uac::kClassAudio : uac::kClassVendor;
  control.subclass = uac::kSubclassAudioControl;
  acInterface = FindInterface(configuration, control);
  if (acInterface == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: no AudioControl interface");
    return STATUS_NOT_SUPPORTED;
  }

  const UCHAR* header = nullptr;
  status = FindAudioControlHeader(configuration, acInterface, &header, &uac2);
  if (!NT_SUCCESS(status)) return status;
  acHeader = header;

  status = BuildEntityGraph(header);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: entity graph 0x%08x", status);
    return status;
  }

  status = EnumStreamingInterfaces();
  if (!NT_SUCCESS(status)) return status;

  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const UCHAR* general = si->alts[1].asGeneral;
    si->terminal = general != nullptr ? AsTerminal(FindEntity(general[as_offsets::kTerminalLink])) : nullptr;
    if (si->terminal == nullptr) {
      BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: interface %u links to no terminal",
               si->interfaceNumber);
      return STATUS_NOT_SUPPORTED;
    }
  }
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    if (si->isInput == 0 && renderInterface == nullptr) renderInterface = si;
    if (si->isInput != 0 && captureInterface == nullptr) captureInterface = si;
  }
  return status;
}

NTSTATUS CUSBAudioCL::BuildEntityGraph(const UCHAR* header) {
  const ULONG total = AudioControlTotalLength(header, uac2);
  const DescriptorRange walk = ConfigurationRange().From(header);
  CUSBAudioEntity** tail = &entities;
  while (*tail != nullptr) tail = &(*tail)->next;

  for (const UCHAR* d : walk) {
    if (d == header) continue;
    if (static_cast<ULONG>(d - header) >= total) break;
    if (d[1] != uac::kCsInterface) continue;
    if (d[0] < 3) break;  // no subtype to read
    const UCHAR subtype = d[2];
    if (subtype >= RTL_NUMBER_OF(kEntityGraphTable)) break;
    const EntityGraphRow& row = kEntityGraphTable[subtype];
    const EntityAction action = uac2 ? row.version2 : row.version1;
    if (action == EntityAction::EndWalk) break;
    if (action == EntityAction::NotImplemented) return STATUS_NOT_IMPLEMENTED;
    // A descriptor too short for the fields its class reads is not what it claims to be.
    if (d[0] < (uac2 ? row.minimumLengthV2 : row.minimumLengthV1)) return STATUS_NOT_SUPPORTED;

    CUSBAudioEntity* entity = nullptr;
    switch (action) {
      case EntityAction::InputTerminal:
        entity = NewEntity<CUSBAudioInputTerminal>(d, this);
        break;
      case EntityAction::OutputTerminal:
        entity = NewEntity<CUSBAudioOutputTerminal>(d, this);
        break;
      case EntityAction::FeatureUnit:
        entity = NewEntity<CUSBAudioFeatureUnit>(d, this);
        break;
      case EntityAction::ProcessingUnit:
        entity = NewEntity<CUSBAudioProcessingUnit>(d, this);
        break;
      case EntityAction::ClockSource:
        entity = NewEntity<CUSBAudioClockSource>(d, this);
        break;
      case EntityAction::ClockSelector:
        entity = NewEntity<CUSBAudioClockSelector>(d, this);
        break;
      case EntityAction::EndWalk:
      case EntityAction::NotImplemented:
      case EntityAction::Placeholder:  // the isochronous driver's only
        break;
    }
    if (entity == nullptr) break;  // out of pool: the graph ends here
    entity->DumpDescriptor();
    *tail = entity;
    tail = &entity->next;
  }

  // Every entity links; the last one's result decides.
  NTSTATUS status = STATUS_SUCCESS;
  for (CUSBAudioEntity* entity = entities; entity != nullptr; entity = entity->next) status = entity->Link();
  return status;
}

CUSBAudioEntity* CUSBAudioCL::FindEntity(UCHAR id) const {
  return Ops::FindEntity<CUSBAudioEntity>(*this, id);
}

NTSTATUS CUSBAudioCL::EnumStreamingInterfaces() {
  const DescriptorRange configuration = ConfigurationRange();
  NTSTATUS status = STATUS_SUCCESS;
  StreamingInterface** tail = &streamingInterfaces;
  for (ULONG number = acInterface->bInterfaceNumber + 1UL; number <= 0xFF; ++number) {
    InterfaceMatch match;
    match.number = static_cast<LONG>(number);
    match.alternateSetting = 0;
    match.interfaceClass = uac::kClassVendor;
    match.subclass = uac::kSubclassAudioStreaming;
    if (FindInterface(configuration, match) == nullptr) break;

    auto* si = new (gPoolType, kPoolTagDriver) StreamingInterface();
    if (si == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    si->interfaceNumber = static_cast<UCHAR>(number);
    InitializeListHead(&si->formatEntries);
    InitializeListHead(&si->dataRangeEntries);
    status = ParseStreamingInterface(si);
    if (!NT_SUCCESS(status)) {
      BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL: streaming interface %u 0x%08x", number, status);
      if (si->alts != nullptr) ExFreePoolWithTag(si->alts, kPoolTagDriver);
      delete si;
      return status;
    }
    *tail = si;
    tail = &si->next;
    ++streamingInterfaceCount;
  }
  return status;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* si) {
  InterfaceMatch match;
  match.number = si->interfaceNumber;
  match.interfaceClass = uac::kClassVendor;
  match.subclass = uac::kSubclassAudioStreaming;
  return ParseAlternateSettings(*this, ConfigurationRange(), match, uac2, &si->alts, &si->altCount,
                                &si->isInput);
}

NTSTATUS CUSBAudioCL::Start() {
  const ULONG entries = streamingInterfaceCount + 1 + (midiInterface != nullptr ? 1 : 0);
  const SIZE_T bytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (entries + 1);
  auto* list =
      static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, bytes);
  ULONG n = 0;
  list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(acInterface);
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next)
    list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(si->alts[0].interfaceDescriptor);
  if (midiInterface != nullptr)
    list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(midiInterface);

  NTSTATUS status = ConfigurationRequest(list, entries);
  if (NT_SUCCESS(status)) {
    for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
      si->currentAlt = 0;
      status = SelectAlternate(si->interfaceNumber, 0);
      if (!NT_SUCCESS(status)) break;
    }
  }
  if (NT_SUCCESS(status)) status = BindPipes();
  ExFreePoolWithTag(list, kPoolTagDriver);
  return status;
}

NTSTATUS CUSBAudioCL::BindPipes() {
  NTSTATUS status = STATUS_SUCCESS;
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const USB_ENDPOINT_DESCRIPTOR* endpoint =
        si->currentAlt < si->altCount ? si->alts[si->currentAlt].dataEndpoint : nullptr;
    PUSBD_PIPE_INFORMATION found = endpoint != nullptr ? FindPipe(endpoint->bEndpointAddress) : nullptr;
    if (endpoint != nullptr && found == nullptr) status = STATUS_NOT_SUPPORTED;
    if (found != nullptr) CheckPipeInterval(found, IsHighSpeed());
    PublishPipeCopy(si->pipe, si->pipeSlots, si->pipeSlot, found);
  }
  return status;
}

NTSTATUS CUSBAudioCL::SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting) {
  NTSTATUS status = SelectAlternate(si->interfaceNumber, static_cast<UCHAR>(alternateSetting));
  if (!NT_SUCCESS(status)) return status;
  si->currentAlt = alternateSetting;
  return BindPipes();
}

ULONG CUSBAudioCL::GetCurrentAltSetting(UCHAR direction) const {
  return Ops::GetCurrentAltSetting(*this, direction);
}

USHORT CUSBAudioCL::GetBulkMaxPacketSize() const {
  if (IsSuperSpeed()) return 1024;
  return IsHighSpeed() ? 512 : 64;
}

CUSBAudioInputTerminal* CUSBAudioCL::FindChannelTerminal(const StreamingInterface* si, ULONG alt) const {
  if (si == nullptr || alt >= si->altCount || si->alts[alt].asGeneral == nullptr) return nullptr;
  CUSBAudioTerminal* linked = AsTerminal(FindEntity(si->alts[alt].asGeneral[as_offsets::kTerminalLink]));
  if (linked == nullptr) return nullptr;
  if (linked->IsInput()) return AsInputTerminal(linked);
  const UCHAR assoc = linked->GetAssocTerminal();
  if (assoc != 0) return AsInputTerminal(FindEntity(assoc));
  return AsInputTerminal(FindEntity(static_cast<UCHAR>(linked->GetSourceId(0))));
}

ULONG CUSBAudioCL::GetFrameChannels(StreamingInterface* si, UCHAR alternateSetting) {
  if (si == nullptr || alternateSetting >= si->altCount) return 0;
  if (uac2) return DescByte(si->alts[alternateSetting].asGeneral, kV2AsChannels);
  const CUSBAudioInputTerminal* terminal = FindChannelTerminal(si, alternateSetting);
  return terminal != nullptr ? terminal->GetChannelCount() : 0;
}
