/*
 * Decides how the host paces a function's render stream, from the function's layout alone. The
 * helpers pick the first streaming interface whose data endpoint is IN (capture) or OUT (render),
 * and read a terminal link from byte 3 of an alternate's general descriptor. TerminalClock turns
 * that link into a clock id. HostRenderPacing checks the capture cases first: a shared clock or
 * implicit feedback. It then looks for an explicit feedback endpoint on the chosen render
 * alternate, and otherwise falls back to the fixed pattern.
 */
#include "sim/devices/streaming/render_pacing.h"

#include "sim/devices/streaming/stream_format.h"
#include "sim/devices/uac/uac_codes.h"

namespace sim::streaming {
namespace {

using sim::uac::AltSettingLayout;
using sim::uac::FunctionLayout;
using sim::uac::StreamingLayout;

// Uses the first alternate whose general descriptor is longer than 3 bytes, and returns 0 when no
// alternate has one.
std::uint8_t TerminalLink(const StreamingLayout& s) {
  for (const AltSettingLayout& alt : s.alts)
    if (alt.asGeneral.size() > 3) return alt.asGeneral[3];
  return 0;
}

const StreamingLayout* CaptureInterface(const FunctionLayout& layout) {
  for (const StreamingLayout& s : layout.streaming)
    for (const AltSettingLayout& alt : s.alts)
      if (const sim::uac::EndpointLayout* data = alt.DataEndpoint())
        if (USB_ENDPOINT_DIRECTION_IN(data->address)) return &s;
  return nullptr;
}

const StreamingLayout* RenderInterface(const FunctionLayout& layout) {
  for (const StreamingLayout& s : layout.streaming)
    for (const AltSettingLayout& alt : s.alts)
      if (const sim::uac::EndpointLayout* data = alt.DataEndpoint())
        if (!USB_ENDPOINT_DIRECTION_IN(data->address)) return &s;
  return nullptr;
}

}  // namespace

// Class 1.0 or a missing interface in either direction always gives false, so the clock ids are
// compared only for class 2.0.
bool CaptureOnItsOwnClock(const FunctionLayout& layout) {
  const StreamingLayout* render = RenderInterface(layout);
  const StreamingLayout* capture = CaptureInterface(layout);
  return render != nullptr && capture != nullptr && layout.version == sim::uac::UacVersion::k20 &&
         TerminalClock(layout, TerminalLink(*capture)) != TerminalClock(layout, TerminalLink(*render));
}

RenderPacing HostRenderPacing(const FunctionLayout& layout, std::uint8_t renderInterface,
                              std::uint8_t renderAlternate) {
  const StreamingLayout* render = layout.Streaming(renderInterface);
  const StreamingLayout* capture = CaptureInterface(layout);
  if (render != nullptr && capture != nullptr) {
    // Both directions on one clock (class 1.0 has but one) make render follow capture.
    if (layout.version != sim::uac::UacVersion::k20 ||
        TerminalClock(layout, TerminalLink(*capture)) == TerminalClock(layout, TerminalLink(*render)))
      return RenderPacing::kCapture;
    // Only alternate 1 of the capture interface is checked for the implicit-feedback usage.
    const AltSettingLayout* first = capture->Alt(1);
    const sim::uac::EndpointLayout* data = first != nullptr ? first->DataEndpoint() : nullptr;
    if (data != nullptr &&
        (data->attributes & sim::uac::iso::kUsageMask) == sim::uac::iso::kUsageImplicitFeedback)
      return RenderPacing::kCapture;
  }
  // A render interface or alternate the layout does not know falls through to the fixed pattern.
  const AltSettingLayout* alt = render != nullptr ? render->Alt(renderAlternate) : nullptr;
  if (alt != nullptr)
    for (const sim::uac::EndpointLayout& e : alt->endpoints)
      if ((e.attributes & sim::uac::iso::kUsageMask) == sim::uac::iso::kUsageFeedback)
        return RenderPacing::kFeedback;
  return RenderPacing::kPattern;
}

}  // namespace sim::streaming
