/*
 * Builds the ready-made audio device models. Each Make function declares the entity graph in path
 * order on a UacFunctionBuilder, then adds streaming interfaces with their alternate settings and
 * the vendor-request behaviour. It passes the builder to Assemble, which adds vendor and product
 * ids, string indexes and strings, and asks the builder for the device. Entities are linked only
 * by the ids passed as source, clock and associated terminal, so those ids must agree across
 * calls. The order of Alt calls fixes the alternate setting numbers, which start at 1.
 */
#include "sim/devices/uac/models.h"

#include <iterator>
#include <tuple>

#include "sim/devices/uac/uac_builder.h"

namespace sim::uac::models {

std::shared_ptr<UacDevice> Assemble(USHORT vendorId, USHORT productId, UsbSpeed speed,
                                    const UacFunctionBuilder& f, const char16_t* product,
                                    const char16_t* serial) {
  // The three string indexes set here match the keys filled in the string table below, so each
  // index in the device descriptor resolves to a string.
  sim::devices::DeviceIdentity id;
  id.vendorId = vendorId;
  id.productId = productId;
  id.iManufacturer = kManufacturerIndex;
  id.iProduct = kProductIndex;
  id.iSerialNumber = kSerialIndex;
  StringTable strings;
  strings.Set(kManufacturerIndex, u"Orvane").Set(kProductIndex, product).Set(kSerialIndex, serial);
  return f.MakeDevice(id, speed, std::move(strings));
}

namespace {

// Copies the constant array into the vector that TransferModes takes by value.
std::vector<std::uint16_t> TransferModeList() {
  return {std::begin(kTransferModes), std::end(kTransferModes)};
}

}  // namespace

std::shared_ptr<UacDevice> MakeUac2StereoDevice(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  // Only the 48 kHz source gets these options; the 44.1 kHz source keeps the default options.
  ClockOptions noValidity;
  noValidity.validity = false;
  // The sources are declared before the selector that lists them. Every terminal names the
  // selector as its clock, so all terminals run from whichever source the selector picks. The
  // capture input terminal passes true for connector, which is how it gets its connector control.
  f.ClockSource(kClock44k, Rates(kUac2StereoRates44k))
      .ClockSource(kClock48k, Rates(kUac2StereoRates48k), noValidity)
      .ClockSelector(kClockSelector, {kClock44k, kClock48k})
      .InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 2, kClockSelector)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kSpeaker, kRenderFeatureUnit, kClockSelector)
      .InputTerminal(kCaptureInputTerminal, tt::kLineConnector, 2, kClockSelector, 0, true)
      .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, kClockSelector,
                      kCaptureInputTerminal);
  // Both directions get the same four settings, numbered 1 to 4 in this order. Setting 0 is the
  // endpoint-less one that AddStreaming always emits.
  for (auto [number, terminal, endpoint] :
       {std::tuple{kRenderInterface, kRenderInputTerminal, kRenderEndpoint},
        std::tuple{kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint}})
    f.Streaming(number, terminal, endpoint)
        .Alt(Pcm(2, 16, 2))
        .Alt(Pcm(2, 24, 3))
        .Alt(Pcm(2, 24, 4))
        .Alt(Pcm(2, 32, 4));
  // These lists only set request behaviour; they add no descriptor bytes.
  f.InterfaceModes({vendor::kInterfaceModePcm, vendor::kInterfaceModeDsd}).TransferModes(TransferModeList());
  return Assemble(kVendorGeneric, kProductUac2Stereo, speed, f, u"Orvane USB Audio 2.0", u"OV-U2S-0001");
}

std::shared_ptr<UacDevice> MakeUac1StereoDevice(UsbSpeed speed) {
  // A class 1.0 builder throws on ClockSource and ClockSelector, so the terminals here name no
  // clock. For the capture output terminal the 0 passed as clockId is ignored by the 1.0 branch.
  UacFunctionBuilder f(UacVersion::k10, speed);
  f.InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 2)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kSpeaker, kRenderFeatureUnit)
      .InputTerminal(kCaptureInputTerminal, tt::kLineConnector, 2)
      .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 2, FuControls::MuteVolume(), {}, 2)
      .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, 0,
                      kCaptureInputTerminal);

  // Pcm10Continuous stores its bounds as a two-entry rate list, 8000 then 48000, which
  // AddStreaming reads as the lower and upper limits.
  AltSpec render16 = Pcm10(2, 16, 2, {32000, 44100, 48000});
  AltSpec render24 = Pcm10(2, 24, 3, {32000, 44100, 48000});
  AltSpec renderMono = Pcm10Continuous(1, 16, 2, 8000, 48000);
  // The flag is set through pointers on the named locals before Alt takes copies of them. The
  // capture settings below are built inline and keep the flag off.
  for (AltSpec* a : {&render16, &render24, &renderMono}) a->samplingFrequencyControl = true;
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint)
      .Alt(render16)
      .Alt(render24)
      .Alt(renderMono);
  f.Streaming(kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint)
      .Alt(Pcm10(2, 16, 2, {44100, 48000}))
      .Alt(Pcm10(2, 24, 3, {44100, 48000}));
  // With no InterfaceModes call, the interface-mode list stays as the builder's default behaviour.
  f.TransferModes(TransferModeList());
  return Assemble(kVendorGeneric, kProductUac1Stereo, speed, f, u"Orvane USB Audio 1.0", u"OV-U1S-0001");
}

std::shared_ptr<UacDevice> MakeUac2MultichannelDevice(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  // One source feeds all four terminals and so every streaming setting.
  f.ClockSource(kClock, Rates(kMultichannelRates))
      .InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 32, kClock)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 32, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kLineConnector, kRenderFeatureUnit, kClock)
      .InputTerminal(kCaptureInputTerminal, tt::kLineConnector, 32, kClock)
      .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 32, FuControls::MuteVolume())
      .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, kClock,
                      kCaptureInputTerminal);
  for (auto [number, terminal, endpoint] :
       {std::tuple{kRenderInterface, kRenderInputTerminal, kRenderEndpoint},
        std::tuple{kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint}})
    f.Streaming(number, terminal, endpoint).Alt(Pcm(32, 24, 4)).Alt(Pcm(32, 32, 4)).Alt(Pcm(16, 24, 4));
  f.TransferModes(TransferModeList());
  // This is the only model assembled under kVendorModelA; the others use kVendorGeneric.
  return Assemble(kVendorModelA, kProductMultichannel, speed, f, u"Orvane USB Audio 32", u"OV-M32-0001");
}

std::shared_ptr<UacDevice> MakeUac2RenderOnlyDevice(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  ClockOptions noValidity;
  noValidity.validity = false;
  // It reuses the render entity ids, so the capture ids are absent from this graph.
  f.ClockSource(kClock, Rates(kRenderOnlyRates), noValidity)
      .InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 2, kClock)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kHeadphones, kRenderFeatureUnit, kClock);
  // Only one streaming interface is added, so the 1.0-style header list or association count
  // covers just it.
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint).Alt(Pcm(2, 24, 4)).Alt(Pcm(2, 32, 4));
  f.TransferModes(TransferModeList());
  return Assemble(kVendorGeneric, kProductRenderOnly, speed, f, u"Orvane USB Headphone Amp", u"OV-RO-0001");
}

std::shared_ptr<UacDevice> MakeUac2CaptureOnlyDevice(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  // kCaptureOnlyChannels is passed to the terminal, the feature unit and both formats, so the
  // channel counts agree.
  f.ClockSource(kClock, Rates(kCaptureOnlyRates))
      .InputTerminal(kCaptureInputTerminal, tt::kLineConnector, kCaptureOnlyChannels, kClock)
      .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, kCaptureOnlyChannels, FuControls::MuteVolume())
      .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, kClock,
                      kCaptureInputTerminal);
  // This goes on interface kCaptureOnlyInterface rather than kCaptureInterface, with the usual
  // capture endpoint address.
  f.Streaming(kCaptureOnlyInterface, kCaptureOutputTerminal, kCaptureEndpoint)
      .Alt(Pcm(kCaptureOnlyChannels, 24, 3))
      .Alt(Pcm(kCaptureOnlyChannels, 24, 4));
  f.TransferModes(TransferModeList());
  return Assemble(kVendorGeneric, kProductCaptureOnly, speed, f, u"Orvane USB Line In 8", u"OV-CO-0001");
}

}  // namespace sim::uac::models
