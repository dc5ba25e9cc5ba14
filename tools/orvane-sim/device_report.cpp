/*
 * Builds the report of a device file as the bulk driver's USB audio model sees it.
 * ReportDeviceModel reads the device's identity and first configuration, plugs the device on a
 * host controller of its own with inline completions and no PnP report, and runs the model's Init
 * and then Start on the PDO. When both succeed, ReportModel walks the entities, the streaming
 * interfaces with their alternate settings, the format entries of both directions and the built
 * filter. When either fails, one line names the stage and the status, followed by either the
 * traced reasons or a note on the AudioControl interface's class. Each line is a label and a text;
 * lines that follow a labelled one carry an empty label. The trace records are cleared before the
 * plug and again after the unplug, so the reasons read come from this run alone.
 */
#include "tools/orvane-sim/device_report.h"

#include <cstdio>
#include <string_view>

#include "drivers/bulk/filter_descriptor.h"
#include "drivers/bulk/model_table.h"
#include "drivers/bulk/usb_audio_device.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/descriptor_walk.h"
#include "platform/usb/host_controller.h"
#include "tools/orvane-sim/entity_names.h"
#include "tools/orvane-sim/names.h"

using namespace drivers::bulk;

namespace orvane_sim {

namespace {

using platform::usb::UsbDeviceModel;

// Feature-unit controls by index, as the class numbers them.
constexpr const char* kFeatureControls[] = {
    "mute",     "volume",     "bass",     "mid",        "treble",         "equalizer",      "AGC",
    "delay",    "bass boost", "loudness", "input gain", "input gain pad", "phase inverter", "underflow",
    "overflow", "latency",
};

// The driver's diagnostic names, some of which carry a trailing blank.
std::string Trimmed(const char* name) {
  // Copies the name and drops trailing blanks only: leading and inner blanks stay, and a name made
  // only of blanks becomes empty.
  std::string text = name;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A USB streaming terminal takes its name, untrimmed, from the audio category GUID. Every other
// terminal type is looked up through its node-type GUID and has its trailing blanks cut.
std::string TerminalName(CUSBAudioTerminal* terminal) {
  if (terminal->GetTerminalType() == uac::kTerminalUsbStreaming)
    return GetTerminalTypeName(&KSCATEGORY_AUDIO);
  return Trimmed(GetTerminalTypeName(GetNodeTypeGuid(terminal->GetTerminalType())));
}

// Tries the entity as a terminal, then as a feature unit, then as a clock, and anything that is
// none of these is called a processing unit. Each branch appends its fields to the entity's name
// and returns.
std::string DescribeEntity(CUSBAudioCL& audio, CUSBAudioEntity* entity) {
  std::string text = NameOf(entity);
  if (CUSBAudioTerminal* terminal = AsTerminal(entity)) {
    text += Format(" terminal type 0x%04X (%s)", terminal->GetTerminalType(), TerminalName(terminal).c_str());
    // An input terminal shows its channel count. Any other terminal shows instead the entity at
    // its first source id, which may read "none" or "no such entity".
    if (CUSBAudioInputTerminal* input = AsInputTerminal(entity))
      text += Format(", %u channels", input->GetChannelCount());
    else
      text += ", from " + NameOfId(audio, terminal->GetSourceId(0));
    // Clock entities exist only in UAC 2 graphs, so a UAC 1 terminal never shows a clock.
    if (audio.IsUac2()) text += ", clock " + NameOf(terminal->clock);
    return text;
  }
  if (CUSBAudioFeatureUnit* unit = AsFeatureUnit(entity)) {
    text += " feature unit, from " + NameOfId(audio, unit->GetSourceId(0));
    text += Format(", %u channels (master included)", unit->GetChannelCount());
    std::string controls;
    // Index i is a control's position in kFeatureControls, and a control present on any channel is
    // listed. For example, controls 0 and 1 give ": mute, volume", and no controls at all gives ",
    // no controls".
    for (ULONG i = 0; i < std::size(kFeatureControls); ++i)
      if (unit->HasControlOnAnyChannel(i))
        controls += std::string(controls.empty() ? "" : ", ") + kFeatureControls[i];
    text += controls.empty() ? ", no controls" : ": " + controls;
    return text;
  }
  CUSBAudioClock* clock = AsClock(entity);
  if (clock == nullptr) return text + " processing unit";
  // Only the subtype separates a selector from a source here, so the static_cast relies on the
  // subtype and the class agreeing.
  if (entity->GetSubtype() == uac::kAcClockSelector) {
    auto* selector = static_cast<CUSBAudioClockSelector*>(clock);
    text += " clock selector, inputs";
    for (ULONG pin = 0; pin < selector->GetPinCount(); ++pin)
      text += " " + NameOfId(audio, selector->GetSourceId(pin));
    UCHAR selected = 0;
    // The selected input is shown only when reading it succeeds; otherwise the text ends after the
    // list of inputs.
    if (NT_SUCCESS(selector->GetSelectedPin(&selected))) text += Format(", input %u selected", selected);
    return text;
  }
  text += " clock source";
  ULONG frequency = 0;
  // The frequency appears only when the read succeeds, but the validity is always printed.
  if (NT_SUCCESS(clock->GetFrequency(&frequency))) text += Format(", at %u Hz", frequency);
  text += clock->IsValid() ? ", valid" : ", not valid";
  const ULONG count = clock->GetSubrangeCount();
  // Subranges are copied into a fixed array of 64. A count of 0 lists nothing, a count from 1 to
  // 64 lists each range the call returned, and a larger count prints only the number.
  if (count > 0 && count <= 64) {
    UacSubrange subranges[64] = {};
    ULONG returned = 0;
    if (NT_SUCCESS(clock->GetSubranges(subranges, count, &returned))) {
      text += ", ranges";
      for (ULONG i = 0; i < returned; ++i) {
        const UacSubrange& r = subranges[i];
        // A range whose bounds are equal prints as one rate, e.g. " 48000". Otherwise it prints as
        // min-max/resolution, e.g. " 8000-96000/8000".
        text += r.dMIN == r.dMAX ? Format(" %u", r.dMIN) : Format(" %u-%u/%u", r.dMIN, r.dMAX, r.dRES);
      }
    }
  } else if (count > 64) {
    text += Format(", %u ranges", count);
  }
  return text;
}

// Indexed by the two low bits of bmAttributes, which hold the USB transfer type, so every index
// from 0 to 3 has an entry.
constexpr const char* kTransferTypes[] = {"control", "isochronous", "bulk", "interrupt"};

std::string DescribeAlternate(CUSBAudioCL& audio, StreamingInterface* si, ULONG alt) {
  // The caller keeps alt below si->altCount.
  const AltSettingDescriptors& d = si->alts[alt];
  std::string text = Format("alt %u:", alt);
  // Only alternate setting 0 without a data endpoint is called zero bandwidth. Any other setting
  // without one still gets its channels and format, with no endpoint part.
  if (alt == 0 && d.dataEndpoint == nullptr) return text + " zero bandwidth";
  text += Format(" %u channels", audio.GetFrameChannels(si, static_cast<UCHAR>(alt)));
  if (const UCHAR* f = d.formatType) {
    const bool uac2 = audio.IsUac2();
    // The format type descriptor keeps the slot size and the bit resolution at different offsets
    // in UAC 1 and UAC 2, so the offsets follow the device's class; a result reads, for example,
    // "24 bits in 4-byte slots".
    const ULONG container = f[uac2 ? as_offsets::kV2SubslotSize : as_offsets::kV1SubframeSize];
    const ULONG bits = f[uac2 ? as_offsets::kV2BitResolution : as_offsets::kV1BitResolution];
    text += Format(", %u bits in %u-byte slots", bits, container);
  } else {
    text += ", no format";
  }
  if (const USB_ENDPOINT_DESCRIPTOR* e = d.dataEndpoint)
    text += Format(", %s %s endpoint 0x%02X of %u bytes", kTransferTypes[e->bmAttributes & 3],
                   (e->bEndpointAddress & 0x80) ? "IN" : "OUT", e->bEndpointAddress, e->wMaxPacketSize);
  if (const USB_ENDPOINT_DESCRIPTOR* e = d.feedbackEndpoint)
    text += Format(", feedback endpoint 0x%02X", e->bEndpointAddress);
  return text;
}

struct SubformatName {
  const GUID* subformat;
  const char* name;
};
constexpr SubformatName kSubformats[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "float"},
    {&KSDATAFORMAT_SUBTYPE_ALAW, "A-law"},
    {&KSDATAFORMAT_SUBTYPE_MULAW, "mu-law"},
};

std::string DescribeFormat(const StreamFormatRecord& f) {
  const char* name = "other";
  // Every table entry is compared, with no early exit. A subformat that matches none of them stays
  // "other".
  for (const SubformatName& s : kSubformats)
    if (*s.subformat == f.DataRange.SubFormat) name = s.name;
  // For example, "PCM, 2 channels, 16-24 bits, 44100-96000 Hz". Equal minimum and maximum bounds
  // print as one value.
  std::string text = Format("%s, %u channels, ", name, f.MaximumChannels);
  text += f.MinimumBitsPerSample == f.MaximumBitsPerSample
              ? Format("%u bits", f.MaximumBitsPerSample)
              : Format("%u-%u bits", f.MinimumBitsPerSample, f.MaximumBitsPerSample);
  text += f.MinimumSampleFrequency == f.MaximumSampleFrequency
              ? Format(", %u Hz", f.MinimumSampleFrequency)
              : Format(", %u-%u Hz", f.MinimumSampleFrequency, f.MaximumSampleFrequency);
  return text;
}

// KSFILTER_NODE at a connection end means a pin of the filter itself. A node number at or past
// NodeCount is marked in the text rather than looked up.
std::string Endpoint(const PCFILTER_DESCRIPTOR& filter, ULONG node, ULONG pin) {
  if (node == KSFILTER_NODE) return Format("pin %u", pin);
  return Format("node %u", node) + (node < filter.NodeCount ? "" : " (no such node)");
}

// Writes one line per pin, per node and per connection, in the filter's own order and with its own
// numbering.
void ReportFilter(const PCFILTER_DESCRIPTOR& filter, ModelReport& report) {
  for (ULONG p = 0; p < filter.PinCount; ++p) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, p)->KsPinDescriptor;
    report.lines.emplace_back(
        "pin:",
        Format("%u %s, %s, %s, %u data range%s", p, Trimmed(GetTerminalTypeName(ks.Category)).c_str(),
               DataFlowName(ks.DataFlow), CommunicationName(ks.Communication), ks.DataRangesCount,
               ks.DataRangesCount == 1 ? "" : "s"));
  }
  for (ULONG n = 0; n < filter.NodeCount; ++n) {
    // The node descriptor is read as a FilterNodeRecord to reach the entity it was built from. A
    // node whose record links no entity prints its type alone.
    const auto* record = reinterpret_cast<const FilterNodeRecord*>(PcFilterNode(filter, n));
    std::string text =
        Format("%u %s", n, Trimmed(GetTerminalTypeName(PcFilterNode(filter, n)->Type)).c_str());
    if (record->link.entity != nullptr) text += " of " + NameOf(record->link.entity);
    report.lines.emplace_back("node:", text);
  }
  for (ULONG c = 0; c < filter.ConnectionCount; ++c) {
    const PCCONNECTION_DESCRIPTOR& k = filter.Connections[c];
    report.lines.emplace_back("connection:", Endpoint(filter, k.FromNode, k.FromNodePin) + " -> " +
                                                 Endpoint(filter, k.ToNode, k.ToNodePin));
  }
}

// The class of the first AudioControl interface in a configuration, read straight from the bytes so a
// refusal can say what the device carries instead.
bool FindAudioControlClass(const std::vector<UCHAR>& configuration, UCHAR* interfaceClass) {
  // A candidate must be an interface descriptor at least as long as USB_INTERFACE_DESCRIPTOR, so
  // that bytes 5 and 6, the interface class and subclass, lie inside it.
  const UCHAR* found = platform::usb::FindDescriptor(
      configuration.data(), configuration.data() + configuration.size(), [](const UCHAR* d) {
        return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
               d[6] == uac::kSubclassAudioControl && (d[5] == uac::kClassAudio || d[5] == uac::kClassVendor);
      });
  // interfaceClass is written only when a descriptor is found, and is left untouched otherwise.
  if (found != nullptr) *interfaceClass = found[5];
  return found != nullptr;
}

// Whether the configuration carries a MIDIStreaming interface at all (class 1, subclass 3).
bool HasMidiStreaming(const std::vector<UCHAR>& configuration) {
  // The same length check keeps the class and subclass bytes inside the descriptor. The first
  // match is enough.
  return platform::usb::FindDescriptor(configuration.data(), configuration.data() + configuration.size(),
                                       [](const UCHAR* d) {
                                         return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
                                                d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                                                d[5] == uac::kClassAudio && d[6] == uac::kSubclassMidiStreaming;
                                       }) != nullptr;
}

// What MIDI discovery made of the device.
std::string MidiDiscoveryText(const CUSBAudioCL& audio, ULONG midi) {
  // midi of 0 means Init made no MIDI function of the device. For any other value the text reads
  // the model's MIDI interface, cable counts and endpoints.
  if (midi == 0)
    return "a MIDIStreaming interface, not usable by the driver (no usable MS header, jacks or endpoints; "
           "the device is looked at as an audio device)";
  // snprintf truncates any longer text to the 159 characters that fit.
  char text[160];
  std::snprintf(text, sizeof text,
                "MIDI function on interface %u: %u render and %u capture cables, endpoints IN %02X and OUT %02X; "
                "the driver serves it as the \"Midi\" filter",
                audio.GetMidiInterface()->bInterfaceNumber, audio.GetRenderCableCount(),
                audio.GetCaptureCableCount(), audio.GetMidiInEndpoint()->bEndpointAddress,
                audio.GetMidiOutEndpoint()->bEndpointAddress);
  return text;
}

// The reasons the model traced while refusing, without the function prefix.
std::vector<std::string> RefusalReasons() {
  std::vector<std::string> reasons;
  for (const auto& record : platform::trace::Records()) {
    // Keeps only software trace records of level 2 or lower; records from other sources or of
    // higher levels are skipped.
    if (record.source != platform::trace::Source::SoftwareTrace || record.level > 2) continue;
    std::string_view text = record.text;
    // Cuts the text up to and including the first ": ", so "Init: no AudioControl interface"
    // becomes "no AudioControl interface". A text without ": " is kept whole.
    if (const size_t colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
    reasons.emplace_back(text);
  }
  return reasons;
}

void ReportModel(CUSBAudioCL& audio, ModelReport& report) {
  report.lines.emplace_back("class:", Format("USB Audio Class %s", audio.IsUac2() ? "2.0" : "1.0"));
  // Entities are listed in the model's linked-list order.
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next)
    report.lines.emplace_back("entity:", DescribeEntity(audio, e));

  for (StreamingInterface* si = audio.GetStreamingInterfaces(); si != nullptr; si = si->next) {
    std::string text = Format("%u %s, terminal %s, %u alternate settings", si->interfaceNumber,
                              si->isInput ? "capture" : "render", NameOf(si->terminal).c_str(), si->altCount);
    // For each direction, only the interface that GetInterface returns is used. Any other
    // interface of that direction is marked as not used but is still listed with its settings.
    if (si != audio.GetInterface(si->isInput)) text += " (not used: the first of its direction serves)";
    report.lines.emplace_back("interface:", text);
    for (ULONG alt = 0; alt < si->altCount; ++alt)
      report.lines.emplace_back("", DescribeAlternate(audio, si, alt));
  }

  // The format entries are made as the filter is built, which is also when the driver builds them.
  PCFILTER_DESCRIPTOR filter = {};
  // The filter is built before the format entries are read, because building it is what creates
  // them. Its status is kept and checked only after the formats and rates are reported.
  const NTSTATUS built = audio.BuildFilter(&filter);
  for (UCHAR direction : {0, 1}) {
    const char* label = direction ? "capture:" : "render:";
    // Direction 0 is render and 1 is capture.
    if (audio.GetInterface(direction) == nullptr) {
      report.lines.emplace_back(label, "no streaming interface");
      continue;
    }
    ULONG count = 0;
    // The first call has no buffer and only sets count. The second fills a vector of that size,
    // and count as the second call leaves it bounds the loop.
    audio.GetStreamFormats(direction, nullptr, &count);
    std::vector<StreamFormatRecord> formats(count);
    audio.GetStreamFormats(direction, formats.data(), &count);
    if (count == 0) report.lines.emplace_back(label, "no format entries");
    for (ULONG i = 0; i < count; ++i) {
      report.lines.emplace_back(i == 0 ? label : "", DescribeFormat(formats[i]));
      // Both directions add to one list of rate ranges, which is what TakesRate searches.
      report.rateRanges.emplace_back(formats[i].MinimumSampleFrequency, formats[i].MaximumSampleFrequency);
    }
  }
  ULONG low = 0, high = 0;
  // The rates line appears only when the range is read successfully and low does not exceed high.
  if (NT_SUCCESS(audio.GetRateRange(&low, &high)) && low <= high)
    report.lines.emplace_back("rates:", Format("%u to %u Hz", low, high));

  // A failed build returns before the filter lines, so FreeFilter runs only on a filter that was
  // built.
  if (!NT_SUCCESS(built)) {
    report.lines.emplace_back("filter:", "not built (" + StatusText(built) + ")");
    return;
  }
  report.lines.emplace_back(
      "filter:", Format("%u pins, %u nodes, %u connections, records of %u and %u bytes", filter.PinCount,
                        filter.NodeCount, filter.ConnectionCount, filter.PinSize, filter.NodeSize));
  ReportFilter(filter, report);
  audio.FreeFilter(&filter);
}

}  // namespace

// The bounds are inclusive: a range of 44100 to 48000 takes both 44100 and 48000. An empty
// rateRanges takes no rate.
bool ModelReport::TakesRate(ULONG rate) const {
  for (const auto& [low, high] : rateRanges)
    if (rate >= low && rate <= high) return true;
  return false;
}

ModelReport ReportDeviceModel(std::shared_ptr<UsbDeviceModel> device) {
  ModelReport report;
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(*device, &identity);
  const std::vector<UCHAR> configuration = device->ConfigurationDescriptor(0);
  // The model comes from the vendor and product ids before the device is plugged. Its name goes on
  // the device line, even for a device the model later refuses.
  const UsbAudioModel model = LookupUsbAudioModel(identity.idVendor, identity.idProduct);
  report.lines.emplace_back(
      "device:", Format("%04X:%04X, %s speed, configuration of %zu bytes, the %s device class",
                        identity.idVendor, identity.idProduct, platform::usb::SpeedName(device->Speed()),
                        configuration.size(), UsbAudioModelName(model)));

  platform::trace::Clear();
  platform::usb::HostController bus;
  platform::usb::PlugOptions options;
  // With inline completion and no PnP report, the driver's USB audio layer runs alone on the
  // device's PDO.
  options.completion = platform::usb::CompletionMode::Inline;
  options.reportToPnp = false;  // the driver's USB audio layer alone, straight on the device's PDO
  PDEVICE_OBJECT pdo = bus.Plug(device, options);
  // On a null model the report returns with only the device line and the "out of pool" line.
  CUSBAudioCL* audio = NewUsbAudioDevice(model);
  if (audio == nullptr) {
    report.lines.emplace_back("model:", "out of pool");
    return report;
  }
  ULONG midi = 0;
  // midi is read after Init whether Init succeeded or not.
  NTSTATUS status = audio->Init(pdo, 11, &midi);
  // A MIDI line appears either when Init found a MIDI function or when the configuration bytes
  // carry a MIDIStreaming interface the driver did not take up.
  if (midi != 0 || HasMidiStreaming(configuration)) report.lines.emplace_back("midi:", MidiDiscoveryText(*audio, midi));
  const char* stage = "Init";
  // Start runs only after a successful Init, so stage names whichever of the two gave the final
  // status.
  if (NT_SUCCESS(status)) {
    status = audio->Start();
    stage = "Start";
  }
  if (NT_SUCCESS(status)) {
    report.accepted = true;
    ReportModel(*audio, report);
  } else {
    std::string text = std::string("declined by ") + stage + " (" + StatusText(status) + ")";
    UCHAR interfaceClass = 0;
    // A standard-class AudioControl interface gets its own explanation in place of the traced
    // reasons. In every other case, each traced reason is appended after ": ".
    if (FindAudioControlClass(configuration, &interfaceClass) && interfaceClass == uac::kClassAudio) {
      // The driver looks for the maker's interface only, so its own reason ("no AudioControl interface")
      // would read as if the device had none.
      text += ": its AudioControl interface is of the standard audio class (01); this driver serves the "
              "maker's vendor-class (FF) interface";
    } else {
      for (const std::string& reason : RefusalReasons()) text += ": " + reason;
    }
    report.lines.emplace_back("model:", text);
  }
  // The model is deleted before the device is unplugged, and the trace is cleared last so that no
  // record of this run reaches the next one.
  delete audio;
  bus.Unplug(device);
  platform::trace::Clear();
  return report;
}

}  // namespace orvane_sim
