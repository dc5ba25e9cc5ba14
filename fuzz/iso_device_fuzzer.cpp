// Arbitrary configuration descriptors, class-request answers, feedback bytes and capture packet lengths
// through the isochronous driver's USB layer and audio device: CUSBAudioCL::Init and Start on the
// simulated bus, formats, filter builds (a rebuild while the first filter is held), format selection in the
// form the engine would take, and render, feedback and capture transfers served by the bus on the manual
// clock. Any verifier stop, sanitizer report or driver pool block left behind is a finding.
//
// Input: one flags byte (bit 0 high speed; bits 1-2 which id: a standard device or one of the model
// table's three), a 16-bit body length and that many bytes of configuration body (after a 9-byte header
// made here), a 16-bit length and that many bytes of isochronous IN answers (per IN packet one length byte,
// then that many bytes, cycling), then the class and vendor answers (class_answers.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fuzz/class_answers.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/pool_new.h"
#include "drivers/iso/model_table.h"
#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/usb_audio_device.h"
#include "platform/km/clock.h"
#include "platform/km/dpc.h"
#include "platform/km/pool.h"
#include "platform/ks/mmreg.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/sim_usb_device.h"

using namespace drivers::iso;

namespace {

using fuzz::AnswerStream;
using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
namespace clk = platform::km::clock;

constexpr ULONG kTransferMs = 4;
constexpr ULONG kBufferBytes = 64 * 1024;

// IN packets (feedback and capture) from the input: a length byte, then the bytes, cycling through the
// stream; an empty stream answers a 3-byte 48.0 feedback value or a nominal-looking capture packet.
class IsoInStream {
 public:
  explicit IsoInStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  platform::usb::IsoInAnswer Answer(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) {
    std::lock_guard guard(lock_);
    if (bytes_.empty()) {
      const ULONG n = static_cast<ULONG>(std::min<size_t>(packet.maxPacketSize, buffer.size()));
      std::fill_n(buffer.begin(), n, UCHAR{0x0C});
      return {std::min<ULONG>(n, 3), USBD_STATUS_SUCCESS};
    }
    const ULONG length = Next();
    const ULONG n = static_cast<ULONG>(std::min<size_t>(length, buffer.size()));
    for (ULONG i = 0; i < n; ++i) buffer[i] = Next();
    return {n, USBD_STATUS_SUCCESS};
  }

 private:
  UCHAR Next() {
    const UCHAR b = bytes_[at_];
    at_ = (at_ + 1) % bytes_.size();
    return b;
  }
  std::mutex lock_;
  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
};

struct Counters {
  std::mutex lock;
  ULONG completions = 0;
};

void Done(NTSTATUS, ULONG, ULONG, PVOID context, ULONG) {
  auto* counters = static_cast<Counters*>(context);
  std::lock_guard guard(counters->lock);
  ++counters->completions;
}

void Run(LONGLONG milliseconds) {
  for (LONGLONG i = 0; i < milliseconds; ++i) {
    clk::Advance(clk::kTicksPerMillisecond);
    KeFlushQueuedDpcs();
  }
}

// One direction streaming at a format of one of its data ranges, a few transfers deep.
void Stream(CUSBAudioCL& audio, UCHAR direction, const KSDATARANGE_AUDIO& range, std::vector<std::vector<UCHAR>>& buffers,
            Counters& counters) {
  const ULONG rate = range.MinimumSampleFrequency;
  ULONG channels = 0, container = 0, largest = 0, nominal = 0;
  LONG below = 0, above = 0;
  NTSTATUS status =
      audio.RenderFollowsCapture()
          ? audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, range.MaximumChannels, range.MaximumBitsPerSample,
                                        rate, kTransferMs, &channels, &container, &nominal, &below, &above, &largest)
          : audio.SelectStreamingFormat(direction, WAVE_FORMAT_PCM, range.MaximumChannels, range.MaximumBitsPerSample,
                                        rate, kTransferMs, &channels, &container, &largest);
  audio.IsClockStable(direction);
  if (!NT_SUCCESS(status)) return;
  StreamingInterface* si = audio.GetInterface(direction);
  if (direction == 0) {
    if (si->feedbackPipe != nullptr) {
      const ULONG bytes = audio.GetFeedbackTransferBytes();
      if (bytes <= kBufferBytes) audio.RecvFeedback(buffers[2].data(), bytes, Done, &counters);
    }
    for (ULONG i = 0; i < 2; ++i) {
      const ULONG length = audio.RenderFollowsCapture() ? nominal + static_cast<ULONG>(std::max<LONG>(above, 0)) * si->frameBytes
                                                        : audio.GetRenderTransferBytes(kTransferMs, audio.GetNominalFeedback(0));
      if (length <= kBufferBytes) audio.BuildRenderTransfer(buffers[i].data(), nullptr, length, kTransferMs, Done, &counters);
    }
    audio.BuildRenderTransferAtFrame(buffers[3].data(), nullptr, si->nominalPacketBytes, 1, Done, &counters,
                                     static_cast<ULONG>(clk::Now() / clk::kTicksPerMillisecond) + 3);
  } else {
    audio.SubmitCaptureTransfer(buffers[0].data(), std::min(largest, kBufferBytes), Done, &counters, 0);
    audio.SubmitCaptureTransfer(buffers[1].data(), std::min(largest / 2, kBufferBytes), Done, &counters, 0);
  }
  Run(3 * kTransferMs);
}

void Exercise(CUSBAudioCL& audio, std::vector<std::vector<UCHAR>>& buffers, Counters& counters) {
  PCFILTER_DESCRIPTOR filter;
  audio.BuildFilter(&filter);
  for (ULONG p = 0; p < filter.PinCount; ++p) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, p)->KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
      volatile ULONG size = ks.DataRanges[r]->FormatSize;  // every range pointer must be readable
      (void)size;
    }
  }
  for (UCHAR direction : {0, 1}) {
    ULONG channels = 0, lowBits = 0, highBits = 0, lowRate = 0, highRate = 0;
    audio.GetFormatSummary(direction, &channels, &lowBits, &highBits, &lowRate, &highRate);
    for (ULONG rate : {lowRate, highRate, 44100u, 48000u}) {
      ULONG c = 0, bits = 0;
      audio.IsRateSupported(rate);
      audio.GetRateFormat(direction, WAVE_FORMAT_PCM, rate, &c, &bits);
    }
    ULONG minRate = 8000, maxRate = 192000;
    audio.MatchDataRange(direction, 2, 16, 24, &minRate, &maxRate);
    StreamingInterface* si = audio.GetInterface(direction);
    if (si == nullptr || si->dataRanges == nullptr) continue;
    for (ULONG i = 0; i < si->dataRangeCount && i < 3; ++i) {
      const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(si->dataRanges[i]);
      Stream(audio, direction, *range, buffers, counters);
      if ((range->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0) break;
    }
    DRMFORWARD forward;
    audio.GetPipeInfo(direction, &forward);
  }
  audio.SetClockRate(48000);
  audio.SetInterfaceMode(1);
  audio.RestoreInterfaceMode();
  for (CUSBAudioEntity* e = audio.GetEntities(); e != nullptr; e = e->next) {
    if (CUSBAudioTerminal* t = AsTerminal(e)) t->GetConnectorState();
    if (AsFeatureUnit(e) == nullptr) continue;
    UCHAR mute = 0;
    SHORT volume = 0, minimum = 0, maximum = 0;
    USHORT resolution = 0;
    audio.GetMute(e, 0, &mute);
    audio.SetVolume(e, 1, -256);
    audio.GetVolume(e, 1, &volume);
    audio.GetVolumeRange(e, 1, &minimum, &maximum, &resolution);
  }
  // A rebuild at the set rate while the first filter is still held.
  PCFILTER_DESCRIPTOR second;
  audio.BuildFilter(&second);
  for (ULONG p = 0; p < filter.PinCount; ++p) {
    const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, p)->KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
      volatile ULONG size = ks.DataRanges[r]->FormatSize;  // the first filter's ranges outlive the rebuild
      (void)size;
    }
  }
  audio.FreeFilter(&filter);
  audio.FreeFilter(&second);
}

USHORT ProductOf(std::uint8_t flags) {
  switch ((flags >> 1) & 3) {
    case 1:
      return kIsoProductPacketHeaders;
    case 2:
      return kIsoProductVendorClass;
    case 3:
      return kIsoProductFullList;
    default:
      return 0x0100;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  const size_t bodyLength = std::min<size_t>(static_cast<size_t>(data[1] | data[2] << 8), size - 3);
  if (bodyLength > 0xFFFF - 9) return 0;
  std::span<const std::uint8_t> body(data + 3, bodyLength);
  size_t at = 3 + bodyLength;
  size_t isoLength = 0;
  if (at + 2 <= size) {
    isoLength = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
    at += 2;
  }
  IsoInStream isoIn({data + at, isoLength});
  at += isoLength;
  AnswerStream answers({data + std::min(at, size), size - std::min(at, size)});

  const UsbSpeed speed = (flags & 1) ? UsbSpeed::High : UsbSpeed::Full;
  std::vector<UCHAR> configuration = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4, 1, 0, 0x80, 50};
  configuration.insert(configuration.end(), body.begin(), body.end());
  configuration[2] = static_cast<UCHAR>(configuration.size());
  configuration[3] = static_cast<UCHAR>(configuration.size() >> 8);
  sim::devices::DeviceIdentity id;
  id.vendorId = kIsoModelVendor;
  id.productId = ProductOf(flags);
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(id, speed), {configuration}};
  auto device = std::make_shared<sim::devices::SimUsbDevice>(std::move(descriptors), speed);
  auto answer = [&answers](const SetupPacket& setup, std::span<UCHAR> stage) { return answers.Answer(setup, stage); };
  device->SetClassHandler(answer);
  device->SetVendorHandler(answer);
  for (UCHAR endpoint = 0x81; endpoint <= 0x8F; ++endpoint)
    device->SetIsoInSource(endpoint, [&isoIn](const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) {
      return isoIn.Answer(packet, buffer);
    });

  {
    clk::ScopedManual manual;
    std::vector<std::vector<UCHAR>> buffers(4, std::vector<UCHAR>(kBufferBytes));
    Counters counters;
    platform::usb::HostController bus;
    platform::usb::PlugOptions options;
    options.completion = platform::usb::CompletionMode::Inline;
    options.reportToPnp = false;
    PDEVICE_OBJECT pdo = bus.Plug(device, options);
    {
      // From the driver's pool: its deleting destructor frees there.
      std::unique_ptr<CUSBAudioCL> audio(new (gPoolType, kPoolTagDriver) CUSBAudioCL());
      if (NT_SUCCESS(audio->Init(pdo, 16)) && NT_SUCCESS(audio->Start())) Exercise(*audio, buffers, counters);
      // Whatever is still queued fails with the device before the driver object goes.
      bus.Unplug(device);
      KeFlushQueuedDpcs();
    }
  }
  // Whatever the device said, the driver gives back every block it took.
  if (!platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&PacketIntervalOf)).empty()) __builtin_trap();
  return 0;
}
