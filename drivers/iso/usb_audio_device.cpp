// CUSBAudioCL of the isochronous driver: construction, Init (AudioControl interface, entity graph,
// streaming interfaces, implicit mode), Start, pipe binding with the feedback pipe and its period, and
// the capture packet check at completion.
#include "drivers/iso/usb_audio_device.h"

#include "drivers/common/audio_control_header.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/uac_entity_table.h"
#include "drivers/common/usb_audio_setup_ops.h"

namespace drivers::iso {

using Setup = UsbAudioSetupOps<CUSBAudioCL>;

namespace {

constexpr ULONG kRefresh = 7;  // bRefresh of a class 1.0 feedback endpoint of 9 bytes
constexpr ULONG kAudioEndpointLength = 9;
constexpr ULONG kFeedbackPeriodMinimum = 4;
constexpr ULONG kFeedbackPeriodMaximum = 1024;
constexpr ULONG kFeedbackShiftLimit = 10;  // 2^10 ms is the longest period anyway

// The entity walk of this driver: a descriptor lies wholly inside wTotalLength with its variable part (a
// clock selector's source list) inside its bLength, and a subtype the bulk driver refuses becomes a
// placeholder.
struct EntityWalk {
  static constexpr bool kWholeInsideTotal = true;
  static constexpr ULONG kShortestHeader = 4;  // a subtype and an id to read
  static EntityAction Action(const EntityGraphRow& row, bool uac2) {
    return uac2 ? row.isoVersion2 : row.isoVersion1;
  }
  static bool VariablePartFits(const UCHAR* d, EntityAction action) {
    if (action == EntityAction::ClockSelector) return d[0] >= kSelectorSources + ULONG{d[kSelectorPinCount]};
    return true;
  }
  using Placeholder = CUSBAudioDummyEntity;
};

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
  Setup::FreeRecords(*this, [](StreamingInterface* si) {
    if (si->dataRanges != nullptr) ExFreePoolWithTag(si->dataRanges, kPoolTagDriver);
  });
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

  status = Setup::ParseAudioFunction(*this, AudioInterfaceClass());
  if (!NT_SUCCESS(status)) return status;

  implicitMode = false;
  if (renderInterface != nullptr && captureInterface != nullptr) {
    implicitMode = !uac2 || captureInterface->terminal->GetClockSourceId() ==
                                renderInterface->terminal->GetClockSourceId();
  }
  return status;
}

NTSTATUS CUSBAudioCL::BuildEntityGraph(const UCHAR* header) {
  return Setup::BuildEntityGraph<EntityWalk>(*this, header);
}

// Each record's feedback lock is made ready before anything can take it.
NTSTATUS CUSBAudioCL::EnumStreamingInterfaces() {
  return Setup::EnumStreamingInterfaces(
      *this, AudioInterfaceClass(), [](StreamingInterface* si) { KeInitializeSpinLock(&si->feedbackLock); });
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* si) {
  return Setup::ParseStreamingInterface(*this, si, AudioInterfaceClass());
}

// The models that ask for it configure every interface; there is no MIDI interface.
NTSTATUS CUSBAudioCL::Start() {
  ULONG entries = 0;
  PUSBD_INTERFACE_LIST_ENTRY list = model != nullptr && model->fullInterfaceList
                                        ? CreateInterfaceList(&entries)
                                        : Setup::AudioInterfaceList(*this, nullptr, &entries);
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return Setup::Configure(*this, list, entries);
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
    PUSBD_PIPE_INFORMATION data =
        Setup::FindEndpointPipe(*this, alt != nullptr ? alt->dataEndpoint : nullptr, &status);
    PublishPipeCopy(si->pipe, si->pipeSlots, si->pipeSlot, data);

    PUSBD_PIPE_INFORMATION feedback =
        Setup::FindEndpointPipe(*this, alt != nullptr ? alt->feedbackEndpoint : nullptr, &status);
    if (feedback != nullptr) si->feedbackPeriod = FeedbackPeriod(si, feedback);
    PublishPipeCopy(si->feedbackPipe, si->feedbackPipeSlots, si->feedbackPipeSlot, feedback);
  }
  return status;
}

NTSTATUS CUSBAudioCL::SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting) {
  return Setup::SelectInterfaceAlternate(*this, si, alternateSetting);
}

}  // namespace drivers::iso
