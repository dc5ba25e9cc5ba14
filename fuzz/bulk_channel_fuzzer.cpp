// The bulk driver's private channel under random use while the device streams: two "\asio" handles get
// I/O controls of every code with random buffer lengths and contents, READs and WRITEs of random lengths,
// transfer-count requests, cancels and closes in random order. The real dispatch routines run on the driver
// installed on the stereo class 2.0 streaming model (real time). Any verifier stop or
// sanitizer report is a finding; so is a request that never completes, an IRP left in flight after the
// input's handles are gone, or driver pool that grows with every input.
//
// Input: a stream of operations, each an opcode byte (low 3 bits: what, bit 3: which handle) followed by
// its arguments:
//   0 control: code selector byte (an index into every channel code, or a raw function number), input
//     length byte, output length byte, then input-length bytes of input
//   1 READ: 16-bit length          2 WRITE: 16-bit length, fill byte
//   3 transfer-count request       4 cancel the handle's requests
//   5 close the handle (cleanup, then close once its requests are back; reopened by its next use)
//   6 let the device run: one byte of milliseconds (at most 7)
//   7 start the handle streaming with a buffer size: 16-bit frames
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "fuzz/channel_fuzz.h"
#include "include/bulk_channel.h"
#include "platform/km/io.h"
#include "platform/km/pnp.h"
#include "platform/km/pool.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/margin_tables.h"

using namespace drivers::bulk;

namespace {

namespace io = platform::km::io;
using namespace channel_fuzz;

// Every code the channel answers, then the shared ones.
const ULONG kCodes[] = {
    IOCTL_BLK_START,
    IOCTL_BLK_STOP,
    IOCTL_BLK_SET_BUFFER_FRAMES,
    IOCTL_SET_SAMPLE_RATE,
    IOCTL_BLK_SET_DEVICE_MODE,
    IOCTL_BLK_GET_BUS_SPEED,
    IOCTL_BLK_GET_SAMPLE_RATE,
    IOCTL_BLK_SET_SAMPLE_RATE_EX,
    IOCTL_BLK_WAIT_TRANSFER_COUNT,
    IOCTL_BLK_GET_DEVICE_STRING,
    IOCTL_BLK_SET_DSD_MODE,
    IOCTL_BLK_GET_FORMAT_COUNT,
    IOCTL_BLK_GET_FORMATS,
    IOCTL_BLK_GET_DSD_SUPPORT,
    IOCTL_BLK_RESERVE_STREAMS,
    IOCTL_BLK_RELEASE_STREAMS,
    IOCTL_BLK_TAKE_COUNTER,
    IOCTL_BLK_SET_MARGIN,
    IOCTL_BLK_GET_MARGIN,
    IOCTL_SET_TRANSFER_MODE,
    IOCTL_QUERY_TRANSFER_MODE,
};

// The driver installed as its service (linked in, as the white-box tests install it) and the stereo class
// 2.0 model plugged behind the bulk streaming model; the PnP manager starts the driver on it.
struct Machine {
  Machine() {
    platform::km::pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
    if (!NT_SUCCESS(
            platform::km::pnp::InstallService(u"orvane_audio_blk", image, {u"USB\\VID_1209&PID_7A70"})))
      __builtin_trap();
    // Client data placed beyond the device's 20 ms of read-ahead and a capture transfer, read by the driver
    // when it loads: WRITEs land in time and are copied, not dropped.
    if (!NT_SUCCESS(sim::machine::StoreBulkMarginFormulas(sim::machine::FlatMarginFormula(30))))
      __builtin_trap();
    sim::streaming::StreamOptions stream;
    stream.renderFifo = 200'000;
    stream.captureFifo = 10'000'000;
    auto model = sim::uac::models::MakeUac2StereoDevice();
    model->SetIds(0x1209, 0x7A70);
    device = std::make_shared<sim::streaming::BulkStreamDevice>(std::move(model), stream);
    bus = std::make_unique<platform::usb::HostController>();
    pdo = bus->Plug(device);
    platform::km::pnp::DeviceInfo info{};
    if (pdo == nullptr || !platform::km::pnp::FindDevice(pdo, &info) || !NT_SUCCESS(info.startStatus))
      __builtin_trap();
    idleIrps = io::CountIrps().inFlight;
  }
  std::unique_ptr<platform::usb::HostController> bus;
  std::shared_ptr<sim::streaming::BulkStreamDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  size_t idleIrps = 0;  // what the idle device keeps in flight
};

Machine& TheMachine() {
  static auto* m = new Machine();  // lives as long as the process: the device streams between inputs
  return *m;
}

constexpr std::chrono::seconds kLimit{10};

class Session : public ChannelSession<Session> {
 public:
  explicit Session(PDEVICE_OBJECT pdo) : ChannelSession(pdo, kLimit) {}

 private:
  friend ChannelSession<Session>;

  void Control(Input& in, int h) {
    ControlOp c = ReadControl(in, kCodes);
    Send(h, c.code, std::move(c.input), c.outLength);
  }
  void Setup(Input&, int h) { Send(h, IOCTL_BLK_WAIT_TRANSFER_COUNT, {}, 4); }
  void Start(Input& in, int h) {
    const std::uint32_t frames = in.Word();
    Send(h, IOCTL_BLK_SET_BUFFER_FRAMES, Bytes(frames), 0);
    Send(h, IOCTL_BLK_START, {}, 0);
  }
};

}  // namespace

// Both handles streaming with every kind of request once, so that what the driver allocates on first use
// and keeps (engine and ring buffers) is in the pool baseline.
const std::uint8_t kWarmUp[] = {0x07, 0x00, 0x01, 0x0F, 0x00, 0x01, 0x03, 0x0B, 0x01, 0x00,
                                0x80, 0x02, 0x00, 0x80, 0x10, 0x09, 0x00, 0x80, 0x0A, 0x00,
                                0x80, 0x20, 0x06, 0x07, 0x04, 0x0D, 0x06, 0x03, 0x05, 0x0D};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Machine& machine = TheMachine();
  return RunInput<Session>({machine.pdo, machine.idleIrps, reinterpret_cast<const void*>(&EvaluateMarginFormula),
                            kLimit},
                           kWarmUp, {data, size});
}
