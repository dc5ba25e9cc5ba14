// The per-packet-header device's render transfers on the wire, on the manual clock: paced by the rate
// pattern (capture on a clock of its own) every packet is a u32 little-endian byte count and that much of
// the caller's audio, in order; paced by capture (one clock) the packets are the caller's audio alone. Either
// way the completion reports the caller's bytes, which the streaming engine compares with what it sent.
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/dpc.h"
#include "platform/ks/mmreg.h"
#include "sim/devices/uac/iso_models.h"
#include "tests/iso/uac/iso_uac_fixture.h"

namespace iso_test {
namespace {

namespace clk = platform::km::clock;
namespace m = sim::uac::models;

constexpr ULONG kTransferMs = 4;
constexpr ULONG kFrameBytes = 8;  // stereo, 4-byte subslots

struct Sent {
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0;
};

void Completed(NTSTATUS status, ULONG bytes, ULONG, PVOID context, ULONG) {
  *static_cast<Sent*>(context) = {status, bytes};
}

class PacketHeaderWire : public IsoUacTest {
 protected:
  clk::ScopedManual manual_;
};

TEST_F(PacketHeaderWire, HeadersLeadThePacketsOnlyWhenPacedByThePattern) {
  const struct {
    const char* what;
    std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed);
    ULONG rate;
    bool headers;
  } cases[] = {
      {"two clocks, 48 kHz: the pattern, 6 frames a microframe", &m::MakeIsoPacketHeaderTwoClockDevice, 48000,
       true},
      {"two clocks, 44.1 kHz: the pattern, 5 or 6 frames", &m::MakeIsoPacketHeaderTwoClockDevice, 44100,
       true},
      {"one clock, 48 kHz: render follows capture", &m::MakeIsoPacketHeaderDevice, 48000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CUSBAudioCL& audio = Ready(c.make(UsbSpeed::High));
    ASSERT_EQ(audio.RenderFollowsCapture(), !c.headers);
    ULONG channels = 0, container = 0, largest = 0;
    ASSERT_EQ(audio.SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, c.rate, kTransferMs, &channels,
                                          &container, &largest),
              STATUS_SUCCESS);
    std::vector<std::vector<UCHAR>> wire;
    device_->SetIsoOutSink(m::kRenderEndpoint,
                           [&](const platform::usb::IsoPacket&, std::span<const UCHAR> data) {
                             wire.emplace_back(data.begin(), data.end());
                             return USBD_STATUS_SUCCESS;
                           });
    const ULONG length =
        c.headers ? audio.GetRenderTransferBytes(kTransferMs, 0) : c.rate / 1000 * kTransferMs * kFrameBytes;
    ASSERT_EQ(length % kFrameBytes, 0u);
    std::vector<UCHAR> buffer(length);
    for (ULONG i = 0; i < length; ++i) buffer[i] = static_cast<UCHAR>(i % 251 + 1);  // no zero byte
    Sent sent;
    ASSERT_EQ(audio.BuildRenderTransfer(buffer.data(), nullptr, length, kTransferMs, Completed, &sent),
              STATUS_SUCCESS);
    for (ULONG ms = 0; ms < kTransferMs + 2; ++ms) {
      clk::Advance(clk::kTicksPerMillisecond);
      KeFlushQueuedDpcs();
    }
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.bytes, length) << "the caller's bytes, not the headers with them";
    ASSERT_EQ(wire.size(), kTransferMs * 8);
    std::vector<UCHAR> audioSent;
    for (size_t i = 0; i < wire.size(); ++i) {
      std::span<const UCHAR> packet = wire[i];
      if (c.headers) {
        ASSERT_GE(packet.size(), 4u) << "packet " << i;
        const ULONG declared =
            packet[0] | packet[1] << 8 | packet[2] << 16 | static_cast<ULONG>(packet[3]) << 24;
        EXPECT_EQ(declared, packet.size() - 4) << "packet " << i;
        packet = packet.subspan(4);
      }
      EXPECT_EQ(packet.size() % kFrameBytes, 0u) << "packet " << i;
      EXPECT_LE(packet.size(), 7 * kFrameBytes) << "packet " << i;
      audioSent.insert(audioSent.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(audioSent, buffer);
  }
}

}  // namespace
}  // namespace iso_test
