// The isochronous driver's report of a device file: its CUSBAudioCL runs on the device alone on a bus of
// its own, Init and Start as the driver's start runs them, and the report reads what it made of the
// device: entities, streaming interfaces and endpoints, implicit mode, the rates it accepts with the
// format GetRateFormat answers for them, the data ranges of its filter, and per direction the packet
// geometry and render timing a stream at one of those rates would get.
#include "tools/orvane-sim/iso_device_report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "drivers/common/data_range_image.h"
#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/rate_pattern.h"
#include "drivers/iso/usb_audio_device.h"
#include "platform/ks/mmreg.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/descriptor_walk.h"
#include "platform/usb/host_controller.h"
#include "tools/orvane-sim/entity_names.h"
#include "tools/orvane-sim/names.h"

using namespace drivers::iso;

namespace orvane_sim {

namespace {

using platform::usb::UsbDeviceModel;

// Passed as the top of the frequency range asked of a clock source in DescribeEntity; it is the
// largest ULONG, so no rate falls above it.
constexpr ULONG kAnyRate = 0xFFFFFFFFu;
// The transfer length given to SelectStreamingFormat. ReportStream divides the largest transfer by
// it to get bytes a millisecond, e.g. 3840 bytes over 10 ms gives 384.
constexpr ULONG kTransferMs = 10;  // the transfer the geometry line sizes

// Class requests the device saw for entity `id` so far.
size_t RequestsTo(platform::usb::HostController& bus, const std::shared_ptr<UsbDeviceModel>& device, UCHAR id) {
  // Counts the setup packets on the device's wire that are class requests (bits 5-6 of
  // bmRequestType equal to 01) and whose wIndex high byte names entity `id`. Comparing counts
  // taken before and after a call shows whether that call reached the device.
  size_t count = 0;
  for (const auto& setup : bus.WireOf(device).Setups())
    if ((setup.bmRequestType & 0x60) == 0x20 && (setup.wIndex >> 8) == id) ++count;
  return count;
}

// Checks the entity's kind in a fixed order: terminal, feature unit, then clock, and a clock's
// subtype tells a selector from a source. Any entity that is none of these is just called a unit.
std::string DescribeEntity(CUSBAudioCL& audio, CUSBAudioEntity* entity, platform::usb::HostController& bus,
                           const std::shared_ptr<UsbDeviceModel>& device) {
  std::string text = NameOf(entity);
  if (CUSBAudioTerminal* terminal = AsTerminal(entity)) {
    text += Format(" terminal type 0x%04X", terminal->GetTerminalType());
    // Only output terminals have a source to name, taken from pin 0. Input terminals end at the
    // name and type.
    if (!terminal->IsInput()) text += ", from " + NameOfId(audio, terminal->GetSourceId(0));
    // Only class 2.0 terminals point at a clock entity, so class 1.0 devices skip this part.
    if (audio.IsUac2()) text += ", clock " + NameOf(terminal->clock);
    return text;
  }
  if (AsFeatureUnit(entity) != nullptr) return text + " feature unit, from " + NameOfId(audio, entity->GetSourceId(0));
  CUSBAudioClock* clock = AsClock(entity);
  if (clock == nullptr) return text + " unit";
  if (entity->GetSubtype() == uac::kAcClockSelector) {
    auto* selector = static_cast<CUSBAudioClockSelector*>(clock);
    text += " clock selector, inputs";
    for (ULONG pin = 0; pin < selector->GetPinCount(); ++pin) text += " " + NameOfId(audio, selector->GetSourceId(pin));
    // The count is taken before asking for the selected pin. If it is unchanged afterwards, the
    // answer came without any request on the wire, as with a selector that has one input.
    const size_t before = RequestsTo(bus, device, entity->GetId());
    UCHAR selected = 0;
    if (NT_SUCCESS(selector->GetSelectedPin(&selected))) {
      text += Format(", input %u selected", selected);
      if (RequestsTo(bus, device, entity->GetId()) == before) text += " (not asked: one input)";
    }
    return text;
  }
  text += " clock source";
  text += clock->IsValid() ? ", valid" : ", not valid";
  ULONG low = 0, high = 0;
  // One rate is printed when both bounds match, e.g. ", 48000 Hz"; otherwise the range is printed,
  // e.g. ", 44100-96000 Hz". A failed query adds nothing.
  if (NT_SUCCESS(clock->GetFrequencyRange(&low, &high, 0, kAnyRate)))
    text += low == high ? Format(", %u Hz", low) : Format(", %u-%u Hz", low, high);
  return text;
}

// These two tables are indexed by two-bit fields of bmAttributes: bits 0-1 give the transfer type
// and bits 2-3 the synchronization type. Each table has four entries, so every field value has a
// name.
constexpr const char* kTransferTypes[] = {"control", "isochronous", "bulk", "interrupt"};
constexpr const char* kSyncTypes[] = {"no synchronization", "asynchronous", "adaptive", "synchronous"};

std::string DescribeEndpoint(const USB_ENDPOINT_DESCRIPTOR* e) {
  std::string text = Format("%s %s endpoint 0x%02X of %u bytes, bInterval %u", kTransferTypes[e->bmAttributes & 3],
                            (e->bEndpointAddress & 0x80) ? "IN" : "OUT", e->bEndpointAddress, e->wMaxPacketSize,
                            e->bInterval);
  // Sync type and the implicit-feedback usage bits are only described for isochronous endpoints.
  // The direction comes from bit 7 of the endpoint address.
  if ((e->bmAttributes & 3) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
    text += std::string(", ") + kSyncTypes[(e->bmAttributes >> 2) & 3];
    if ((e->bmAttributes & uac::kEndpointUsageMask) == uac::kEndpointUsageImplicitFeedback)
      text += ", implicit feedback data";
  }
  return text;
}

// What an alternate setting carries: class 2.0 by its bmFormats, class 1.0 by its wFormatTag.
std::string FormatKind(bool uac2, const AltSettingDescriptors& d) {
  // Returns early with the name of the missing descriptor, so the code below can read both
  // descriptors.
  if (d.asGeneral == nullptr) return "no AS_GENERAL";
  if (d.formatType == nullptr) return "no FORMAT_TYPE";
  const ULONG type = d.formatType[as_offsets::kFormatTypeField];
  if (type != uac::kFormatTypeI) return Format("format type %u", type);
  if (!uac2) {
    // Class 1.0: the wFormatTag is looked up in kFormatTags. Known tags print as PCM8, PCM or "tag
    // N", and a tag not in the table prints in hex.
    const USHORT tag = DescWord(d.asGeneral, as_offsets::kV1FormatTag);
    for (const auto& row : kFormatTags)
      if (row.classTag == tag) return tag == uac::kTagPcm8 ? "PCM8" : tag == uac::kTagPcm ? "PCM" : "tag " + std::to_string(tag);
    return Format("format tag 0x%04X", tag);
  }
  const ULONG formats = DescDword(d.asGeneral, as_offsets::kV2Formats);
  std::string text;
  constexpr std::pair<ULONG, const char*> kBits[] = {{uac::kFormatPcm, "PCM"}, {uac::kFormatPcm8, "PCM8"},
                                                      {uac::kFormatIeeeFloat, "float"}, {uac::kFormatAlaw, "A-law"},
                                                      {uac::kFormatMulaw, "mu-law"}, {0x80000000u, "raw data"}};
  // Class 2.0: every bmFormats bit found in kBits is appended, joined by '+'. For example, the PCM
  // and float bits give "PCM+float". If none of these bits is set, the mask is printed raw.
  for (const auto& [bit, name] : kBits)
    if (formats & bit) text += std::string(text.empty() ? "" : "+") + name;
  return text.empty() ? Format("bmFormats 0x%08X", formats) : text;
}

std::string DescribeAlternate(CUSBAudioCL& audio, const AltSettingDescriptors& d, ULONG alt) {
  std::string text = Format("alt %u:", alt);
  // An alternate setting with no data endpoint is reported as the zero-bandwidth setting when it
  // is alt 0, and otherwise as missing its endpoint.
  if (d.dataEndpoint == nullptr) return text + (alt == 0 ? " zero bandwidth" : " no data endpoint");
  const bool uac2 = audio.IsUac2();
  text += " " + FormatKind(uac2, d);
  if (d.formatType != nullptr && d.formatType[as_offsets::kFormatTypeField] == uac::kFormatTypeI) {
    // Class 2.0 keeps the channel count in AS_GENERAL, which may be absent, giving 0. Class 1.0
    // keeps it in the format type descriptor. Slot size and resolution are read at offsets that
    // depend on the version.
    const ULONG channels = uac2 ? (d.asGeneral != nullptr ? d.asGeneral[as_offsets::kV2Channels] : 0)
                                : d.formatType[as_offsets::kV1Channels];
    const ULONG container = d.formatType[uac2 ? as_offsets::kV2SubslotSize : as_offsets::kV1SubframeSize];
    const ULONG bits = d.formatType[uac2 ? as_offsets::kV2BitResolution : as_offsets::kV1BitResolution];
    text += Format(", %u channels, %u bits in %u-byte slots", channels, bits, container);
    if (!uac2) {
      const UCHAR* f = d.formatType;
      // A continuous range is shown only when bSamFreqType is 0 and bLength (f[0]) is long enough
      // to hold both bounds. Any listed rates follow, ending with " Hz".
      if (f[as_offsets::kV1FrequencyType] == 0 && f[0] >= as_offsets::kV1ContinuousMinimum)
        text += Format(", %u-%u Hz", DescTriple(f, as_offsets::kV1LowerFrequency), DescTriple(f, as_offsets::kV1UpperFrequency));
      for (ULONG k = 0; k < ListedRateCount(f); ++k) text += Format("%s%u", k == 0 ? ", " : " ", ListedRate(f, k));
      if (ListedRateCount(f) > 0) text += " Hz";
    }
  }
  text += ", " + DescribeEndpoint(d.dataEndpoint);
  if (const USB_ENDPOINT_DESCRIPTOR* f = d.feedbackEndpoint) {
    // Class 1.0 devices name their feedback endpoint through the data endpoint's bSynchAddress, so
    // the line marks that.
    text += Format("; feedback endpoint 0x%02X%s of %u bytes, bInterval %u", f->bEndpointAddress,
                   audio.IsUac2() ? "" : " (its bSynchAddress)", f->wMaxPacketSize, f->bInterval);
    // bRefresh sits at byte 7 and exists only in the 9-byte audio form of the endpoint descriptor,
    // so bLength is checked before reading it.
    if (!audio.IsUac2() && f->bLength >= 9) text += Format(", bRefresh %u", reinterpret_cast<const UCHAR*>(f)[7]);
  }
  return text;
}

std::string SubformatName(const GUID& subformat) {
  // A subformat GUID not in this table is reported as "other".
  constexpr std::pair<const GUID*, const char*> kNames[] = {{&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
                                                            {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "float"},
                                                            {&KSDATAFORMAT_SUBTYPE_ALAW, "A-law"},
                                                            {&KSDATAFORMAT_SUBTYPE_MULAW, "mu-law"},
                                                            {&kNoSubformat, "no subformat"}};
  for (const auto& [guid, name] : kNames)
    if (*guid == subformat) return name;
  return "other";
}

std::string DescribeRange(const KSDATARANGE_AUDIO& r) {
  // Only MaximumChannels is shown. Bits and frequency print as one value when their minimum equals
  // their maximum, and as a span otherwise.
  std::string text = Format("%s, %u channels, ", SubformatName(r.DataRange.SubFormat).c_str(), r.MaximumChannels);
  text += r.MinimumBitsPerSample == r.MaximumBitsPerSample
              ? Format("%u bits", r.MaximumBitsPerSample)
              : Format("%u-%u bits", r.MinimumBitsPerSample, r.MaximumBitsPerSample);
  text += r.MinimumSampleFrequency == r.MaximumSampleFrequency
              ? Format(", %u Hz", r.MinimumSampleFrequency)
              : Format(", %u-%u Hz", r.MinimumSampleFrequency, r.MaximumSampleFrequency);
  return text;
}

// The rates worth asking about: the common ones, and on class 1.0 devices every rate a setting lists and
// the bounds of its continuous ranges.
std::vector<ULONG> CandidateRates(CUSBAudioCL& audio) {
  // The common rates are always asked about. On class 1.0 devices, the rates taken from each
  // setting's descriptors are added to them.
  std::vector<ULONG> rates = {8000,  11025, 12000, 16000,  22050,  24000,  32000,  44100,  48000,
                              64000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
  if (!audio.IsUac2())
    for (StreamingInterface* si = audio.GetStreamingInterfaces(); si != nullptr; si = si->next)
      for (ULONG n = 1; n < si->altCount; ++n) {
        const UCHAR* f = si->alts[n].formatType;
        if (f == nullptr || f[as_offsets::kFormatTypeField] != uac::kFormatTypeI) continue;
        if (f[as_offsets::kV1FrequencyType] == 0 && f[0] >= as_offsets::kV1ContinuousMinimum) {
          rates.push_back(DescTriple(f, as_offsets::kV1LowerFrequency));
          rates.push_back(DescTriple(f, as_offsets::kV1UpperFrequency));
        }
        for (ULONG k = 0; k < ListedRateCount(f); ++k) rates.push_back(ListedRate(f, k));
      }
  // Sorting and then unique removes repeats, so 48000 from the common list and from a descriptor
  // is asked once. The list is ascending, which ReportRates grouping and ExampleRate's fallback
  // rely on.
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
  return rates;
}

std::string RateFormatText(CUSBAudioCL& audio, UCHAR direction, ULONG rate) {
  // A direction with no interface yields an empty string, which ReportRates leaves out of the
  // answers.
  if (audio.GetInterface(direction) == nullptr) return "";
  ULONG channels = 0, bits = 0;
  const NTSTATUS status = audio.GetRateFormat(direction, WAVE_FORMAT_PCM, rate, &channels, &bits);
  return std::string(direction ? "capture " : "render ") +
         (NT_SUCCESS(status) ? Format("%u channels %u bits", channels, bits) : StatusText(status));
}

// Accepted rates, consecutive rates with the same GetRateFormat answers on one line.
void ReportRates(CUSBAudioCL& audio, ModelReport& report, std::vector<ULONG>* accepted) {
  std::vector<std::pair<std::string, std::string>> groups;  // rates, answers
  for (ULONG rate : CandidateRates(audio)) {
    if (!NT_SUCCESS(audio.IsRateSupported(rate))) continue;
    std::string answers;
    for (UCHAR direction : {0, 1}) {
      const std::string one = RateFormatText(audio, direction, rate);
      if (!one.empty()) answers += (answers.empty() ? "" : ", ") + one;
    }
    // Rates arrive in ascending order, and a new line starts only when the answers differ from the
    // previous accepted rate's. For example, 44100 and 48000 with identical answers share the line
    // "44100 48000: render ...", and a rate with a different answer opens the next line.
    if (groups.empty() || groups.back().second != answers) groups.emplace_back("", answers);
    groups.back().first += (groups.back().first.empty() ? "" : " ") + std::to_string(rate);
    accepted->push_back(rate);
    // Each accepted rate is recorded as a range from the rate to itself.
    report.rateRanges.emplace_back(rate, rate);
  }
  for (size_t i = 0; i < groups.size(); ++i)
    report.lines.emplace_back(i == 0 ? "rates:" : "", groups[i].first + ": " + groups[i].second);
  if (groups.empty()) report.lines.emplace_back("rates:", "none accepted");
}

// Chosen for the geometry line: 48 kHz, else 44.1 kHz, else the lowest accepted rate.
ULONG ExampleRate(const std::vector<ULONG>& accepted) {
  for (ULONG preferred : {48000u, 44100u})
    if (std::find(accepted.begin(), accepted.end(), preferred) != accepted.end()) return preferred;
  // `accepted` is ascending, so front() is the lowest rate. An empty list gives 0, which makes
  // ReportStream report nothing.
  return accepted.empty() ? 0 : accepted.front();
}

// The valid bits of the setting GetRateFormat's answer stands for (largest slot with that channel count).
ULONG ValidBitsFor(CUSBAudioCL& audio, StreamingInterface* si, ULONG channels, ULONG containerBits) {
  // Returns the bit resolution of the first alternate setting from 1 up whose channel count and
  // slot size match, e.g. 2 channels in 32-bit containers against a 4-byte, 24-bit setting gives
  // 24. If no setting matches, the container size is returned.
  const bool uac2 = audio.IsUac2();
  for (ULONG n = 1; n < si->altCount; ++n) {
    const AltSettingDescriptors& d = si->alts[n];
    if (d.formatType == nullptr || d.asGeneral == nullptr) continue;
    const ULONG c = uac2 ? d.asGeneral[as_offsets::kV2Channels] : d.formatType[as_offsets::kV1Channels];
    const ULONG size = d.formatType[uac2 ? as_offsets::kV2SubslotSize : as_offsets::kV1SubframeSize];
    if (c == channels && size * 8 == containerBits)
      return d.formatType[uac2 ? as_offsets::kV2BitResolution : as_offsets::kV1BitResolution];
  }
  return containerBits;
}

void ReportStream(CUSBAudioCL& audio, UCHAR direction, ULONG rate, ModelReport& report) {
  StreamingInterface* si = audio.GetInterface(direction);
  const char* name = direction ? "capture" : "render";
  if (si == nullptr || rate == 0) return;
  ULONG channels = 0, container = 0;
  // GetRateFormat's second output is taken here as the container size, and ValidBitsFor turns it
  // into valid bits.
  NTSTATUS status = audio.GetRateFormat(direction, WAVE_FORMAT_PCM, rate, &channels, &container);
  if (!NT_SUCCESS(status)) {
    report.lines.emplace_back("geometry:", Format("%s at %u Hz: no format (%s)", name, rate, StatusText(status).c_str()));
    return;
  }
  const ULONG bits = ValidBitsFor(audio, si, channels, container);
  ULONG outChannels = 0, outContainer = 0, largest = 0, nominal = 0;
  LONG below = 0, above = 0;
  // The engine's rule for the form: render following capture takes the implicit-feedback form.
  const bool implicit = audio.RenderFollowsCapture();
  // The implicit-feedback form of SelectStreamingFormat also returns the nominal bytes of a
  // transfer and how many frames it may fall below or rise above that.
  status = implicit ? audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, channels, bits, rate, kTransferMs,
                                                  &outChannels, &outContainer, &nominal, &below, &above, &largest)
                    : audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, channels, bits, rate, kTransferMs,
                                                  &outChannels, &outContainer, &largest);
  if (!NT_SUCCESS(status)) {
    report.lines.emplace_back("geometry:", Format("%s at %u Hz, %u channels %u bits: not selected (%s)", name, rate,
                                                  channels, bits, StatusText(status).c_str()));
    return;
  }
  // The alternate setting chosen by the selection is read back, so the line describes that
  // setting's data endpoint. Without an endpoint, an interval of 1 is assumed.
  const ULONG alt = audio.GetCurrentAltSetting(direction);
  const USB_ENDPOINT_DESCRIPTOR* e = si->alts[alt].dataEndpoint;
  const ULONG interval = PacketIntervalOf(e != nullptr ? e->bInterval : 1);
  std::string text = Format("%s at %u Hz, %u channels %u bits in %u (alt %u): frame %u bytes, packets of %u "
                            "nominal, %u to %u bytes, one every %u %s (bInterval %u), %u bytes a millisecond at most",
                            name, rate, outChannels, bits, outContainer, alt, si->frameBytes,
                            si->nominalPacketBytes, si->minPacketBytes, si->maxPacketBytes, interval,
                            audio.IsHighSpeed() ? "microframes" : "frames", e != nullptr ? e->bInterval : 0,
                            largest / kTransferMs);
  if (implicit)
    text += Format("; a %u ms transfer %u bytes nominal, %d to +%d frames", kTransferMs, nominal, below, above);
  report.lines.emplace_back("geometry:", text);

  // Timing is reported for render only, in one of three modes: following capture, explicit
  // feedback, or a rate pattern.
  if (direction == 0) {
    const PUSBD_PIPE_INFORMATION feedback = si->feedbackPipe;
    std::string timing;
    const std::string feedbackText =
        feedback == nullptr ? std::string()
                            : Format("feedback endpoint 0x%02X, a packet every %u ms, %u bytes a transfer",
                                     feedback->EndpointAddress, si->feedbackPeriod, audio.GetFeedbackTransferBytes());
    const RenderTiming mode = audio.GetRenderTiming();
    if (mode == RenderTiming::CaptureClocked)
      timing = "implicit: render packets follow the captured ones" +
               (feedback != nullptr ? " (" + feedbackText + ", opened, not used)" : std::string());
    else if (mode == RenderTiming::ExplicitFeedback)
      timing = "explicit feedback from " + feedbackText;
    else
      timing = FindRatePattern(rate) != nullptr ? "rate pattern (the endpoint follows the host's clock)"
                                                : "rate pattern, none for this rate";
    report.lines.emplace_back("timing:", timing);
  }
  // Once the lines are written, the stream is selected again with format, channels, bits and rate
  // all zero, and the status of that call is not checked. The early returns above skip this call.
  audio.SelectStreamingFormat(direction, 0, 0, 0, 0, kTransferMs, &outChannels, &outContainer, &largest);
}

void ReportFilter(CUSBAudioCL& audio, ModelReport& report) {
  PCFILTER_DESCRIPTOR filter = {};
  // The build status is held until after the ranges are listed, so ranges are shown even when the
  // build failed. FreeFilter runs only after a successful build.
  const NTSTATUS built = audio.BuildFilter(&filter);
  for (UCHAR direction : {0, 1}) {
    StreamingInterface* si = audio.GetInterface(direction);
    const char* label = direction ? "capture:" : "render:";
    if (si == nullptr) {
      report.lines.emplace_back(label, "no streaming interface");
      continue;
    }
    ULONG shown = 0;
    // The loop also stops when the range array is null, which leaves the "no data ranges" line.
    for (ULONG i = 0; i < si->dataRangeCount && si->dataRanges != nullptr; ++i) {
      const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(si->dataRanges[i]);
      report.lines.emplace_back(shown++ == 0 ? label : "", DescribeRange(*range));
      // The attribute list follows the range that carries the flag.
      if ((range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0) break;
    }
    if (shown == 0) report.lines.emplace_back(label, "no data ranges");
  }
  if (!NT_SUCCESS(built)) {
    report.lines.emplace_back("filter:", "not built (" + StatusText(built) + ")");
    return;
  }
  report.lines.emplace_back("filter:", Format("%u pins, %u nodes, %u connections", filter.PinCount,
                                              filter.NodeCount, filter.ConnectionCount));
  audio.FreeFilter(&filter);
}

void ReportModel(CUSBAudioCL& audio, platform::usb::HostController& bus, const std::shared_ptr<UsbDeviceModel>& device,
                 ModelReport& report) {
  // The order matters: ReportRates fills `accepted` before ExampleRate picks the rate that the
  // geometry lines use.
  report.lines.emplace_back("class:", Format("USB Audio Class %s", audio.IsUac2() ? "2.0" : "1.0"));
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next)
    report.lines.emplace_back("entity:", DescribeEntity(audio, e, bus, device));
  for (StreamingInterface* si = audio.GetStreamingInterfaces(); si != nullptr; si = si->next) {
    std::string text = Format("%u %s, terminal %s, %u alternate settings", si->interfaceNumber,
                              si->isInput ? "capture" : "render", NameOf(si->terminal).c_str(), si->altCount);
    // GetInterface returns one interface per direction, so any other interface of that direction
    // is listed but marked unused.
    if (si != audio.GetInterface(si->isInput)) text += " (not used: the first of its direction serves)";
    report.lines.emplace_back("interface:", text);
    for (ULONG alt = 0; alt < si->altCount; ++alt) report.lines.emplace_back("", DescribeAlternate(audio, si->alts[alt], alt));
  }
  // There are three answers. Implicit mode set; not set but render still follows capture; or
  // neither.
  std::string implicit = audio.implicitMode ? "yes (both directions on one clock, or a class 1.0 duplex device)"
                         : audio.RenderFollowsCapture() ? "no, but capture alt 1 is implicit feedback data: render follows capture"
                                                         : "no";
  report.lines.emplace_back("implicit:", implicit);
  std::vector<ULONG> accepted;
  ReportRates(audio, report, &accepted);
  ReportFilter(audio, report);
  const ULONG rate = ExampleRate(accepted);
  for (UCHAR direction : {0, 1}) ReportStream(audio, direction, rate, report);
}

std::string RowText(const IsoModelRow* row) {
  // A null row means the device's IDs are not in the model table.
  if (row == nullptr) return "a standard device";
  std::string text = "a device of its model table (";
  text += row->vendorClass ? "vendor-class interfaces" : "audio-class interfaces";
  if (row->fullInterfaceList) text += ", every interface configured";
  if (row->packetHeaders) text += ", per-packet headers";
  return text + ")";
}

// The reasons the model traced while refusing, without the function prefix.
std::vector<std::string> TracedReasons() {
  std::vector<std::string> reasons;
  // Keeps software-trace records of level 2 or below and drops everything up to the first ": ".
  // For example, "Start: no clock" becomes "no clock". Because the trace is cleared before the
  // device is plugged in, only this run's records are read.
  for (const auto& record : platform::trace::Records()) {
    if (record.source != platform::trace::Source::SoftwareTrace || record.level > 2) continue;
    std::string_view text = record.text;
    if (const size_t colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
    reasons.emplace_back(text);
  }
  return reasons;
}

}  // namespace

ModelReport ReportIsoDeviceModel(std::shared_ptr<UsbDeviceModel> device) {
  ModelReport report;
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(*device, &identity);
  const std::vector<UCHAR> configuration = device->ConfigurationDescriptor(0);
  report.lines.emplace_back("device:", Format("%04X:%04X, %s speed, configuration of %zu bytes, %s", identity.idVendor,
                                              identity.idProduct, platform::usb::SpeedName(device->Speed()),
                                              configuration.size(),
                                              RowText(LookupIsoModel(identity.idVendor, identity.idProduct)).c_str()));
  // The raw configuration is scanned for an interface descriptor of audio class and MIDIStreaming
  // subclass. The length check ensures bytes 5 and 6, the class and subclass, are inside the
  // descriptor.
  const bool midi = platform::usb::FindDescriptor(configuration.data(), configuration.data() + configuration.size(),
                                                  [](const UCHAR* d) {
                                                    return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                                                           d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                                                           d[5] == uac::kClassAudio &&
                                                           d[6] == uac::kSubclassMidiStreaming;
                                                  }) != nullptr;
  if (midi) report.lines.emplace_back("midi:", "a MIDIStreaming interface, ignored: the isochronous driver has no MIDI function");
  // Clearing here and again before returning keeps TracedReasons to this device and leaves nothing
  // for the next report.
  platform::trace::Clear();
  platform::usb::HostController bus;
  platform::usb::PlugOptions options;
  // The bus is private to this report. Completion mode is inline and the device is not reported to
  // PnP.
  options.completion = platform::usb::CompletionMode::Inline;
  options.reportToPnp = false;
  PDEVICE_OBJECT pdo = bus.Plug(device, options);
  {
    CUSBAudioCL audio;
    NTSTATUS status = audio.Init(pdo, 16);
    // `stage` names the step that failed. Start runs only after Init succeeds, so a failed Init is
    // reported as Init.
    const char* stage = "Init";
    if (NT_SUCCESS(status)) {
      status = audio.Start();
      stage = "Start";
    }
    if (NT_SUCCESS(status)) {
      report.accepted = true;
      ReportModel(audio, bus, device, report);
    } else {
      std::string text = std::string("declined by ") + stage + " (" + StatusText(status) + ")";
      // Each reason traced during the refusal is appended after a colon, following the stage and
      // status.
      for (const std::string& reason : TracedReasons()) text += ": " + reason;
      report.lines.emplace_back("model:", text);
    }
  }
  bus.Unplug(device);
  platform::trace::Clear();
  return report;
}

}  // namespace orvane_sim
