// CUSBAudioCL of the isochronous driver: construction, Init (AudioControl interface, entity graph,
// streaming interfaces, implicit mode), Start, pipe binding with the feedback pipe and its period, and
// the capture packet check at completion.
#include "drivers/iso/usb_audio_device.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/uac_entity_table.h"

namespace {

constexpr ULONG kHeaderAdcVersion = 3;
constexpr ULONG kHeaderTotalV1 = 5;
constexpr ULONG kHeaderTotalV2 = 6;
constexpr ULONG kHeaderMinimumV1 = 7;
constexpr ULONG kHeaderMinimumV2 = 8;
constexpr ULONG kHeaderVersionMinimum = 5;
constexpr ULONG kTerminalLink = 3;
constexpr ULONG kMaxAlternateSettings = 256;
constexpr ULONG kSynchAddress = 8;  // in a class 1.0 endpoint descriptor of 9 bytes
constexpr ULONG kRefresh = 7;       // bRefresh of a class 1.0 feedback endpoint of 9 bytes
constexpr ULONG kAudioEndpointLength = 9;
constexpr ULONG kGeneralMinimumV1 = 7;
constexpr ULONG kGeneralMinimumV2 = 11;
constexpr ULONG kFormatTypeMinimumV1 = 8;
constexpr ULONG kFormatTypeMinimumV2 = 6;
constexpr ULONG kEpGeneralMinimum = 4;
constexpr UCHAR kHighSpeedMaxInterval = 4;
constexpr ULONG kFeedbackPeriodMinimum = 4;
constexpr ULONG kFeedbackPeriodMaximum = 1024;
constexpr ULONG kFeedbackShiftLimit = 10;  // 2^10 ms is the longest period anyway

bool IsCsDescriptor(const UCHAR* d, UCHAR type, UCHAR subtype) {
  return d[1] == type && d[0] >= 3 && d[2] == subtype;
}

template <typename T>
T* NewEntity(const UCHAR* descriptor, CUSBAudioCL* owner) {
  return new (gPoolType, kPoolTagDriver) T(descriptor, owner);
}

// The variable part of a descriptor lies inside its bLength: a clock selector's source list.
bool VariablePartFits(const UCHAR* d, EntityAction action) {
  if (action == EntityAction::ClockSelector) return d[0] >= kSelectorSources + ULONG{d[kSelectorPinCount]};
  return true;
}

ULONG ClampPeriod(ULONG period) {
  if (period < kFeedbackPeriodMinimum) return kFeedbackPeriodMinimum;
  return period > kFeedbackPeriodMaximum ? kFeedbackPeriodMaximum : period;
}

}  // namespace

CUSBAudioCL::CUSBAudioCL()
    : currentRate(0),
      implicitMode(false),
      ratePattern(nullptr),
      patternIndex(0),
      renderPacketInterval(1),
      uac2(false),
      acInterface(nullptr),
      acHeader(nullptr),
      entities(nullptr),
      streamingInterfaceCount(0),
      streamingInterfaces(nullptr),
      renderInterface(nullptr),
      captureInterface(nullptr),
      model(nullptr) {}

CUSBAudioCL::~CUSBAudioCL() {
  StreamingInterface* si = streamingInterfaces;
  while (si != nullptr) {
    StreamingInterface* next = si->next;
    if (si->dataRanges != nullptr) ExFreePoolWithTag(si->dataRanges, kPoolTagDriver);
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
}

DescriptorRange CUSBAudioCL::ConfigurationRange() const {
  return DescriptorRange::OfConfiguration(ConfigurationDescriptor());
}

UCHAR CUSBAudioCL::AudioInterfaceClass() const {
  return model != nullptr && model->vendorClass ? uac::kClassVendor : uac::kClassAudio;
}

NTSTATUS CUSBAudioCL::OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext*) {
  if (!NT_SUCCESS(irpStatus) || urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER)
    return irpStatus;
  const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  if ((iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 || captureInterface == nullptr) return irpStatus;
  NTSTATUS status = irpStatus;
  for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
    const ULONG length = iso.IsoPacket[i].Length;
    if (length < captureInterface->minPacketBytes || length > captureInterface->maxPacketBytes) {
      DriverTrace(TRACE_LEVEL_WARNING, "capture packet %u: %u bytes outside %u..%u", i, length,
                  captureInterface->minPacketBytes, captureInterface->maxPacketBytes);
      status = STATUS_UNEXPECTED_IO_ERROR;
    }
  }
  return status;
}

NTSTATUS CUSBAudioCL::Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount) {
  NTSTATUS status = CUSBCL::Init(lowerDevice, irpCount);
  if (!NT_SUCCESS(status)) return status;
  model = LookupIsoModel(DeviceDescriptor().idVendor, DeviceDescriptor().idProduct);

  const DescriptorRange configuration = ConfigurationRange();
  InterfaceMatch control;
  control.alternateSetting = 0;
  control.interfaceClass = AudioInterfaceClass();
  control.subclass = uac::kSubclassAudioControl;
  acInterface = FindInterface(configuration, control);
  if (acInterface == nullptr) return STATUS_NOT_SUPPORTED;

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
    DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: AudioControl header claims %u bytes", total);
    return STATUS_NOT_SUPPORTED;
  }
  acHeader = header;

  status = BuildEntityGraph(header);
  if (!NT_SUCCESS(status)) return status;
  status = EnumStreamingInterfaces();
  if (!NT_SUCCESS(status)) return status;
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const UCHAR* general = si->alts[1].asGeneral;
    si->terminal = general != nullptr ? AsTerminal(FindEntity(general[kTerminalLink])) : nullptr;
    if (si->terminal == nullptr) return STATUS_NOT_SUPPORTED;
  }
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    if (si->isInput == 0 && renderInterface == nullptr) renderInterface = si;
    if (si->isInput != 0 && captureInterface == nullptr) captureInterface = si;
  }

  implicitMode = false;
  if (renderInterface != nullptr && captureInterface != nullptr) {
    implicitMode = !uac2 || captureInterface->terminal->GetClockSourceId() ==
                                renderInterface->terminal->GetClockSourceId();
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
    // Only descriptors wholly inside the header's wTotalLength belong to the AudioControl interface.
    if (static_cast<ULONG>(d - header) + d[0] > total) break;
    if (d[1] != uac::kCsInterface) continue;
    if (d[0] < 4) break;  // no subtype and id to read
    const UCHAR subtype = d[2];
    if (subtype >= RTL_NUMBER_OF(kEntityGraphTable)) break;
    const EntityGraphRow& row = kEntityGraphTable[subtype];
    const EntityAction action = uac2 ? row.isoVersion2 : row.isoVersion1;
    if (action == EntityAction::EndWalk) break;
    if (action == EntityAction::NotImplemented) return STATUS_NOT_IMPLEMENTED;
    // A descriptor too short for the fields its class reads is not what it claims to be.
    if (d[0] < (uac2 ? row.minimumLengthV2 : row.minimumLengthV1) || !VariablePartFits(d, action))
      return STATUS_NOT_SUPPORTED;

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
      case EntityAction::Placeholder:
        entity = NewEntity<CUSBAudioDummyEntity>(d, this);
        break;
      case EntityAction::EndWalk:
      case EntityAction::NotImplemented:
        break;
    }
    if (entity == nullptr) break;  // out of pool: the graph ends here
    entity->DumpDescriptor();
    *tail = entity;
    tail = &entity->next;
  }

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
    match.interfaceClass = AudioInterfaceClass();
    match.subclass = uac::kSubclassAudioStreaming;
    if (FindInterface(configuration, match) == nullptr) break;

    auto* si = new (gPoolType, kPoolTagDriver) StreamingInterface();
    if (si == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    si->interfaceNumber = static_cast<UCHAR>(number);
    KeInitializeSpinLock(&si->feedbackLock);
    status = ParseStreamingInterface(si);
    if (!NT_SUCCESS(status)) {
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
  match.interfaceClass = AudioInterfaceClass();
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
  for (; count < kMaxAlternateSettings; ++count) {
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
        break;
      }
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      if (data != nullptr && data[0] > kSynchAddress) {
        for (const UCHAR* d : region) {
          const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(d);
          if (ep == nullptr || !IsEndpointIntervalSupported(ep)) continue;
          if ((ep->bmAttributes & uac::kEndpointSyncMask) == 0 &&
              ep->bEndpointAddress == data[kSynchAddress]) {
            alt.feedbackEndpoint = ep;
            break;
          }
        }
      }
    }
    bool generalSeen = false;
    bool formatSeen = false;
    for (const UCHAR* d : region) {
      if (!generalSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsGeneral)) {
        generalSeen = true;
        if (d[0] >= (uac2 ? kGeneralMinimumV2 : kGeneralMinimumV1)) alt.asGeneral = d;
      } else if (!formatSeen && IsCsDescriptor(d, uac::kCsInterface, uac::kAsFormatType)) {
        formatSeen = true;
        if (d[0] >= (uac2 ? kFormatTypeMinimumV2 : kFormatTypeMinimumV1)) alt.formatType = d;
      }
    }
    if (alt.dataEndpoint != nullptr) {
      const UCHAR* data = reinterpret_cast<const UCHAR*>(alt.dataEndpoint);
      for (const UCHAR* d : region.From(data)) {
        if (d == data || !IsCsDescriptor(d, uac::kCsEndpoint, uac::kEpGeneral)) continue;
        if (d[0] >= kEpGeneralMinimum) alt.csEndpoint = d;
        break;
      }
    }
  }
  si->alts = alts;
  si->altCount = count;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::Start() {
  PUSBD_INTERFACE_LIST_ENTRY list = nullptr;
  ULONG entries = 0;
  if (model != nullptr && model->fullInterfaceList) {
    list = CreateInterfaceList(&entries);
  } else {
    entries = streamingInterfaceCount + 1;
    const SIZE_T bytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (entries + 1);
    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
    if (list != nullptr) {
      RtlZeroMemory(list, bytes);
      ULONG n = 0;
      list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(acInterface);
      for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next)
        list[n++].InterfaceDescriptor =
            const_cast<PUSB_INTERFACE_DESCRIPTOR>(si->alts[0].interfaceDescriptor);
    }
  }
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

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

void CUSBAudioCL::CheckPipeInterval(PUSBD_PIPE_INFORMATION pipe) const {
  if (pipe->PipeType != UsbdPipeTypeIsochronous) return;
  if (IsHighSpeed()) {
    if (pipe->Interval == 0) pipe->Interval = 1;
    if (pipe->Interval > kHighSpeedMaxInterval) pipe->Interval = kHighSpeedMaxInterval;
  } else if (pipe->Interval != 1) {
    pipe->Interval = 1;
  }
}

ULONG CUSBAudioCL::FeedbackPeriod(const StreamingInterface* si, const USBD_PIPE_INFORMATION* pipe) const {
  ULONG period = 0;
  const USB_ENDPOINT_DESCRIPTOR* endpoint = si->alts[si->currentAlt].feedbackEndpoint;
  if (uac2) {
    const ULONG interval = pipe->Interval == 0 ? 1 : pipe->Interval;
    // 2^(Interval-1) frames or microframes; a shift past the longest period is the longest period.
    const ULONG shift = interval - 1 > kFeedbackShiftLimit + 3 ? kFeedbackShiftLimit + 3 : interval - 1;
    period = (1u << shift) / (IsHighSpeed() ? 8 : 1);
  } else if (endpoint != nullptr && endpoint->bLength == kAudioEndpointLength) {
    // bRefresh is a device byte: clamp the exponent before it becomes a shift.
    const ULONG refresh = reinterpret_cast<const UCHAR*>(endpoint)[kRefresh];
    period = 1u << (refresh > kFeedbackShiftLimit + 1 ? kFeedbackShiftLimit + 1 : refresh);
  } else {
    period = pipe->Interval;
  }
  return ClampPeriod(period);
}

NTSTATUS CUSBAudioCL::BindPipes() {
  NTSTATUS status = STATUS_SUCCESS;
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const AltSettingDescriptors* alt = si->currentAlt < si->altCount ? &si->alts[si->currentAlt] : nullptr;
    PUSBD_PIPE_INFORMATION data = nullptr;
    if (alt != nullptr && alt->dataEndpoint != nullptr) {
      data = FindPipe(alt->dataEndpoint->bEndpointAddress);
      if (data == nullptr)
        status = STATUS_NOT_SUPPORTED;
      else
        CheckPipeInterval(data);
    }
    PublishPipeCopy(si->pipe, si->pipeSlots, si->pipeSlot, data);

    PUSBD_PIPE_INFORMATION feedback = nullptr;
    if (alt != nullptr && alt->feedbackEndpoint != nullptr) {
      feedback = FindPipe(alt->feedbackEndpoint->bEndpointAddress);
      if (feedback == nullptr) {
        status = STATUS_NOT_SUPPORTED;
      } else {
        CheckPipeInterval(feedback);
        si->feedbackPeriod = FeedbackPeriod(si, feedback);
      }
    }
    PublishPipeCopy(si->feedbackPipe, si->feedbackPipeSlots, si->feedbackPipeSlot, feedback);
  }
  return status;
}

NTSTATUS CUSBAudioCL::SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting) {
  const NTSTATUS status = SelectAlternate(si->interfaceNumber, static_cast<UCHAR>(alternateSetting));
  if (!NT_SUCCESS(status)) return status;
  si->currentAlt = alternateSetting;
  return BindPipes();
}

ULONG CUSBAudioCL::GetCurrentAltSetting(UCHAR direction) const {
  const StreamingInterface* si = GetInterface(direction);
  return si != nullptr ? si->currentAlt : 0;
}
