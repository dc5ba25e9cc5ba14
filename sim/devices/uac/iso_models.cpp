/*
 * Builds the fixed isochronous USB Audio models with UacFunctionBuilder. Uac2Stereo lays out the
 * class 2.0 clock sources, terminals and feature units. Each maker then adds its streaming
 * interfaces and alternate settings. Assemble turns the builder, ids, speed and strings into the
 * device. The class 1.0 model lays out its own topology without clock sources, and the two
 * per-packet-header devices differ only in the clock source capture names.
 */
#include "sim/devices/uac/iso_models.h"

#include "sim/devices/uac/uac_builder.h"

namespace sim::uac::models {
namespace {

// A second clock source, for a capture path that does not share render's.
constexpr UCHAR kCaptureClock = kClock + 1;

// Class 2.0 stereo paths: render USB IT -> FU -> speaker, capture line IT -> FU -> USB OT, on one clock
// source unless `captureClock` names capture's own; without a capture path when `capture` is false.
UacFunctionBuilder Uac2Stereo(UsbSpeed speed, std::span<const std::uint32_t> rates, bool capture,
                              UCHAR captureClock = kClock) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  f.InterfaceClass(kClassAudio).ClockSource(kClock, Rates(rates));
  // Render always uses kClock; a second clock source is added only when capture exists and names
  // another id, so capture with kClock shares one clock.
  if (capture && captureClock != kClock) f.ClockSource(captureClock, Rates(rates));
  // Each unit names its source: the feature unit reads from the input terminal, the output
  // terminal from the feature unit.
  f.InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 2, kClock)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kSpeaker, kRenderFeatureUnit, kClock);
  if (capture)
    f.InputTerminal(kCaptureInputTerminal, tt::kLineConnector, 2, captureClock)
        .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 2, FuControls::MuteVolume())
        .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, captureClock,
                        kCaptureInputTerminal);
  return f;
}

std::shared_ptr<UacDevice> PacketHeaderDevice(UsbSpeed speed, UCHAR captureClock) {
  UacFunctionBuilder f = Uac2Stereo(speed, kIsoInterval4Rates, true, captureClock);
  // InterfaceClass is called again after Uac2Stereo set the audio class, to give this device the
  // vendor class.
  f.InterfaceClass(kClassVendor);
  AltSpec render = Iso(Pcm(2, 24, 4), iso::kSyncAdaptive);
  // Stereo 4-byte subslots make 8-byte frames; 48 kHz is 6 frames a microframe, one more gives 7 *
  // 8 = 56 bytes, plus the 4-byte header makes 60.
  render.maxPacketSize = 4 + 7 * 8;  // the header and one microframe at 48 kHz, one frame more
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint).Alt(render);
  f.Streaming(kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint)
      .Alt(Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous));
  return Assemble(kVendorIso, kProductIsoPacketHeader, speed, f, u"Orvane USB Audio (packet headers)",
                  u"OV-IPH-0001");
}

}  // namespace

std::shared_ptr<UacDevice> MakeIsoUac1Device(UsbSpeed speed) {
  UacFunctionBuilder f(UacVersion::k10, speed);
  // Class 1.0 terminals name no clock; the 0 in the capture output terminal stands where the class
  // 2.0 path passes a clock id.
  f.InterfaceClass(kClassAudio)
      .InputTerminal(kRenderInputTerminal, tt::kUsbStreaming, 2)
      .FeatureUnit(kRenderFeatureUnit, kRenderInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kRenderOutputTerminal, tt::kSpeaker, kRenderFeatureUnit)
      .InputTerminal(kCaptureInputTerminal, tt::kLineConnector, 2)
      .FeatureUnit(kCaptureFeatureUnit, kCaptureInputTerminal, 2, FuControls::MuteVolume())
      .OutputTerminal(kCaptureOutputTerminal, tt::kUsbStreaming, kCaptureFeatureUnit, 0, kCaptureInputTerminal);
  // Render (adaptive) and capture (asynchronous) get the same pair of settings, differing only in
  // interface, terminal, endpoint and sync type.
  for (auto [number, terminal, endpoint, sync] :
       {std::tuple{kRenderInterface, kRenderInputTerminal, kRenderEndpoint, iso::kSyncAdaptive},
        std::tuple{kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint, iso::kSyncAsynchronous}}) {
    f.Streaming(number, terminal, endpoint);
    // Two settings per interface: 16 bits in 2-byte subframes, then 24 bits in 3-byte subframes,
    // both at 44.1 and 48 kHz with the sampling-frequency control set.
    for (auto [bits, bytes] : {std::pair<std::uint8_t, std::uint8_t>{16, 2}, {24, 3}}) {
      AltSpec a = Iso(Pcm10(2, bits, bytes, {44100, 48000}), sync);
      a.samplingFrequencyControl = true;
      f.Alt(a);
    }
  }
  return Assemble(kVendorIso, kProductIsoUac1, speed, f, u"Orvane USB Audio 1.0 (isochronous)", u"OV-I1-0001");
}

std::shared_ptr<UacDevice> MakeIsoUac2FeedbackDevice(UsbSpeed speed) {
  UacFunctionBuilder f = Uac2Stereo(speed, kIsoUac2Rates, true);
  // Only render's settings name the feedback endpoint; capture stays asynchronous without one.
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint)
      .Alt(Iso(Pcm(2, 16, 2), iso::kSyncAsynchronous, kFeedbackEndpoint))
      .Alt(Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous, kFeedbackEndpoint));
  f.Streaming(kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint)
      .Alt(Iso(Pcm(2, 16, 2), iso::kSyncAsynchronous))
      .Alt(Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous));
  return Assemble(kVendorIso, kProductIsoUac2Feedback, speed, f, u"Orvane USB Audio 2.0 (feedback)",
                  u"OV-I2F-0001");
}

std::shared_ptr<UacDevice> MakeIsoImplicitDevice(UsbSpeed speed) {
  UacFunctionBuilder f = Uac2Stereo(speed, kIsoImplicitRates, true);
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint)
      .Alt(Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous));
  // Render names no feedback endpoint; the capture setting is flagged as its implicit feedback
  // instead.
  AltSpec capture = Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous);
  capture.implicitFeedback = true;
  f.Streaming(kCaptureInterface, kCaptureOutputTerminal, kCaptureEndpoint).Alt(capture);
  return Assemble(kVendorIso, kProductIsoImplicit, speed, f, u"Orvane USB Audio 2.0 (implicit)", u"OV-I2I-0001");
}

std::shared_ptr<UacDevice> MakeIsoInterval4Device(UsbSpeed speed) {
  // With capture false, Uac2Stereo adds no capture path and no second clock, so this function has
  // render only.
  UacFunctionBuilder f = Uac2Stereo(speed, kIsoInterval4Rates, false);
  AltSpec a = Iso(Pcm(2, 24, 4), iso::kSyncAsynchronous, kFeedbackEndpoint);
  // At high speed bInterval 4 is one packet every 2^(4-1) = 8 microframes, a millisecond, so 48
  // frames at 48 kHz plus one make 49 * 8 = 392 bytes.
  a.interval = 4;
  a.maxPacketSize = 49 * 8;  // one millisecond at 48 kHz and one frame more
  f.Streaming(kRenderInterface, kRenderInputTerminal, kRenderEndpoint).Alt(a);
  return Assemble(kVendorIso, kProductIsoInterval4, speed, f, u"Orvane USB Audio 2.0 (bInterval 4)",
                  u"OV-I24-0001");
}

std::shared_ptr<UacDevice> MakeIsoPacketHeaderDevice(UsbSpeed speed) {
  // Capture shares render's clock source, so only one clock source is built.
  return PacketHeaderDevice(speed, kClock);
}

std::shared_ptr<UacDevice> MakeIsoPacketHeaderTwoClockDevice(UsbSpeed speed) {
  // Capture gets kCaptureClock, the id after kClock, so Uac2Stereo adds a second clock source.
  return PacketHeaderDevice(speed, kCaptureClock);
}

}  // namespace sim::uac::models
