// CUSBAudioCL: construction, Init (AudioControl interface, entity graph, streaming interfaces), Start and
// pipe binding, and the device-side frame's channel count.
#include "drivers/bulk/usb_audio_device.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/audio_control_header.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/usb_audio_setup_ops.h"

namespace drivers::bulk {

using Setup = UsbAudioSetupOps<CUSBAudioCL>;

namespace {

// Byte offset into a class 2 alternate setting's AS general descriptor that GetFrameChannels reads
// as the frame's channel count.
constexpr ULONG kV2AsChannels = 10;

// The entity walk of this driver: a descriptor need only start inside wTotalLength, and a subtype it does
// not model fails the build.
struct EntityWalk {
  static constexpr bool kWholeInsideTotal = false;
  static constexpr ULONG kShortestHeader = 3;  // a subtype to read
  // Picks the row's column by class version, so one entity table serves both class 1.0 and class 2
  // devices.
  static EntityAction Action(const EntityGraphRow& row, bool uac2) {
    return uac2 ? row.version2 : row.version1;
  }
  static bool VariablePartFits(const UCHAR*, EntityAction) { return true; }
  using Placeholder = void;
};

}  // namespace

// Pointers start null and counts 0 so the destructor and the MIDI getters are valid before Init.
// The format-entry lookaside list is created here and lives until the destructor.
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
  // Entries are one FormatEntry each with the driver's tag; they are no-execute only when the
  // driver's pool type is NonPagedPoolNx.
  ExInitializeNPagedLookasideList(&formatEntryPool, nullptr, nullptr,
                                  gPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0, sizeof(FormatEntry),
                                  kPoolTagDriver, 0);
}

CUSBAudioCL::~CUSBAudioCL() {
  // The streaming records are released first, with FreeDataRanges applied to each through the
  // callback, and only then is the format-entry list deleted.
  Setup::FreeRecords(*this, [this](StreamingInterface* si) { FreeDataRanges(si); });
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

// Init clears *midiFunction before anything can fail, so a failed CUSBCL::Init leaves it 0. A MIDI
// probe failure does not fail Init; it only picks the class code the audio function is parsed
// with.
NTSTATUS CUSBAudioCL::Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount, PULONG midiFunction) {
  if (midiFunction != nullptr) *midiFunction = 0;
  NTSTATUS status = CUSBCL::Init(lowerDevice, irpCount);
  if (!NT_SUCCESS(status)) return status;

  const bool midi = NT_SUCCESS(ParseMidiInterface());
  if (midiFunction != nullptr) *midiFunction = midi ? 1 : 0;

  // With a MIDI function the audio function is looked up as class audio, otherwise as vendor
  // class: a device whose probe fails is parsed with uac::kClassVendor and reports 0.
  return Setup::ParseAudioFunction(*this, midi ? uac::kClassAudio : uac::kClassVendor);
}

NTSTATUS CUSBAudioCL::BuildEntityGraph(const UCHAR* header) {
  return Setup::BuildEntityGraph<EntityWalk>(*this, header);
}

// Each new record's two list heads are made empty lists here, before any format or data-range
// build walks or frees them.
NTSTATUS CUSBAudioCL::EnumStreamingInterfaces() {
  return Setup::EnumStreamingInterfaces(*this, uac::kClassVendor, [](StreamingInterface* si) {
    InitializeListHead(&si->formatEntries);
    InitializeListHead(&si->dataRangeEntries);
  });
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* si) {
  return Setup::ParseStreamingInterface(*this, si, uac::kClassVendor);
}

// The configuration holds the MIDI interface too when the device has one.
NTSTATUS CUSBAudioCL::Start() {
  ULONG entries = 0;
  // midiInterface is null when the device has no MIDI function. A null list means the build could
  // not allocate.
  PUSBD_INTERFACE_LIST_ENTRY list = Setup::AudioInterfaceList(*this, midiInterface, &entries);
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return Setup::Configure(*this, list, entries);
}

NTSTATUS CUSBAudioCL::BindPipes() {
  NTSTATUS status = STATUS_SUCCESS;
  // One status is handed to every lookup and the loop never stops early, so every interface is
  // rebound. An interface whose currentAlt is out of range gets a null endpoint. The copy goes to
  // one of its own pipe slots.
  for (StreamingInterface* si = streamingInterfaces; si != nullptr; si = si->next) {
    const USB_ENDPOINT_DESCRIPTOR* endpoint =
        si->currentAlt < si->altCount ? si->alts[si->currentAlt].dataEndpoint : nullptr;
    PUSBD_PIPE_INFORMATION found = Setup::FindEndpointPipe(*this, endpoint, &status);
    PublishPipeCopy(si->pipe, si->pipeSlots, si->pipeSlot, found);
  }
  return status;
}

NTSTATUS CUSBAudioCL::SelectInterfaceAlternate(StreamingInterface* si, ULONG alternateSetting) {
  return Setup::SelectInterfaceAlternate(*this, si, alternateSetting);
}

// Sizes follow the bus speed only: 1024 super, 512 high, 64 full.
USHORT CUSBAudioCL::GetBulkMaxPacketSize() const {
  if (IsSuperSpeed()) return 1024;
  return IsHighSpeed() ? 512 : 64;
}

// Follows the AS general descriptor's terminal link. An input terminal is returned as is. For an
// output terminal its associated terminal is tried first, then its first source: a link to an
// output terminal with bAssocTerminal 0 and source 2 yields entity 2.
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
  // Class 2 reads the count straight from the descriptor. Class 1.0 asks the input terminal behind
  // the link, and gives 0 when there is none.
  if (uac2) return DescByte(si->alts[alternateSetting].asGeneral, kV2AsChannels);
  const CUSBAudioInputTerminal* terminal = FindChannelTerminal(si, alternateSetting);
  return terminal != nullptr ? terminal->GetChannelCount() : 0;
}

}  // namespace drivers::bulk
