// CUSBAudioCL: construction, Init (AudioControl interface, entity graph, streaming interfaces), Start and
// pipe binding, and the device-side frame's channel count.
#include "drivers/bulk/usb_audio_device.h"

#include "drivers/bulk/driver.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"

namespace {

// Fixed fields of the AudioControl HEADER.
constexpr ULONG kHeaderAdcVersion = 3;
constexpr ULONG kHeaderTotalV1 = 5;
constexpr ULONG kHeaderTotalV2 = 6;
constexpr ULONG kHeaderMinimumV1 = 7;
constexpr ULONG kHeaderMinimumV2 = 8;
constexpr ULONG kHeaderVersionMinimum = 5;

constexpr ULONG kV2AsChannels = 10;
constexpr ULONG kMaxAlternateSettings = 256;  // bAlternateSetting is one byte

// Isochronous pipe intervals the streaming code can serve.
constexpr UCHAR kHighSpeedMaxInterval = 4;

bool IsCsDescriptor(const UCHAR* d, UCHAR type, UCHAR subtype) {
  return d[1] == type && d[0] >= 3 && d[2] == subtype;
}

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

  const UCHAR* controlStart = reinterpret_cast<const UCHAR*>(acInterface);
  const UCHAR* header = configuration.Next(controlStart);
  if (header == nullptr || !IsCsDescriptor(header, uac::kCsInterface, uac::kAcHeader) ||
      header[0] < kHeaderVersionMinimum)
    return STATUS_NOT_SUPPORTED;
  uac2 = DescWord(header, kHeaderAdcVersion) == uac::kAdcVersion2;
  if (header[0] < (uac2 ? kHeaderMinimumV2 : kHeaderMinimumV1)) return STATUS_NOT_SUPPORTED;
  const ULONG total = DescWord(header, uac2 ? kHeaderTotalV2 : kHeaderTotalV1);
  const UCHAR* nextInterface = configuration.StopAt(controlStart, USB_INTERFACE_DESCRIPTOR_TYPE);
  if (static_cast<ULONG>(nextInterface - header) < total) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: AudioControl header claims %u bytes", total);
    return STATUS_NOT_SUPPORTED;
  }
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
  const ULONG total = DescWord(header, uac2 ? kHeaderTotalV2 : kHeaderTotalV1);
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
  for (CUSBAudioEntity* entity = entities; entity != nullptr; entity = entity->next)
    if (entity->GetId() == id) return entity;
  return nullptr;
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
  const DescriptorRange configuration = ConfigurationRange();
  InterfaceMatch match;
  match.number = si->interfaceNumber;
  match.interfaceClass = uac::kClassVendor;
  match.subclass = uac::kSubclassAudioStreaming;

  match.alternateSetting = 1;
  const USB_INTERFACE_DESCRIPTOR* first = FindInterface(configuration, match);
  if (first == nullptr || first->bNumEndpoints == 0) return STATUS_NOT_SUPPORTED;
  const USB_ENDPOINT_DESCRIPTOR* firstEndpoint = nullptr;
  for (const UCHAR* d : InterfaceRegion(configuration, first)) {
    firstEndpoint = AsEndpoint(d);
    if (firstEndpoint != nullptr) break;
  }
  if (firstEndpoint == nullptr) return STATUS_NOT_SUPPORTED;
  si->isInput = USB_ENDPOINT_DIRECTION_IN(firstEndpoint->bEndpointAddress) ? 1 : 0;

  ULONG count = 2;
  for (;; ++count) {
    if (count >= kMaxAlternateSettings) break;
    match.alternateSetting = static_cast<LONG>(count);
    if (FindInterface(configuration, match) == nullptr) break;
  }

  auto* alts = static_cast<AltSettingDescriptors*>(
      ExAllocatePoolWithTag(gPoolType, sizeof(AltSettingDescriptors) * count, kPoolTagDriver));
  if (alts == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(alts, sizeof(AltSettingDescriptors) * count);

  for (ULONG i = 0; i < count; ++i) {
    match.alternateSetting = static_cast<LONG>(i);
    const USB_INTERFACE_DESCRIPTOR* interface = FindInterface(configuration, match);
    if (interface == nullptr) {
      ExFreePoolWithTag(alts, kPoolTagDriver);
      return STATUS_NOT_SUPPORTED;
    }
    AltSettingDescriptors& alt = alts[i];
    alt.interfaceDescriptor = interface;
    if (interface->bNumEndpoints == 0) continue;
    const DescriptorRange region = InterfaceRegion(configuration, interface);

    if (uac2) {
      for (const UCHAR* d : region) {
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
        if (ep == nullptr || !IsEndpointIntervalSupported(ep)) continue;
        if ((ep->bmAttributes & uac::kEndpointUsageFeedback) == 0 && alt.dataEndpoint == nullptr)
          alt.dataEndpoint = ep;
        if ((ep->bmAttributes & uac::kEndpointUsageMask) == uac::kEndpointUsageFeedback &&
            alt.feedbackEndpoint == nullptr)
          alt.feedbackEndpoint = ep;
      }
    } else {
      for (const UCHAR* d : region) {
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
        if (ep == nullptr) continue;
        if ((ep->bmAttributes & uac::kEndpointUsageFeedback) == 0) alt.dataEndpoint = ep;
        break;  // only the first endpoint can carry the data
      }
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      if (data != nullptr && data[0] > as_offsets::kSynchAddress) {
        const UCHAR synch = data[as_offsets::kSynchAddress];
        for (const UCHAR* d : region) {
          const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
          if (ep == nullptr || !IsEndpointIntervalSupported(ep)) continue;
          if ((ep->bmAttributes & uac::kEndpointSyncMask) == 0 && ep->bEndpointAddress == synch) {
            alt.feedbackEndpoint = ep;
            break;
          }
        }
      }
    }

    // The first AS_GENERAL and FORMAT_TYPE of the setting; one too short to read counts as absent.
    const ULONG generalMinimum = uac2 ? as_offsets::kV2GeneralMinimum : as_offsets::kV1GeneralMinimum;
    const ULONG formatMinimum = uac2 ? as_offsets::kV2FormatTypeMinimum : as_offsets::kV1FormatTypeMinimum;
    bool generalSeen = false;
    bool formatSeen = false;
    for (const UCHAR* d : region) {
      if (!generalSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsGeneral)) {
        generalSeen = true;
        if (d[0] >= generalMinimum) alt.asGeneral = d;
      } else if (!formatSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsFormatType)) {
        formatSeen = true;
        if (d[0] >= formatMinimum) alt.formatType = d;
      }
    }

    if (alt.dataEndpoint != nullptr) {
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      for (const UCHAR* d : region.From(data)) {
        if (d == data || !IsCsDescriptor(d, uac::kCsEndpoint, uac::kEpGeneral)) continue;
        if (d[0] >= as_offsets::kEpGeneralMinimum) alt.csEndpoint = d;
        break;
      }
    }
  }
  si->alts = alts;
  si->altCount = count;
  return STATUS_SUCCESS;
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
    if (endpoint == nullptr) {
      PublishPipe(si, nullptr);
      continue;
    }
    PUSBD_PIPE_INFORMATION found = FindPipe(endpoint->bEndpointAddress);
    if (found == nullptr) {
      PublishPipe(si, nullptr);
      status = STATUS_NOT_SUPPORTED;
      continue;
    }
    if (found->PipeType == UsbdPipeTypeIsochronous) {
      if (IsHighSpeed()) {
        if (found->Interval == 0) found->Interval = 1;
        if (found->Interval > kHighSpeedMaxInterval) found->Interval = kHighSpeedMaxInterval;
      } else if (found->Interval != 1) {
        found->Interval = 1;
      }
    }
    // The bus's record lives only until the next selection of its interface; the streaming paths read
    // this interface's own copy, written into the slot nobody reads and then published. An unchanged
    // pipe (another interface was selected) is left alone: its direction may be streaming.
    const USBD_PIPE_INFORMATION* published = LoadPipe(si);
    if (published != nullptr && RtlEqualMemory(published, found, sizeof(*found))) continue;
    si->pipeSlot ^= 1;
    si->pipeSlots[si->pipeSlot] = *found;
    PublishPipe(si, &si->pipeSlots[si->pipeSlot]);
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
  const StreamingInterface* si = GetInterface(direction);
  return si != nullptr ? si->currentAlt : 0;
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
