// The driver started on the stereo class 2.0 streaming model on the manual clock, with private-channel
// handles opened and driven through the I/O manager's file calls, requests asynchronous where the driver
// holds them.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "include/bulk_channel.h"
#include "platform/km/io.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace channel_test {

namespace io = platform::km::io;

// One asynchronous request's fate.
struct Pending {
  std::atomic<bool> done{false};  // set by the completion, on whichever thread completes the request
  io::Completion completion{};
  std::vector<UCHAR> data;
};

class ChannelTest : public client_test::ClientTest {
 protected:
  void TearDown() override;

  // Opens `name` on the device; nullptr when the create fails (`status` says why).
  PFILE_OBJECT Open(std::u16string_view name = u"\\asio", NTSTATUS* status = nullptr);
  // Cleanup then close, as the last handle going.
  void Close(PFILE_OBJECT file);
  // A control with buffers, completed synchronously while the clock moves.
  io::Completion Control(PFILE_OBJECT file, ULONG code, const void* in = nullptr, ULONG inLength = 0,
                         void* out = nullptr, ULONG outLength = 0);
  io::Completion ControlU32(PFILE_OBJECT file, ULONG code, ULONG value) {
    return Control(file, code, &value, sizeof value);
  }
  // Asynchronous requests; the result lives in the fixture until teardown.
  Pending* Read(PFILE_OBJECT file, ULONG bytes);
  Pending* Write(PFILE_OBJECT file, const std::vector<UCHAR>& data);
  Pending* WaitTransferCount(PFILE_OBJECT file, ULONG* counter);
  // The request has completed, with `status`.
  static void ExpectCompleted(const Pending* p, NTSTATUS status) {
    ASSERT_TRUE(p->done);
    EXPECT_EQ(p->completion.status, status);
  }
  AsioClientContext* Client(PFILE_OBJECT file) { return static_cast<AsioClientContext*>(file->FsContext2); }
  // Moves the clock `ms` milliseconds with the device and DPCs caught up after each.
  void Run(ULONG ms) {
    for (ULONG i = 0; i < ms; ++i) Step(platform::km::clock::kTicksPerMillisecond);
  }
  // Runs until `done` holds or `ms` milliseconds of the manual clock passed.
  bool RunUntil(const std::function<bool()>& done, ULONG ms = 2000);

  std::vector<PFILE_OBJECT> open_;
  std::vector<std::unique_ptr<Pending>> pending_;
};

}  // namespace channel_test
