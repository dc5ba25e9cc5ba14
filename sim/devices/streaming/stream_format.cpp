/*
 * Resolves what a streaming endpoint carries, from the function layout plus the settings the host
 * made on the audio function. StreamingEndpoints lists the distinct data endpoints of one transfer
 * type. ResolveFormat then reads the selected alternate's descriptors for channels, sample width
 * and packet size. Class 2.0 takes the rate by walking the terminal's clock entity through
 * selectors and multipliers to a source. Class 1.0 uses the endpoint's set frequency or the first
 * descriptor rate. Every descriptor byte is read through At, so a short descriptor reads as 0
 * instead of past its end.
 */
#include "sim/devices/streaming/stream_format.h"

namespace sim::streaming {
namespace {

using sim::uac::EntityLayout;
using sim::uac::FunctionLayout;
using sim::uac::UacVersion;
namespace ac = sim::uac::ac;

UCHAR At(const sim::uac::Bytes& d, size_t offset) { return offset < d.size() ? d[offset] : 0; }

// Class 2.0: the clock source behind a clock entity, following selectors (their current pin) and
// multipliers; null after a loop or a dangling reference.
const EntityLayout* ClockSourceBehind(const FunctionLayout& layout, const sim::uac::UacFunction& function,
                                      UCHAR clockId) {
  // The hop cap ends a loop of selectors or multipliers: after 16 hops the walk returns null.
  for (int hops = 0; hops < 16; ++hops) {
    const EntityLayout* e = layout.Entity(clockId);
    if (e == nullptr) return nullptr;
    if (e->subtype == ac::kClockSource) return e;
    if (e->subtype == ac::kClockSelector) {
      const UCHAR pins = At(e->bytes, 4);
      const UCHAR pin = function.SelectedPin(e->id);
      // Pins are 1-based and byte 4 holds their count. Pin p's source id sits at byte 4 + p, so
      // pin 2 reads byte 6.
      if (pin == 0 || pin > pins) return nullptr;
      clockId = At(e->bytes, 4 + pin);
    } else if (e->subtype == ac::kClockMultiplier) {
      clockId = At(e->bytes, 4);
    } else {
      // Any other entity type cannot lead to a clock source.
      return nullptr;
    }
  }
  return nullptr;
}

ULONG ClassTwoRate(const FunctionLayout& layout, const sim::uac::UacFunction& function, UCHAR terminalLink) {
  const EntityLayout* source = ClockSourceBehind(layout, function, TerminalClock(layout, terminalLink));
  return source != nullptr ? function.ClockFrequency(source->id) : 0;
}

}  // namespace

UCHAR TerminalClock(const FunctionLayout& layout, UCHAR terminalLink) {
  const EntityLayout* terminal = layout.Entity(terminalLink);
  if (terminal == nullptr || layout.version != UacVersion::k20) return 0;
  if (terminal->subtype == ac::kInputTerminal) return At(terminal->bytes, 7);
  if (terminal->subtype == ac::kOutputTerminal) return At(terminal->bytes, 8);
  return 0;
}

std::vector<StreamingEndpoint> StreamingEndpoints(const FunctionLayout& layout, UCHAR transferType) {
  std::vector<StreamingEndpoint> found;
  for (const auto& streaming : layout.streaming) {
    for (const auto& alt : streaming.alts) {
      const sim::uac::EndpointLayout* data = alt.DataEndpoint();
      if (data == nullptr || (data->attributes & USB_ENDPOINT_TYPE_MASK) != transferType) continue;
      bool known = false;
      // Dedupes by address. An endpoint used by several alternates or interfaces is listed once,
      // under the first interface it was seen on.
      for (const auto& f : found) known = known || f.endpoint == data->address;
      if (!known) found.push_back({streaming.interfaceNumber, data->address});
    }
  }
  return found;
}

EndpointFormat ResolveFormat(const FunctionLayout& layout, const sim::uac::UacFunction* function,
                             UsbSpeed speed, const StreamingEndpoint& endpoint, UCHAR alternate,
                             ULONG fallbackRate, const FrameChannelsRule& frameChannels) {
  EndpointFormat f;
  f.interfaceNumber = endpoint.interfaceNumber;
  f.endpoint = endpoint.endpoint;
  f.alternate = alternate;
  if (function != nullptr)
    f.dsd = function->InterfaceMode(endpoint.interfaceNumber) == sim::uac::vendor::kInterfaceModeDsd;
  const sim::uac::StreamingLayout* streaming = layout.Streaming(endpoint.interfaceNumber);
  const sim::uac::AltSettingLayout* alt = streaming != nullptr ? streaming->Alt(alternate) : nullptr;
  // Alternate 0 or an unknown alternate returns only the addressing and dsd fields, so Streaming()
  // is false.
  if (alternate == 0 || alt == nullptr) return f;
  const sim::uac::EndpointLayout* data = alt->DataEndpoint();
  if (data == nullptr || data->address != endpoint.endpoint) {
    // The selected alternate streams through another endpoint, so this one is reported as zero
    // bandwidth.
    f.alternate = 0;
    return f;
  }
  f.packetSize = data->maxPacketSize;

  ULONG descriptorChannels = 0;
  if (layout.version == UacVersion::k20) {
    descriptorChannels = At(alt->asGeneral, 10);
    f.bytesPerSample = At(alt->formatType, 4);
    if (function != nullptr) f.rate = ClassTwoRate(layout, *function, At(alt->asGeneral, 3));
  } else {
    descriptorChannels = At(alt->formatType, 4);
    f.bytesPerSample = At(alt->formatType, 5);
    if (function != nullptr) f.rate = function->EndpointFrequency(endpoint.endpoint);
    // A function that reports 0, or no function at all, falls back to the first rate the
    // descriptor lists.
    if (f.rate == 0) {
      bool continuous = false;
      const std::vector<std::uint32_t> rates = alt->Rates10(&continuous);
      if (!rates.empty()) f.rate = rates.front();
    }
  }
  if (f.rate == 0) f.rate = fallbackRate;
  f.channels = frameChannels ? frameChannels(speed, f.rate, descriptorChannels) : descriptorChannels;
  f.bytesPerFrame = f.channels * f.bytesPerSample;
  // Integer division. For a 1024-byte packet and 32 channels of 4 bytes (128-byte frames), this
  // gives 8 frames, and leftover bytes are padding. A zero-width frame gives 0.
  f.framesPerPacket = f.bytesPerFrame != 0 ? f.packetSize / f.bytesPerFrame : 0;
  return f;
}

}  // namespace sim::streaming
