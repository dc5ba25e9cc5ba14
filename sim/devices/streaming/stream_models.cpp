/*
 * Builds a class 2.0 device model on one clock source offering the rates in kModelA768Rates. Its
 * render chain runs from a USB streaming input terminal through a feature unit to a line output.
 * Its capture chain runs from a line input through a feature unit to a USB streaming output. Both
 * chains run on that clock. The file also gives the per-speed channel-slot rule that the device's
 * frames follow.
 */
#include "sim/devices/streaming/stream_models.h"

#include <tuple>

#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_builder.h"

namespace sim::streaming {

namespace m = sim::uac::models;
using sim::uac::FuControls;
using sim::uac::Pcm;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;
namespace tt = sim::uac::tt;

std::shared_ptr<sim::uac::UacDevice> MakeModelA768Device(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  f.ClockSource(m::kClock, sim::uac::Rates(kModelA768Rates))
      .InputTerminal(m::kRenderInputTerminal, tt::kUsbStreaming, 32, m::kClock)
      .FeatureUnit(m::kRenderFeatureUnit, m::kRenderInputTerminal, 32, FuControls::MuteVolume())
      .OutputTerminal(m::kRenderOutputTerminal, tt::kLineConnector, m::kRenderFeatureUnit, m::kClock)
      .InputTerminal(m::kCaptureInputTerminal, tt::kLineConnector, 32, m::kClock)
      .FeatureUnit(m::kCaptureFeatureUnit, m::kCaptureInputTerminal, 32, FuControls::MuteVolume())
      .OutputTerminal(m::kCaptureOutputTerminal, tt::kUsbStreaming, m::kCaptureFeatureUnit, m::kClock,
                      m::kCaptureInputTerminal);
  // The render and capture interfaces get the same two alternate settings, in this order.
  for (auto [number, terminal, endpoint] :
       {std::tuple{m::kRenderInterface, m::kRenderInputTerminal, m::kRenderEndpoint},
        std::tuple{m::kCaptureInterface, m::kCaptureOutputTerminal, m::kCaptureEndpoint}})
    f.Streaming(number, terminal, endpoint).Alt(Pcm(32, 24, 4)).Alt(Pcm(32, 32, 4));
  f.TransferModes({0, 1, 2, 3, 4});
  return m::Assemble(m::kVendorModelA, m::kProductMultichannel, speed, f, u"Orvane USB Audio 32 (768k)",
                     u"OV-M32-0768");
}

ULONG ModelAFrameChannels(UsbSpeed speed, ULONG rate, ULONG) {
  if (speed == UsbSpeed::Super) return 32;
  // At high speed, 96000 Hz gives 32 slots and 176400 Hz gives 16. Any speed other than super or
  // high gives 2.
  if (speed == UsbSpeed::High) return rate < 100000 ? 32 : 16;
  return 2;
}

}  // namespace sim::streaming
