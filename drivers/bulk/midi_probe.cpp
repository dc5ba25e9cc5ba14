// The MIDI streaming probe that Init runs before it looks for the AudioControl interface: the first
// MIDIStreaming interface (class 1, subclass 3, protocol 0) whose alternate setting has its class-specific
// MS header, only embedded or external jacks, and an IN and an OUT endpoint each followed by its MS
// endpoint descriptor. Every fixed-offset read lies inside the descriptor's bLength and inside the
// configuration; a descriptor too short for what is read from it makes the function not MIDI.
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_audio_device.h"

namespace drivers::bulk {

namespace {

constexpr UCHAR kMsHeader = 0x01;
constexpr UCHAR kMidiInJack = 0x02;
constexpr UCHAR kMidiOutJack = 0x03;
constexpr UCHAR kMsGeneral = 0x01;  // class-specific MS endpoint descriptor
constexpr UCHAR kJackEmbedded = 0x01;
constexpr USHORT kMsVersion = 0x0100;
constexpr UCHAR kSuperSpeedCompanion = 0x30;
constexpr ULONG kMaxCables = 16;

// Fixed fields: MS header bcdMSC at 3 and wTotalLength at 5; a jack's bJackType at 3.
constexpr ULONG kHeaderVersion = 3;
constexpr ULONG kHeaderTotal = 5;
constexpr ULONG kHeaderLength = 7;
constexpr ULONG kJackTypeOffset = 3;
constexpr ULONG kJackLength = 4;
constexpr ULONG kSubtypeLength = 3;

bool IsMidiStreaming(const USB_INTERFACE_DESCRIPTOR* i) {
  return i->bInterfaceClass == uac::kClassAudio && i->bInterfaceSubClass == uac::kSubclassMidiStreaming &&
         i->bInterfaceProtocol == 0;
}

// The first MIDIStreaming interface descriptor at or after `from` with `number` (-1: any) and
// `alternateSetting` (-1: any).
const USB_INTERFACE_DESCRIPTOR* FindMidiStreaming(const DescriptorRange& range, LONG number,
                                                  LONG alternateSetting) {
  for (const UCHAR* d : range) {
    const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d);
    if (i == nullptr || !IsMidiStreaming(i)) continue;
    if (number != -1 && i->bInterfaceNumber != number) continue;
    if (alternateSetting != -1 && i->bAlternateSetting != alternateSetting) continue;
    return i;
  }
  return nullptr;
}

}  // namespace

NTSTATUS CUSBAudioCL::ParseMidiAlternate(const DescriptorRange& configuration,
                                         const USB_INTERFACE_DESCRIPTOR* alt) {
  const UCHAR* header = configuration.Next(reinterpret_cast<const UCHAR*>(alt));
  if (header == nullptr || header[0] < kHeaderLength || header[1] != uac::kCsInterface ||
      header[2] != kMsHeader || DescWord(header, kHeaderVersion) != kMsVersion) {
    BlkTrace(TRACE_LEVEL_INFORMATION, "ParseMidiInterface: no MS header");
    return STATUS_NOT_SUPPORTED;
  }
  // The class-specific block: wTotalLength from the header, ending at the configuration's end at the
  // latest (the walk cannot leave the configuration).
  const ULONG total = DescWord(header, kHeaderTotal);
  const UCHAR* endpointsFrom = nullptr;
  for (const UCHAR* d : configuration.From(header)) {
    if (static_cast<ULONG>(d - header) >= total) {
      endpointsFrom = d;
      break;
    }
    if (d == header || d[1] != uac::kCsInterface) continue;
    if (d[0] < kSubtypeLength) return STATUS_NOT_SUPPORTED;
    if (d[2] != kMidiInJack && d[2] != kMidiOutJack) {
      BlkTrace(TRACE_LEVEL_INFORMATION, "ParseMidiInterface: MS descriptor subtype %u", d[2]);
      return STATUS_NOT_SUPPORTED;
    }
    if (d[0] < kJackLength) return STATUS_NOT_SUPPORTED;
    if (d[kJackTypeOffset] != kJackEmbedded) continue;
    if (d[2] == kMidiInJack)
      ++renderCableCount;
    else
      ++captureCableCount;
  }
  if (endpointsFrom == nullptr) return STATUS_SUCCESS;  // the block reaches the end: no endpoints

  // Endpoints from the block's end to the configuration's end, each with its MS endpoint descriptor
  // (after a SuperSpeed companion when one follows); a later one replaces an earlier one.
  for (const UCHAR* d : configuration.From(endpointsFrom)) {
    if (d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    const USB_ENDPOINT_DESCRIPTOR* endpoint = AsEndpoint(d);
    if (endpoint == nullptr) return STATUS_NOT_SUPPORTED;
    const UCHAR* next = configuration.Next(d);
    if (next != nullptr && next[1] == kSuperSpeedCompanion) next = configuration.Next(next);
    if (next == nullptr || next[0] < kSubtypeLength || next[1] != uac::kCsEndpoint || next[2] != kMsGeneral) {
      BlkTrace(TRACE_LEVEL_INFORMATION, "ParseMidiInterface: endpoint %02x without its MS descriptor",
               endpoint->bEndpointAddress);
      return STATUS_NOT_SUPPORTED;
    }
    if ((endpoint->bEndpointAddress & 0x80) != 0)
      midiInEndpoint = endpoint;
    else
      midiOutEndpoint = endpoint;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::ParseMidiInterface() {
  midiInterface = nullptr;
  const DescriptorRange configuration = ConfigurationRange();
  const USB_INTERFACE_DESCRIPTOR* alt = FindMidiStreaming(configuration, -1, 0);
  if (alt == nullptr) return STATUS_NOT_SUPPORTED;

  bool twoEndpointsSeen = false;
  for (; alt != nullptr;) {
    midiInEndpoint = midiOutEndpoint = nullptr;
    captureCableCount = renderCableCount = 0;
    if (alt->bNumEndpoints >= 2) {
      twoEndpointsSeen = true;
      const NTSTATUS status = ParseMidiAlternate(configuration, alt);
      if (!NT_SUCCESS(status)) {
        midiInEndpoint = midiOutEndpoint = nullptr;
        captureCableCount = renderCableCount = 0;
        return status;
      }
      if (midiInEndpoint != nullptr && midiOutEndpoint != nullptr) {
        midiInterface = alt;
        break;
      }
    }
    if (!twoEndpointsSeen) break;
    const UCHAR* after = configuration.Next(reinterpret_cast<const UCHAR*>(alt));
    alt = after != nullptr ? FindMidiStreaming(configuration.From(after), alt->bInterfaceNumber, -1) : nullptr;
  }

  if (midiInterface == nullptr || captureCableCount > kMaxCables || renderCableCount > kMaxCables) {
    // Not MIDI: nothing of the probe may make Start select the interface.
    midiInterface = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
  BlkTrace(TRACE_LEVEL_INFORMATION, "ParseMidiInterface: interface %u, %u render and %u capture cables",
           midiInterface->bInterfaceNumber, renderCableCount, captureCableCount);
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
