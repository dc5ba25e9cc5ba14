// The isochronous driver's private channel under random use while the device streams: two "\asio"
// handles get I/O controls of every code with random buffer lengths and contents, ownership and prepare
// records, starts, READs and WRITEs of random lengths, alignment values, cancels and closes in random
// order. The real dispatch routines run on the driver installed on the class 2.0 feedback model (real
// time). Any verifier stop or sanitizer report is a finding; so is a request that never completes, an
// IRP left in flight after the input's handles are gone, or driver pool that grows with every input.
//
// Input: a stream of operations, each an opcode byte (low 3 bits: what, bit 3: which handle) followed by
// its arguments:
//   0 control: code selector byte (an index into every channel code, or a raw function number), input
//     length byte, output length byte, then input-length bytes of input
//   1 READ: 16-bit length          2 WRITE: 16-bit length, fill byte
//   3 acquire and prepare: 16-bit frames (a set top bit: times 0x10000), flags byte (bit 0 capture,
//     bit 1 playback, bit 2 native DSD), percent byte
//   4 cancel the handle's requests
//   5 close the handle (cleanup, then close once its requests are back; reopened by its next use)
//   6 let the device run: one byte of milliseconds (at most 7)
//   7 start, ready the capture ring, then align: 16-bit frames below the position
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/iso/driver_entry.h"
#include "drivers/iso/performance_parameters.h"
#include "fuzz/channel_fuzz.h"
#include "include/iso_channel.h"
#include "platform/km/io.h"
#include "platform/km/pnp.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/iso_models.h"

using namespace drivers::iso;

namespace {

namespace io = platform::km::io;
using namespace channel_fuzz;

// Every code the channel answers, then the shared ones.
const ULONG kCodes[] = {
    IOCTL_ISO_GET_RATE_RANGE,  IOCTL_ISO_GET_RATE_FORMAT, IOCTL_ISO_GET_SAMPLE_RATE, IOCTL_SET_SAMPLE_RATE,
    IOCTL_ISO_GET_DSD_SUPPORT, IOCTL_ISO_ACQUIRE,         IOCTL_ISO_PREPARE,         IOCTL_ISO_START,
    IOCTL_ISO_STOP,            IOCTL_ISO_UNPREPARE,       IOCTL_ISO_RELEASE,         IOCTL_ISO_GET_LATENCY_MS,
    IOCTL_ISO_NOOP,            IOCTL_ISO_GET_ABORTED,     IOCTL_ISO_SET_RING_READY,  IOCTL_ISO_GET_POSITION,
    IOCTL_ISO_ALIGN_POSITION,  IOCTL_SET_TRANSFER_MODE,   IOCTL_QUERY_TRANSFER_MODE,
};

// The driver installed as its service and the class 2.0 feedback model plugged behind the isochronous
// streaming model; the PnP manager starts the driver on it.
struct Machine {
  Machine() {
    platform::km::pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = reinterpret_cast<const void*>(&ReadPerformanceParameters);
    if (!NT_SUCCESS(platform::km::pnp::InstallService(u"orvane_audio_iso", image, {u"USB\\Class_01"})))
      __builtin_trap();
    sim::streaming::StreamOptions stream;
    stream.renderFifo = 200'000;
    stream.captureFifo = 10'000'000;
    device = std::make_shared<sim::streaming::IsoStreamDevice>(sim::uac::models::MakeIsoUac2FeedbackDevice(),
                                                               stream);
    bus = std::make_unique<platform::usb::HostController>();
    pdo = bus->Plug(device);
    platform::km::pnp::DeviceInfo info{};
    if (pdo == nullptr || !platform::km::pnp::FindDevice(pdo, &info) || !NT_SUCCESS(info.startStatus))
      __builtin_trap();
    idleIrps = io::CountIrps().inFlight;
  }
  std::unique_ptr<platform::usb::HostController> bus;
  std::shared_ptr<sim::streaming::IsoStreamDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  size_t idleIrps = 0;
};

Machine& TheMachine() {
  static auto* m = new Machine();  // lives as long as the process
  return *m;
}

constexpr std::chrono::seconds kLimit{15};

class Session : public ChannelSession<Session> {
 public:
  explicit Session(PDEVICE_OBJECT pdo) : ChannelSession(pdo, kLimit) {}

 private:
  friend ChannelSession<Session>;

  // Controls wait for their completion: the channel completes each at once or after the device's first data.
  void Send(int h, ULONG code, std::vector<std::uint8_t> input, ULONG outLength, ULONG* out = nullptr) {
    Request* r = Handles::Send(h, code, std::move(input), outLength);
    if (r == nullptr) return;
    Await([r] { return r->done.load(); });
    if (out != nullptr && r->output.size() >= 4) std::memcpy(out, r->output.data(), 4);
  }

  void Control(Input& in, int h) {
    ControlOp c = ReadControl(in, kCodes);
    Send(h, c.code, std::move(c.input), c.outLength);
  }

  void Setup(Input& in, int h) {
    const std::uint16_t word = in.Word();
    const std::uint8_t flags = in.Byte();
    const std::uint8_t percent = in.Byte();
    PrepareRecord record{};
    record.bufferFrames = (word & 0x8000) != 0 ? static_cast<std::uint32_t>(word & 0x7FFF) << 16 : word;
    record.captureEnabled = flags & 1;
    record.playbackEnabled = (flags >> 1) & 1;
    record.percent = percent;
    record.sampleFormat = (flags & 4) != 0 ? kPrepareDsdFormat : 0;
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    Send(h, IOCTL_ISO_ACQUIRE, {}, 0);
    Send(h, IOCTL_ISO_PREPARE, std::move(bytes), 0);
  }

  void Start(Input& in, int h) {
    const std::uint16_t behind = in.Word();
    Send(h, IOCTL_ISO_START, {}, 0);
    Send(h, IOCTL_ISO_SET_RING_READY, {}, 0);
    ULONG position = 0;
    Send(h, IOCTL_ISO_GET_POSITION, {}, 4, &position);
    Send(h, IOCTL_ISO_ALIGN_POSITION, Bytes(position - behind), 0);
  }
};

}  // namespace

// A duplex and a render-only stream with every kind of request once, so that what the driver allocates on
// first use and keeps is in the pool baseline.
const std::uint8_t kWarmUp[] = {0x03, 0x00, 0x01, 0x03, 0x32, 0x07, 0x10, 0x00, 0x01, 0x00, 0x06,
                                0x02, 0x02, 0x00, 0x06, 0x01, 0x01, 0x06, 0x07, 0x05, 0x0B, 0x00,
                                0x01, 0x03, 0x32, 0x0F, 0x00, 0x00, 0x05, 0x0D, 0x05};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Machine& machine = TheMachine();
  return RunInput<Session>({machine.pdo, machine.idleIrps, reinterpret_cast<const void*>(&ReadPerformanceParameters),
                            kLimit},
                           kWarmUp, {data, size});
}
