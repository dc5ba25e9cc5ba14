// The isochronous driver started on a streaming class 2.0 model, on the manual clock once started, with
// private-channel handles opened and driven through the I/O manager's file calls: controls that wait
// for the device run while the clock moves; READs and WRITEs are asynchronous and their fates kept.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "drivers/iso/asio_client_context.h"
#include "include/iso_channel.h"
#include "platform/km/clock.h"
#include "platform/km/io.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

using namespace drivers::iso;

namespace iso_channel_test {

namespace io = platform::km::io;
using iso_adapter_test::ModelOptions;

inline constexpr ULONG kFrameBytes = 2 * 3;  // the model's stereo 24-bit frames
inline constexpr ULONG kBufferFrames = 256;

struct Request {
  // Set on the completing thread after `completion`, read by the test while the clock moves.
  std::atomic<bool> done{false};
  io::Completion completion{};
  std::vector<UCHAR> data;
};

PrepareRecord Duplex(ULONG bufferFrames = kBufferFrames, USHORT format = 0);
PrepareRecord RenderOnly(ULONG bufferFrames = kBufferFrames);

class IsoChannelTest : public iso_adapter_test::IsoAdapterTest {
 protected:
  void TearDown() override;

  // Plugs the model (its device key holding "SampleRate" = `rate`) behind the streaming device, then
  // takes the clock over.
  void StartDevice(const ModelOptions& model = {}, ULONG rate = 48000,
                   sim::streaming::StreamOptions stream = {});
  sim::streaming::IsoStreamDevice& Device() { return *stream_; }

  // nullptr when the create fails (`status` says why).
  PFILE_OBJECT Open(NTSTATUS* status = nullptr);
  // Cleanup then close, as the last handle going.
  void Close(PFILE_OBJECT file);
  // A process killed with requests in flight: they are cancelled, then the handle goes.
  void Kill(PFILE_OBJECT file);
  io::Completion Control(PFILE_OBJECT file, ULONG code, const void* in = nullptr, ULONG inLength = 0,
                         void* out = nullptr, ULONG outLength = 0);
  io::Completion ControlU32(PFILE_OBJECT file, ULONG code, ULONG value) {
    return Control(file, code, &value, sizeof value);
  }
  NTSTATUS Status(PFILE_OBJECT file, ULONG code) { return Control(file, code).status; }
  // Out-u32 controls: the value, or nullopt when the control failed.
  std::optional<ULONG> QueryU32(PFILE_OBJECT file, ULONG code);
  NTSTATUS Prepare(PFILE_OBJECT file, const PrepareRecord& record) {
    return Control(file, IOCTL_ISO_PREPARE, &record, sizeof record).status;
  }
  // ACQUIRE, PREPARE `record`, START, SET_RING_READY (capture).
  void Run(PFILE_OBJECT file, const PrepareRecord& record);
  Request* Read(PFILE_OBJECT file, ULONG bytes);
  Request* Write(PFILE_OBJECT file, std::vector<UCHAR> data);
  static void ExpectCompletedWith(const Request* p, NTSTATUS status) {
    ASSERT_TRUE(p->done);
    EXPECT_EQ(p->completion.status, status);
  }
  // Moves the clock until `done` holds, at most `ms` milliseconds; whether it held.
  bool RunUntil(const std::function<bool()>& done, ULONG ms = 2000);
  static ULONG StateOf(PFILE_OBJECT file) { return static_cast<AsioClientContext*>(file->FsContext2)->state; }
  CAsioBuffers& Buffers() { return Adapter()->engine.asioBuffers; }

  std::shared_ptr<sim::streaming::IsoStreamDevice> stream_;
  std::optional<platform::km::clock::ScopedManual> manual_;
  std::vector<PFILE_OBJECT> open_;
  std::vector<std::unique_ptr<Request>> pending_;
};

}  // namespace iso_channel_test
