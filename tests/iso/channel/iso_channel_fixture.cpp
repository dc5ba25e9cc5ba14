/*
 * Sets up a test harness for the isochronous driver. StartDevice builds the streaming device and
 * then takes over the clock. Each handle from Open is tracked in open_, and each control runs
 * inside RunStepping so the device can answer while time moves. Read and Write park a Request in
 * pending_, and its callback fills that Request in when it completes. TearDown closes the handles
 * still open, checks that every request came back, and stops the device before dropping it and the
 * clock.
 */
#include "tests/iso/channel/iso_channel_fixture.h"

#include <algorithm>

#include "sim/devices/uac/iso_models.h"

namespace iso_channel_test {

PrepareRecord Duplex(ULONG bufferFrames, USHORT format) { return {bufferFrames, 1, 1, 50, format}; }
PrepareRecord RenderOnly(ULONG bufferFrames) { return {bufferFrames, 0, 1, 50, 0}; }

void IsoChannelTest::TearDown() {
  // Loops over a copy, because Close erases the handle from open_ and would otherwise invalidate
  // this loop's iterators.
  for (PFILE_OBJECT file : std::vector<PFILE_OBJECT>(open_)) Close(file);
  // Every request the tests left came back.
  for (const auto& p : pending_) EXPECT_TRUE(p->done);
  // A device still streaming stops with the clock moving.
  RunStepping([&] { Stop(); });
  stream_.reset();
  manual_.reset();
  IsoAdapterTest::TearDown();
}

void IsoChannelTest::StartDevice(const ModelOptions& model, ULONG rate, sim::streaming::StreamOptions stream) {
  if (rate != 0) SetDeviceDword(u"SampleRate", rate);
  if (model.packetHeaders) {
    stream_ = std::make_shared<sim::streaming::IsoStreamDevice>(
        sim::uac::models::MakeIsoPacketHeaderTwoClockDevice(model.speed), stream);
    stream_->SetPerPacketHeader(true);
  } else {
    stream_ = std::make_shared<sim::streaming::IsoStreamDevice>(iso_adapter_test::MakeModel(model), stream);
  }
  ASSERT_EQ(Start(stream_), STATUS_SUCCESS);
  // The clock is taken over only after Start succeeds, because a failed ASSERT_EQ returns from
  // this function before reaching this line.
  manual_.emplace();
}

PFILE_OBJECT IsoChannelTest::Open(NTSTATUS* status) {
  PFILE_OBJECT file = nullptr;
  const NTSTATUS created = io::SendCreate(pdo_, u"\\ASIO", &file);
  if (status != nullptr) *status = created;
  if (!NT_SUCCESS(created)) return nullptr;
  open_.push_back(file);
  return file;
}

void IsoChannelTest::Close(PFILE_OBJECT file) {
  // Remove-erase drops every copy of the handle, and a handle not in open_ leaves the vector
  // unchanged.
  open_.erase(std::remove(open_.begin(), open_.end(), file), open_.end());
  RunStepping([&] { io::SendCleanup(file); });
  EXPECT_EQ(io::SendClose(file), STATUS_SUCCESS);
}

void IsoChannelTest::Kill(PFILE_OBJECT file) {
  io::CancelFileRequests(file);
  Close(file);
}

io::Completion IsoChannelTest::Control(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                                       ULONG outLength) {
  io::Completion result{};
  RunStepping([&] { result = io::DeviceIoControlSync(file, code, in, inLength, out, outLength); });
  return result;
}

std::optional<ULONG> IsoChannelTest::QueryU32(PFILE_OBJECT file, ULONG code) {
  ULONG value = 0xDEADBEEF;
  const io::Completion c = Control(file, code, nullptr, 0, &value, sizeof value);
  // Both a failed status and any returned length other than four bytes give nullopt; for example,
  // information 2 is rejected.
  if (!NT_SUCCESS(c.status) || c.information != sizeof value) return std::nullopt;
  return value;
}

void IsoChannelTest::Run(PFILE_OBJECT file, const PrepareRecord& record) {
  ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(Prepare(file, record), STATUS_SUCCESS);
  ASSERT_EQ(Status(file, IOCTL_ISO_START), STATUS_SUCCESS);
  if (record.captureEnabled != 0) {
    ASSERT_EQ(Status(file, IOCTL_ISO_SET_RING_READY), STATUS_SUCCESS);
  }
}

Request* IsoChannelTest::Read(PFILE_OBJECT file, ULONG bytes) {
  pending_.push_back(std::make_unique<Request>());
  Request* p = pending_.back().get();
  // Bytes the read never writes keep this fill, so they stay distinct from zero silence.
  p->data.assign(bytes, 0xEE);
  // The callback holds a raw pointer, which stays valid because pending_ keeps each Request until
  // the fixture is destroyed.
  io::SendRead(file, p->data.data(), bytes, 0, [p](const io::Completion& c) {
    p->completion = c;
    p->done = true;
  });
  return p;
}

Request* IsoChannelTest::Write(PFILE_OBJECT file, std::vector<UCHAR> data) {
  pending_.push_back(std::make_unique<Request>());
  Request* p = pending_.back().get();
  p->data = std::move(data);
  io::SendWrite(file, p->data.data(), static_cast<ULONG>(p->data.size()), 0, [p](const io::Completion& c) {
    p->completion = c;
    p->done = true;
  });
  return p;
}

// Checks `done` before each 1 ms step and once more after the last step, so with ms = 0 it only
// checks once.
bool IsoChannelTest::RunUntil(const std::function<bool()>& done, ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    if (done()) return true;
    Advance(1);
  }
  return done();
}

}  // namespace iso_channel_test
