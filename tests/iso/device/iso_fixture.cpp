/*
 * Builds the standard-class audio models that the device tests plug in, and the fixture that pairs
 * each model with a new host controller and a new TestAudio object. ModelFunction turns
 * ModelOptions into descriptors. MakeModel adds an identity and a serial string to them. RawDevice
 * serves a hand-edited configuration byte for byte, with no string table. Plug in the header calls
 * PlugBus before it creates the audio object, and TearDown releases the audio object before the
 * bus. Wire and ClearWire read and reset the setup packets that the bus recorded for the current
 * device.
 */
#include "tests/iso/device/iso_fixture.h"

#include "sim/devices/uac/iso_models.h"

namespace iso_test {

using sim::uac::AltSpec;

namespace {

// Each rate becomes a single-point subrange with min = max and resolution 0; for example {48000}
// gives {48000, 48000, 0}.
std::vector<sim::uac::Subrange> Rates(std::initializer_list<std::uint32_t> rates) {
  std::vector<sim::uac::Subrange> ranges;
  for (std::uint32_t r : rates) ranges.push_back({r, r, 0});
  return ranges;
}

AltSpec IsoAlt(bool v2, bool feedback) {
  // Class 1.0 settings list their discrete rates, 44100 and 48000, in the streaming descriptors
  // themselves.
  AltSpec a = v2 ? sim::uac::Pcm(2, 24, 3) : sim::uac::Pcm10(2, 16, 2, {44100, 48000});
  a.isochronous = true;
  if (feedback) a.feedbackEndpoint = kFeedbackEndpoint;
  return a;
}

}  // namespace

UacFunctionBuilder ModelFunction(const ModelOptions& o) {
  const bool v2 = o.version == UacVersion::k20;
  UacFunctionBuilder f(o.version, o.speed);
  f.InterfaceClass(1);
  // Only class 2.0 gets clock source entities; class 1.0 terminals get clock id 0.
  if (v2) {
    f.ClockSource(kClockA, {Rates({44100, 48000, 96000})});
    if (o.separateCaptureClock) f.ClockSource(kClockB, {Rates({48000})});
  }
  // Capture uses kClockB only for class 2.0 with separateCaptureClock; otherwise it shares
  // kClockA, which the implicit-mode cases rely on.
  const UCHAR captureClock = v2 ? (o.separateCaptureClock ? kClockB : kClockA) : 0;
  f.InputTerminal(kRenderIt, 0x0101, 2, v2 ? kClockA : 0)
      .OutputTerminal(kRenderOt, 0x0301, kRenderIt, v2 ? kClockA : 0);
  if (o.capture)
    f.InputTerminal(kCaptureIt, 0x0603, 2, captureClock)
        .OutputTerminal(kCaptureOt, 0x0101, kCaptureIt, captureClock);
  // The render interface is always number 1, and only render can carry the feedback endpoint; the
  // capture interface number comes from the options (2 by default).
  f.Streaming(1, kRenderIt, kRenderEndpoint).Alt(IsoAlt(v2, o.feedback));
  if (o.capture) f.Streaming(o.captureInterface, kCaptureOt, kCaptureEndpoint).Alt(IsoAlt(v2, false));
  return f;
}

std::shared_ptr<SimUsbDevice> MakeModel(const UacFunctionBuilder& function, UsbSpeed speed) {
  sim::devices::DeviceIdentity id;
  id.vendorId = sim::uac::models::kVendorIso;
  id.productId = sim::uac::models::kProductIsoGeneric;
  // The serial number string at index 3 is backed by the string table set just below.
  id.iSerialNumber = 3;
  sim::devices::StringTable strings;
  strings.Set(3, u"ISO-0001");
  return function.MakeDevice(id, speed, std::move(strings));
}

std::shared_ptr<SimUsbDevice> MakeModel(const ModelOptions& options) {
  return MakeModel(ModelFunction(options), options.speed);
}

// The configuration is taken by value and moved into the device, so callers can pass an edited
// copy.
std::shared_ptr<SimUsbDevice> RawDevice(Bytes configuration, UsbSpeed speed) {
  sim::devices::DeviceIdentity id;
  id.vendorId = sim::uac::models::kVendorIso;
  id.productId = sim::uac::models::kProductIsoGeneric;
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(id, speed),
                                                {std::move(configuration)}};
  return std::make_shared<SimUsbDevice>(std::move(descriptors), speed);
}

SetupPacket ClassGet(UCHAR request, UCHAR selector, UCHAR entity, USHORT length) {
  // 0xA1 is a class request, device to host, to an interface. The selector goes in the high byte
  // of wValue and the entity in the high byte of wIndex, with interface 0 in the low byte. For
  // example, ClassGet(1, 1, 0x10, 4) gives {0xA1, 1, 0x0100, 0x1000, 4}.
  return {0xA1, request, static_cast<USHORT>(selector << 8), static_cast<USHORT>(entity << 8), length};
}

SetupPacket ClassSet(UCHAR request, UCHAR selector, UCHAR entity, USHORT length) {
  return {0x21, request, static_cast<USHORT>(selector << 8), static_cast<USHORT>(entity << 8), length};
}

Bytes Le32(ULONG value) {
  // Little-endian byte order: 48000 (0xBB80) becomes {0x80, 0xBB, 0, 0}.
  return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
          static_cast<UCHAR>(value >> 24)};
}

void IsoDeviceTest::TearDown() {
  // The driver object is released while the bus it was initialised on still exists.
  audio_.reset();
  bus_.reset();
}

void IsoDeviceTest::PlugBus(std::shared_ptr<SimUsbDevice> device, CompletionMode mode) {
  // The old driver object goes before its bus is replaced. Each plug gets a new controller, so the
  // recorded wire starts empty.
  audio_.reset();
  bus_ = std::make_unique<HostController>();
  device_ = std::move(device);
  platform::usb::PlugOptions options;
  options.reportToPnp = false;
  options.completion = mode;
  bus_->Plug(device_, options);
}

NTSTATUS IsoDeviceTest::Init() { return audio_->Init(bus_->Pdo(device_), 16); }

void IsoDeviceTest::Ready() {
  // A failed fatal assertion here ends only Ready; the calling test goes on running after it
  // returns.
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ASSERT_EQ(audio_->Start(), STATUS_SUCCESS);
  ClearWire();
}

std::vector<SetupPacket> IsoDeviceTest::Wire() { return bus_->WireOf(device_).Setups(); }
void IsoDeviceTest::ClearWire() { bus_->WireOf(device_).Clear(); }

}  // namespace iso_test
