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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "include/bulk_channel.h"
#include "platform/km/io.h"
#include "platform/km/pnp.h"
#include "platform/km/pool.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/margin_tables.h"

namespace {

namespace io = platform::km::io;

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
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// A request's buffers and fate; kept until the request is back.
struct Request {
  PFILE_OBJECT file = nullptr;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> output;
  std::atomic<bool> done{false};
};

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool More() const { return at_ < bytes_.size(); }
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }

 private:
  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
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

// Waits for `done`; a request the driver never completes is a finding.
void AwaitOrTrap(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class Session {
 public:
  explicit Session(PDEVICE_OBJECT pdo) : pdo_(pdo) {}
  ~Session() {
    for (int h = 0; h < 2; ++h) Close(h);
    AwaitOrTrap([&] {
      for (auto& r : requests_)
        if (!r->done) return false;
      return true;
    });
  }

  void Run(Input& in) {
    while (in.More()) {
      const std::uint8_t op = in.Byte();
      const int h = (op >> 3) & 1;
      switch (op & 7) {
        case 0:
          Control(in, h);
          break;
        case 1:
          Read(h, in.Word());
          break;
        case 2: {
          const std::uint16_t length = in.Word();
          Write(h, length, in.Byte());
          break;
        }
        case 3:
          Send(h, IOCTL_BLK_WAIT_TRANSFER_COUNT, {}, 4);
          break;
        case 4:
          if (files_[h]) io::CancelFileRequests(files_[h]);
          break;
        case 5:
          Close(h);
          break;
        case 6:
          std::this_thread::sleep_for(std::chrono::milliseconds(in.Byte() & 7));
          break;
        case 7: {
          const std::uint32_t frames = in.Word();
          Send(h, IOCTL_BLK_SET_BUFFER_FRAMES, Bytes(frames), 0);
          Send(h, IOCTL_BLK_START, {}, 0);
          break;
        }
      }
    }
  }

 private:
  static std::vector<std::uint8_t> Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  }

  PFILE_OBJECT File(int h) {
    if (!files_[h] && !NT_SUCCESS(io::SendCreate(pdo_, u"\\asio", &files_[h]))) files_[h] = nullptr;
    return files_[h];
  }

  Request* NewRequest(PFILE_OBJECT file) {
    requests_.push_back(std::make_unique<Request>());
    requests_.back()->file = file;
    return requests_.back().get();
  }
  static io::IoDone DoneOf(Request* r) {
    return [r](const io::Completion&) { r->done = true; };
  }

  void Send(int h, ULONG code, std::vector<std::uint8_t> input, ULONG outLength) {
    PFILE_OBJECT f = File(h);
    if (!f) return;
    Request* r = NewRequest(f);
    r->buffer = std::move(input);
    r->output.assign(outLength, 0xCC);
    io::SendDeviceIoControl(f, code, r->buffer.data(), static_cast<ULONG>(r->buffer.size()), r->output.data(),
                            outLength, DoneOf(r));
  }

  void Control(Input& in, int h) {
    const std::uint8_t selector = in.Byte();
    // Most selectors name a channel code; the rest a raw function number of the same device type.
    const ULONG code = selector < 4 * kCodeCount ? kCodes[selector % kCodeCount]
                                                 : DeviceControlCode(0x800 + (selector & 0x7F), selector & 3);
    const std::uint8_t inLength = in.Byte();
    const std::uint8_t outLength = in.Byte();
    std::vector<std::uint8_t> input(inLength);
    for (auto& b : input) b = in.Byte();
    Send(h, code, std::move(input), outLength);
  }

  void Read(int h, std::uint16_t length) {
    PFILE_OBJECT f = File(h);
    if (!f) return;
    Request* r = NewRequest(f);
    r->buffer.assign(length, 0xEE);
    io::SendRead(f, r->buffer.data(), length, 0, DoneOf(r));
  }

  void Write(int h, std::uint16_t length, std::uint8_t fill) {
    PFILE_OBJECT f = File(h);
    if (!f) return;
    Request* r = NewRequest(f);
    r->buffer.assign(length, fill);
    io::SendWrite(f, r->buffer.data(), length, 0, DoneOf(r));
  }

  // Cleanup completes what the handle left queued; the close waits for the last of it.
  void Close(int h) {
    PFILE_OBJECT f = files_[h];
    if (!f) return;
    files_[h] = nullptr;
    io::SendCleanup(f);
    AwaitOrTrap([&] {
      for (auto& r : requests_)
        if (r->file == f && !r->done) return false;
      return true;
    });
    io::SendClose(f);
  }

  PDEVICE_OBJECT pdo_;
  PFILE_OBJECT files_[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<Request>> requests_;
};

// Driver pool by (tag, size): a kind of block the driver holds more of after an input than before is a
// leak, unless the driver never held that kind before (one-time allocations such as the capture ring).
std::map<std::pair<ULONG, SIZE_T>, size_t> PoolKinds() {
  std::map<std::pair<ULONG, SIZE_T>, size_t> kinds;
  for (const auto& b :
       platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&EvaluateMarginFormula)))
    ++kinds[{b.tag, b.size}];
  return kinds;
}

}  // namespace

// Both handles streaming with every kind of request once, so that what the driver allocates on first use
// and keeps (engine and ring buffers) is in the pool baseline.
const std::uint8_t kWarmUp[] = {0x07, 0x00, 0x01, 0x0F, 0x00, 0x01, 0x03, 0x0B, 0x01, 0x00,
                                0x80, 0x02, 0x00, 0x80, 0x10, 0x09, 0x00, 0x80, 0x0A, 0x00,
                                0x80, 0x20, 0x06, 0x07, 0x04, 0x0D, 0x06, 0x03, 0x05, 0x0D};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  Machine& machine = TheMachine();
  static auto* known = [&] {
    for (int i = 0; i < 2; ++i) {
      Input warmUp({kWarmUp, sizeof kWarmUp});
      Session(machine.pdo).Run(warmUp);
    }
    return new std::map<std::pair<ULONG, SIZE_T>, size_t>(PoolKinds());
  }();
  Input input({data, size});
  {
    Session session(machine.pdo);
    session.Run(input);
  }
  // With every handle gone the channel streams no more: the engine's transfers come back too.
  AwaitOrTrap([&] { return io::CountIrps().inFlight <= machine.idleIrps; });
  for (const auto& [kind, count] : PoolKinds()) {
    auto it = known->find(kind);
    if (it != known->end() && count > it->second) {
      std::fprintf(stderr, "driver pool grew: tag %.4s, %zu bytes: %zu blocks, %zu before\n",
                   reinterpret_cast<const char*>(&kind.first), static_cast<size_t>(kind.second), count,
                   it->second);
      if (!std::getenv("ORVANE_FUZZ_POOL_TOLERANT")) __builtin_trap();
      it->second = count;
    }
    if (it == known->end()) (*known)[kind] = count;
  }
  return 0;
}
