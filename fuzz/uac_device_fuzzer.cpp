// Arbitrary configuration descriptors and class-request answers through the bulk driver's USB Audio
// Class model: CUSBAudioCL::Init and Start on the simulated bus, format listing, filter builds, format
// selection and the clock, mute, volume and vendor requests. Any verifier stop, sanitizer report or driver
// pool block left behind is a finding.
//
// Input: one flags byte (bus speed, per-model class), a 16-bit body length, that many bytes of
// configuration body (after a 9-byte header made here, so the lengths the bus checks hold), then a stream
// of answers consumed one per class or vendor request: a length byte and that many bytes, 0xFF for a
// stall, 0xFE for the device's default answer. Once the stream runs out every request gets its default,
// so short inputs still reach the deep paths.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/class_answers.h"
#include "drivers/bulk/filter_descriptor.h"
#include "drivers/bulk/usb_audio_device.h"
#include "platform/km/pool.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/sim_usb_device.h"

using namespace drivers::bulk;

namespace {

using fuzz::AnswerStream;

using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;

UsbSpeed SpeedOf(std::uint8_t flags) {
  switch (flags & 3) {
    case 0:
      return UsbSpeed::Full;
    case 1:
      return UsbSpeed::High;
    default:
      return UsbSpeed::Super;
  }
}

// Everything a client of the model does with it, in the order the adapter would.
void Exercise(CUSBAudioCL& audio) {
  if (!NT_SUCCESS(audio.Start())) return;
  PCFILTER_DESCRIPTOR filter;
  audio.BuildFilter(&filter);
  for (ULONG p = 0; p < filter.PinCount; ++p) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, p)->KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
      volatile ULONG size = ks.DataRanges[r]->FormatSize;  // every range pointer must be readable
      (void)size;
    }
  }
  for (ULONG c = 0; c < filter.ConnectionCount; ++c) {
    const PCCONNECTION_DESCRIPTOR& k = filter.Connections[c];
    if ((k.FromNode != KSFILTER_NODE && k.FromNode >= filter.NodeCount) ||
        (k.ToNode != KSFILTER_NODE && k.ToNode >= filter.NodeCount) ||
        (k.FromNode == KSFILTER_NODE && k.FromNodePin >= filter.PinCount) ||
        (k.ToNode == KSFILTER_NODE && k.ToNodePin >= filter.PinCount))
      __builtin_trap();  // a connection end that names nothing
  }

  for (UCHAR direction : {0, 1}) {
    ULONG count = 0;
    audio.GetStreamFormats(direction, nullptr, &count);
    std::vector<StreamFormatRecord> formats(count);
    audio.GetStreamFormats(direction, formats.data(), &count);
    ULONG low = 0, high = 0;
    audio.GetRateRange(&low, &high);
    for (ULONG i = 0; i < count && i < 4; ++i) {
      const StreamFormatRecord& f = formats[i];
      ULONG frame = 0, container = 0, bytes = 0, channels = 0, bits = 0;
      audio.GetFormatLimitsAtRate(direction, f.MinimumSampleFrequency, &channels, &bits);
      audio.IsFormatSupported(direction, WAVE_FORMAT_PCM, 2, f.MaximumBitsPerSample,
                              f.MinimumSampleFrequency);
      audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, f.MaximumChannels, f.MaximumBitsPerSample,
                                  f.MinimumSampleFrequency, 4, &frame, &container, &bytes);
      audio.IsClockStable(direction);
    }
    ULONG channels = 2, minBits = 16, maxBits = 24, minRate = 44100, maxRate = 48000;
    audio.MatchDataRange(direction, &channels, &minBits, &maxBits, &minRate, &maxRate);
    ULONG frame = 0, container = 0, bytes = 0;
    audio.SelectStreamingFormat(direction, 0, 0, 0, 0, 4, &frame, &container, &bytes);
    DRMFORWARD forward;
    audio.GetPipeInfo(direction, &forward);
  }

  audio.currentRate = 48000;
  audio.ApplySampleRate(false);
  audio.SelectClockSource(0x10, false);
  audio.SetInterfaceMode(1);
  audio.SendTransferMode(1);
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next) {
    if (CUSBAudioTerminal* t = AsTerminal(e)) t->GetConnectorState();
    if (AsFeatureUnit(e) == nullptr) continue;
    for (UCHAR channel = 0; channel < 3; ++channel) {
      UCHAR mute = 0;
      SHORT volume = 0, minimum = 0, maximum = 0;
      USHORT resolution = 0;
      audio.GetMute(e, channel, &mute);
      audio.SetMute(e, channel, 1);
      audio.GetVolume(e, channel, &volume);
      audio.SetVolume(e, channel, -256);
      audio.GetVolumeRange(e, channel, &minimum, &maximum, &resolution);
    }
  }

  // A rebuild at the set rate while the first filter is still held.
  PCFILTER_DESCRIPTOR second;
  audio.BuildFilter(&second);
  audio.FreeFilter(&filter);
  audio.FreeFilter(&second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const size_t bodyLength = std::min<size_t>(static_cast<size_t>(data[1] | data[2] << 8), size - 3);
  if (bodyLength > 0xFFFF - 9) return 0;
  std::span<const std::uint8_t> body(data + 3, bodyLength);
  AnswerStream answers({data + 3 + bodyLength, size - 3 - bodyLength});

  const UsbSpeed speed = SpeedOf(flags);
  std::vector<UCHAR> configuration = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4, 1, 0, 0x80, 50};
  configuration.insert(configuration.end(), body.begin(), body.end());
  configuration[2] = static_cast<UCHAR>(configuration.size());
  configuration[3] = static_cast<UCHAR>(configuration.size() >> 8);
  sim::devices::DeviceIdentity id;
  id.vendorId = 0x3A7D;
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(id, speed),
                                                {configuration}};
  auto device = std::make_shared<sim::devices::SimUsbDevice>(std::move(descriptors), speed);
  auto answer = [&answers](const SetupPacket& setup, std::span<UCHAR> stage) {
    return answers.Answer(setup, stage);
  };
  device->SetClassHandler(answer);
  device->SetVendorHandler(answer);

  {
    platform::usb::HostController bus;
    platform::usb::PlugOptions options;
    options.completion = platform::usb::CompletionMode::Inline;
    options.reportToPnp = false;
    PDEVICE_OBJECT pdo = bus.Plug(device, options);
    std::unique_ptr<CUSBAudioCL> audio(NewUsbAudioDevice(static_cast<UsbAudioModel>((flags >> 2) % 5)));
    ULONG midi = 0;
    if (NT_SUCCESS(audio->Init(pdo, 11, &midi))) Exercise(*audio);
  }
  // Whatever the device said, the model gives back every block it took.
  if (!platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&NewUsbAudioDevice)).empty())
    __builtin_trap();
  return 0;
}
