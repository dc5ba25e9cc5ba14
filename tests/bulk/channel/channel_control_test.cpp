// The private channel's I/O-control table as a client sends it: short buffers, the format records, the
// device string, opening by name, and the requests refused before streaming.
#include <cstring>

#include "tests/bulk/channel/channel_fixture.h"

namespace channel_test {
namespace {

struct ShortBufferCase {
  const char* name;
  ULONG code;
  ULONG in;
  ULONG out;
  NTSTATUS expected;
};

// Each row offers too small an input or output for its code. The test checks the status, that no
// bytes are reported, and that a refused request leaves the caller's output untouched.
TEST_F(ChannelTest, EveryCodeWithAShortBuffer) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  // Format count and formats take a 4-byte input, so 3 is one short. Formats need 88 output bytes
  // per record, so 87 is one short. Get DSD support and query transfer mode succeed with no
  // buffers at all, set transfer mode is refused with STATUS_UNSUCCESSFUL, and a code no handler
  // knows gets STATUS_NOT_SUPPORTED.
  const ShortBufferCase cases[] = {
      {"set buffer frames", IOCTL_BLK_SET_BUFFER_FRAMES, 3, 0, STATUS_INVALID_PARAMETER},
      {"set sample rate", IOCTL_SET_SAMPLE_RATE, 3, 0, STATUS_INVALID_PARAMETER},
      {"set device mode", IOCTL_BLK_SET_DEVICE_MODE, 3, 0, STATUS_INVALID_PARAMETER},
      {"get bus speed", IOCTL_BLK_GET_BUS_SPEED, 0, 3, STATUS_INVALID_PARAMETER},
      {"get sample rate", IOCTL_BLK_GET_SAMPLE_RATE, 0, 3, STATUS_INVALID_PARAMETER},
      {"set sample rate ex", IOCTL_BLK_SET_SAMPLE_RATE_EX, 3, 0, STATUS_INVALID_PARAMETER},
      {"wait transfer count", IOCTL_BLK_WAIT_TRANSFER_COUNT, 0, 3, STATUS_INVALID_PARAMETER},
      {"get device string", IOCTL_BLK_GET_DEVICE_STRING, 0, 1, STATUS_INVALID_PARAMETER},
      {"set dsd mode", IOCTL_BLK_SET_DSD_MODE, 1, 0, STATUS_INVALID_PARAMETER},
      {"get format count, short in", IOCTL_BLK_GET_FORMAT_COUNT, 3, 4, STATUS_INVALID_PARAMETER},
      {"get format count, short out", IOCTL_BLK_GET_FORMAT_COUNT, 4, 3, STATUS_INVALID_PARAMETER},
      {"get formats, short in", IOCTL_BLK_GET_FORMATS, 3, 88, STATUS_INVALID_PARAMETER},
      {"get formats, short out", IOCTL_BLK_GET_FORMATS, 4, 87, STATUS_INVALID_PARAMETER},
      {"get dsd support", IOCTL_BLK_GET_DSD_SUPPORT, 0, 0, STATUS_SUCCESS},
      {"reserve", IOCTL_BLK_RESERVE_STREAMS, 11, 0, STATUS_INVALID_PARAMETER},
      {"take counter", IOCTL_BLK_TAKE_COUNTER, 0, 3, STATUS_INVALID_PARAMETER},
      {"set margin", IOCTL_BLK_SET_MARGIN, 3, 0, STATUS_INVALID_PARAMETER},
      {"get margin", IOCTL_BLK_GET_MARGIN, 0, 3, STATUS_INVALID_PARAMETER},
      {"set transfer mode", IOCTL_SET_TRANSFER_MODE, 3, 0, STATUS_UNSUCCESSFUL},
      {"query transfer mode", IOCTL_QUERY_TRANSFER_MODE, 0, 0, STATUS_SUCCESS},
      {"unknown code", DeviceControlCode(0x8FF), 0, 0, STATUS_NOT_SUPPORTED},
  };
  for (const ShortBufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both vectors are one byte longer than the length passed, so the extra byte at index c.in or
    // c.out is a guard. The fill values make any write visible.
    std::vector<UCHAR> in(c.in + 1, 0xAB);
    std::vector<UCHAR> out(c.out + 1, 0xCD);
    const io::Completion done = Control(file, c.code, in.data(), c.in, out.data(), c.out);
    EXPECT_EQ(done.status, c.expected);
    // Stays 0 even on the two succeeding rows: neither returns data.
    EXPECT_EQ(done.information, 0u);
    // Nothing written past what the caller gave, nor into it on a refusal.
    EXPECT_EQ(out[c.out], 0xCD);
    // A refusal must leave every given output byte alone; a success is checked only at the guard
    // byte.
    if (!NT_SUCCESS(c.expected)) {
      for (ULONG i = 0; i < c.out; ++i) EXPECT_EQ(out[i], 0xCD);
    }
  }
}

TEST_F(ChannelTest, FormatRecordsOnePerClockRate) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  // Sent as the 4-byte input that both format requests require.
  const ULONG render = 0;
  ULONG count = 0;
  io::Completion done = Control(file, IOCTL_BLK_GET_FORMAT_COUNT, &render, 4, &count, 4);
  ASSERT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.information, 4u);
  // Needs at least two records so the buffer one record short, built below, is not empty.
  ASSERT_GT(count, 1u);

  // 88 bytes per record; 0x77 marks bytes the request did not fill.
  std::vector<UCHAR> records(count * 88, 0x77);
  done = Control(file, IOCTL_BLK_GET_FORMATS, &render, 4, records.data(), static_cast<ULONG>(records.size()));
  ASSERT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.information, count * 88u);
  for (ULONG i = 0; i < count; ++i) {
    ULONG low = 0;
    ULONG high = 0;
    // Offsets 76 and 80 of each record hold the low and high rate. For example, record 2 starts at
    // byte 176, so its rates are read at 252 and 256.
    std::memcpy(&low, records.data() + i * 88 + 76, 4);
    std::memcpy(&high, records.data() + i * 88 + 80, 4);
    // A discrete clock rate each.
    EXPECT_EQ(low, high) << i;
    EXPECT_GE(low, 8000u) << i;
  }

  // Room for one record fewer: refused and nothing copied.
  std::vector<UCHAR> small((count - 1) * 88, 0x55);
  done = Control(file, IOCTL_BLK_GET_FORMATS, &render, 4, small.data(), static_cast<ULONG>(small.size()));
  EXPECT_EQ(done.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(done.information, 0u);
  // ASSERT stops at the first changed byte instead of reporting every one.
  for (UCHAR b : small) ASSERT_EQ(b, 0x55);
}

TEST_F(ChannelTest, DeviceStringIsTheSerialNumberText) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  // 256 bytes of 0xCC, so a terminator written after the text would show at index information.
  std::vector<UCHAR> text(256, 0xCC);
  const io::Completion done =
      Control(file, IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, text.data(), static_cast<ULONG>(text.size()));
  ASSERT_EQ(done.status, STATUS_SUCCESS);
  ASSERT_GT(done.information, 0u);
  // An even count follows from two bytes per UTF-16 character.
  EXPECT_EQ(done.information % 2, 0u);
  // UTF-16 text without terminator: printable characters, the byte after it untouched.
  for (size_t i = 0; i < done.information; i += 2) {
    // Low byte at least 0x20 and high byte 0 means every character is a printable one below
    // U+0100.
    EXPECT_GE(text[i], 0x20) << i;
    EXPECT_EQ(text[i + 1], 0) << i;
  }
  EXPECT_EQ(text[done.information], 0xCC);

  // An output too small for the whole text gets what fits, in whole characters.
  std::vector<UCHAR> three(4, 0xCC);
  // Only 3 bytes are offered: one 2-byte character fits, so 2 bytes come back and byte 2 keeps its
  // fill. The vector has 4 bytes so that index 3 exists.
  const io::Completion part = Control(file, IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, three.data(), 3);
  ASSERT_EQ(part.status, STATUS_SUCCESS);
  EXPECT_EQ(part.information, 2u);
  EXPECT_EQ(three[2], 0xCC);
}

TEST_F(ChannelTest, NameOpensTheChannelWhateverItsCase) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  // Three spellings of one name; each must open a channel client.
  for (std::u16string_view name : {u"\\asio", u"\\ASIO", u"\\AsIo"}) {
    PFILE_OBJECT file = Open(name);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(Client(file), nullptr);
    EXPECT_EQ(Client(file)->tag, AsioContextTag);
    ULONG margin = 1;
    // The margin request succeeding shows the handle reaches the channel's control handler, not
    // port class.
    EXPECT_EQ(Control(file, IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, 4).status, STATUS_SUCCESS);
    Close(file);
  }
  // Any other name is port class's: the wave filter opens and its handle is no client.
  NTSTATUS status = STATUS_SUCCESS;
  // The open itself may fail; the checks below run only when a handle comes back.
  PFILE_OBJECT other = Open(u"\\asio2", &status);
  if (other != nullptr) {
    EXPECT_NE(other->FsContext2, nullptr);
    ULONG value = 0;
    // The channel's margin request must not succeed on a handle that is not a client.
    EXPECT_NE(Control(other, IOCTL_BLK_GET_MARGIN, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
  }
}

TEST_F(ChannelTest, WaveFilterHandlesStillReachPortClass) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT channel = Open();
  ASSERT_NE(channel, nullptr);
  // The filter's and the pins' file objects carry port class's own FsContext2: their requests, cleanup
  // and close go to port class, and streaming through them works.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  Stream(100);
  const auto check = CheckLoopback();
  EXPECT_TRUE(check.Intact()) << check.Text();
  // Closing the engine must still succeed while the channel handle stays open.
  EXPECT_EQ(WhileStepping([&] { return Engine().Close(); }), STATUS_SUCCESS);
}

TEST_F(ChannelTest, ReadAndWriteRefusedUntilStarted) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  // Both complete at once with STATUS_UNSUCCESSFUL because no START was sent on this handle.
  Pending* read = Read(file, 256 * kClientFrameBytes);
  Pending* write = Write(file, std::vector<UCHAR>(256 * kClientFrameBytes));
  ASSERT_TRUE(read->done && write->done);
  EXPECT_EQ(read->completion.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(write->completion.status, STATUS_UNSUCCESSFUL);
  // Stop without a start succeeds and completes a pending counter request.
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  // The counter wait stays queued until something completes it.
  EXPECT_FALSE(wait->done);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->completion.status, STATUS_SUCCESS);
}

TEST_F(ChannelTest, SecondCounterRequestIsRefusedNotLost) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ULONG first = 0;
  ULONG second = 0;
  Pending* a = WaitTransferCount(file, &first);
  // One counter wait per handle: the second is completed at once with STATUS_DEVICE_BUSY, and the
  // first stays queued.
  Pending* b = WaitTransferCount(file, &second);
  EXPECT_FALSE(a->done);
  ASSERT_TRUE(b->done);
  EXPECT_EQ(b->completion.status, STATUS_DEVICE_BUSY);
  // Cancelling the pending one completes it; the handle takes a new one afterwards.
  EXPECT_EQ(io::CancelFileRequests(file), 1u);
  ASSERT_TRUE(a->done);
  EXPECT_EQ(a->completion.status, STATUS_CANCELLED);
  Pending* c = WaitTransferCount(file, &first);
  // After the cancellation the handle queues a new wait again.
  EXPECT_FALSE(c->done);
}

struct ReservationCase {
  const char* name;
  ReserveRecord first;
  ReserveRecord second;
  NTSTATUS expected;
};

TEST_F(ChannelTest, ReservationsBetweenHandles) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  // Rows are named for the clash they test. A's reservation always succeeds on an adapter with
  // nothing reserved.
  const ReservationCase cases[] = {
      {"same direction", {1, 0, 0, 0}, {1, 0, 0, 0}, STATUS_DEVICE_BUSY},
      {"other direction", {1, 0, 0, 0}, {0, 1, 0, 0}, STATUS_SUCCESS},
      {"exclusive against one", {0, 1, 0, 0}, {1, 1, 1, 0}, STATUS_DEVICE_BUSY},
      {"one against exclusive", {1, 1, 1, 0}, {1, 0, 0, 0}, STATUS_DEVICE_BUSY},
  };
  for (const ReservationCase& c : cases) {
    SCOPED_TRACE(c.name);
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Control(a, IOCTL_BLK_RESERVE_STREAMS, &c.first, sizeof c.first).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(b, IOCTL_BLK_RESERVE_STREAMS, &c.second, sizeof c.second).status, c.expected);
    // B's release gives back only what B holds, however often it is sent.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Control(b, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(b, IOCTL_BLK_RESERVE_STREAMS, &c.second, sizeof c.second).status, c.expected);
    EXPECT_EQ(Control(b, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
    // A's release twice: the second changes nothing.
    EXPECT_EQ(Control(a, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(a, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
    // All three adapter counters return to 0 once both handles have released, so no row leaves a
    // reservation behind.
    EXPECT_EQ(Adapter().captureUsers, 0u);
    EXPECT_EQ(Adapter().renderUsers, 0u);
    EXPECT_EQ(Adapter().exclusive, 0u);
    Close(a);
    Close(b);
  }
  // A handle closed with its reservation held gives it back.
  PFILE_OBJECT held = Open();
  const ReserveRecord both{1, 1, 1, 0};
  // The record reserved here is the one the exclusive rows use.
  EXPECT_EQ(Control(held, IOCTL_BLK_RESERVE_STREAMS, &both, sizeof both).status, STATUS_SUCCESS);
  Close(held);
  // Close alone must give the reservation back, without any release request.
  EXPECT_EQ(Adapter().captureUsers + Adapter().renderUsers + Adapter().exclusive, 0u);
}

TEST_F(ChannelTest, BufferFramesAndMarginLimits) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  const struct {
    ULONG code;
    ULONG value;
    NTSTATUS expected;
  } cases[] = {
      {IOCTL_BLK_SET_BUFFER_FRAMES, 31, STATUS_INVALID_PARAMETER},
      {IOCTL_BLK_SET_BUFFER_FRAMES, 32, STATUS_SUCCESS},
      {IOCTL_BLK_SET_BUFFER_FRAMES, 32768, STATUS_SUCCESS},
      {IOCTL_BLK_SET_BUFFER_FRAMES, 32769, STATUS_INVALID_PARAMETER},
      {IOCTL_BLK_SET_MARGIN, 32768, STATUS_SUCCESS},
      {IOCTL_BLK_SET_MARGIN, 32769, STATUS_INVALID_PARAMETER},
  };
  // ControlU32 sends the value as a 4-byte input.
  for (const auto& c : cases) EXPECT_EQ(ControlU32(file, c.code, c.value).status, c.expected) << c.value;
  // Preset to 7, so reading 0 proves the request wrote the counter.
  ULONG counter = 7;
  const io::Completion taken = Control(file, IOCTL_BLK_TAKE_COUNTER, nullptr, 0, &counter, 4);
  EXPECT_EQ(taken.status, STATUS_SUCCESS);
  EXPECT_EQ(counter, 0u);
}

}  // namespace
}  // namespace channel_test
