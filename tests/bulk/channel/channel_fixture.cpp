/*
 * Drives the driver's private channel for tests. Handles from Open are kept in open_ and closed at
 * teardown. Each asynchronous READ, WRITE or transfer-count wait records its outcome in a Pending
 * owned by pending_, whose done flag the completion sets. Tests poll these flags with RunUntil,
 * which moves the manual clock one millisecond at a time.
 */
#include "tests/bulk/channel/channel_fixture.h"

#include <algorithm>

#include "platform/km/clock.h"

namespace channel_test {

void ChannelTest::TearDown() {
  // Iterates a copy because Close erases from open_; handles close before the base teardown, and
  // only then is every pending request checked.
  for (PFILE_OBJECT file : std::vector<PFILE_OBJECT>(open_)) Close(file);
  ClientTest::TearDown();
  // Every request the tests left came back.
  for (const auto& p : pending_) EXPECT_TRUE(p->done);
}

PFILE_OBJECT ChannelTest::Open(std::u16string_view name, NTSTATUS* status) {
  PFILE_OBJECT file = nullptr;
  const NTSTATUS created = io::SendCreate(pdo_, name, &file);
  if (status != nullptr) *status = created;
  if (!NT_SUCCESS(created)) return nullptr;
  open_.push_back(file);
  return file;
}

void ChannelTest::Close(PFILE_OBJECT file) {
  // Erased first so a later TearDown never closes this handle twice.
  open_.erase(std::remove(open_.begin(), open_.end(), file), open_.end());
  WhileStepping([&] { return io::SendCleanup(file); });
  EXPECT_EQ(io::SendClose(file), STATUS_SUCCESS);
}

io::Completion ChannelTest::Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                                    ULONG outLength) {
  io::Completion result{};
  RunWhileStepping([&] { result = io::DeviceIoControlSync(file, code, in, inLength, out, outLength); });
  return result;
}

Pending* ChannelTest::Read(PFILE_OBJECT file, ULONG bytes) {
  // Held by unique_ptr so the address the completion lambda captures survives pending_ growing.
  pending_.push_back(std::make_unique<Pending>());
  Pending* p = pending_.back().get();
  // Prefilled with 0xEE so bytes the driver never wrote stand out.
  p->data.assign(bytes, 0xEE);
  io::SendRead(file, p->data.data(), bytes, 0, [p](const io::Completion& c) {
    p->completion = c;
    p->done = true;
  });
  return p;
}

Pending* ChannelTest::Write(PFILE_OBJECT file, const std::vector<UCHAR>& data) {
  pending_.push_back(std::make_unique<Pending>());
  Pending* p = pending_.back().get();
  p->data = data;
  io::SendWrite(file, p->data.data(), static_cast<ULONG>(p->data.size()), 0, [p](const io::Completion& c) {
    p->completion = c;
    p->done = true;
  });
  return p;
}

Pending* ChannelTest::WaitTransferCount(PFILE_OBJECT file, ULONG* counter) {
  pending_.push_back(std::make_unique<Pending>());
  Pending* p = pending_.back().get();
  io::SendDeviceIoControl(file, IOCTL_BLK_WAIT_TRANSFER_COUNT, nullptr, 0, counter, sizeof(ULONG),
                          [p](const io::Completion& c) {
                            p->completion = c;
                            p->done = true;
                          });
  return p;
}

// With ms 2, done is checked at 0 and 1 ms, and once more at 2 ms; with ms 0 it is checked once
// without stepping.
bool ChannelTest::RunUntil(const std::function<bool()>& done, ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    if (done()) return true;
    Step(platform::km::clock::kTicksPerMillisecond);
  }
  return done();
}

}  // namespace channel_test
