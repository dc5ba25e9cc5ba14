// The private channel's rings on their own: allocation, reset and prefill, the debt accounting of short
// reads and writes, and the request queue of CAsioBuffers with IRPs as a client leaves them.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "drivers/iso/asio_buffers.h"
#include "platform/km/io.h"

using namespace drivers::iso;

namespace {

std::vector<UCHAR> Bytes(ULONG count, UCHAR first) {
  std::vector<UCHAR> v(count);
  for (ULONG i = 0; i < count; ++i) v[i] = static_cast<UCHAR>(first + i);
  return v;
}

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init(true);
    render_.Init(false);
  }
  AsioRingBuffer capture_;
  AsioRingBuffer render_;
};

TEST_F(RingTest, AllocationAsksForASizeAndOneBufferOnly) {
  struct Case {
    ULONG frameBytes, frames;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {4, 0, STATUS_INVALID_PARAMETER},
      {0, 10, STATUS_INVALID_PARAMETER},
      // The size in 64 bits: 0x10000 x 0x10000 wraps to 0 in 32.
      {0x10000, 0x10000, STATUS_INVALID_PARAMETER},
      {4, 10, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    AsioRingBuffer ring;
    ring.Init(false);
    EXPECT_EQ(ring.Allocate(c.frameBytes, c.frames, 0), c.expected) << c.frameBytes << " x " << c.frames;
  }
  ASSERT_EQ(render_.Allocate(4, 10, 0x96), STATUS_SUCCESS);
  EXPECT_EQ(render_.Allocate(4, 10, 0x96), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(render_.Size(), 40u);
}

TEST_F(RingTest, ZeroSizedRingsReadAndWriteNothing) {
  std::vector<UCHAR> data(16, 0x55);
  capture_.SetReady();
  render_.SetReady();
  EXPECT_EQ(capture_.Write(data.data(), 16, false), 0u);
  EXPECT_EQ(render_.Write(data.data(), 16, false), 0u);
  EXPECT_EQ(capture_.Read(data.data(), 16, false), 0u);
  EXPECT_EQ(render_.Read(data.data(), 16, false), 0u);
  EXPECT_EQ(capture_.Debt(), 0);
  EXPECT_EQ(render_.Debt(), 0);
}

TEST_F(RingTest, FreeClearsReadyAndAllocateStartsFromNothing) {
  ASSERT_EQ(render_.Allocate(4, 8, 0), STATUS_SUCCESS);
  render_.SetReady();
  const std::vector<UCHAR> data = Bytes(64, 1);
  render_.Write(data.data(), 64, false);  // 32 stored, 32 owed
  EXPECT_GT(render_.Debt(), 0);
  render_.Free();
  EXPECT_FALSE(render_.IsReady());
  ASSERT_EQ(render_.Allocate(4, 8, 0), STATUS_SUCCESS);
  EXPECT_EQ(render_.Debt(), 0);
  EXPECT_EQ(render_.Available(), 0u);
  render_.SetReady();
  std::vector<UCHAR> out(8, 0xEE);
  EXPECT_EQ(render_.Read(out.data(), 8, true), 0u) << "nothing stored after a fresh allocation";
}

TEST_F(RingTest, PrefillHoldsIdleBytesAndIsCutToTheSize) {
  ASSERT_EQ(render_.Allocate(4, 4, 0x96), STATUS_SUCCESS);
  render_.Prefill(100);
  EXPECT_EQ(render_.Available(), 16u);
  render_.SetReady();
  std::vector<UCHAR> out(16, 0);
  EXPECT_EQ(render_.Read(out.data(), 16, true), 16u);
  EXPECT_EQ(out, std::vector<UCHAR>(16, 0x96));
}

TEST_F(RingTest, RenderRingReadsNothingUntilReadyCaptureRingTakesNothingUntilReady) {
  ASSERT_EQ(render_.Allocate(2, 8, 0), STATUS_SUCCESS);
  ASSERT_EQ(capture_.Allocate(2, 8, 0), STATUS_SUCCESS);
  const std::vector<UCHAR> data = Bytes(8, 1);
  std::vector<UCHAR> out(8, 0);
  EXPECT_EQ(render_.Write(data.data(), 8, true), 8u);
  EXPECT_EQ(render_.Read(out.data(), 8, true), 0u);
  EXPECT_EQ(capture_.Write(data.data(), 8, true), 0u);
  render_.SetReady();
  capture_.SetReady();
  EXPECT_EQ(render_.Read(out.data(), 8, true), 8u);
  EXPECT_EQ(out, data);
  EXPECT_EQ(capture_.Write(data.data(), 8, true), 8u);
}

// A writer's stream of bytes, each telling its index (the cases stay below 255 bytes; never the idle 0).
UCHAR Tag(ULONG index) { return static_cast<UCHAR>(index + 1); }

// What a reader got, piece by piece: data from the writer's index `from` on, or idle bytes.
struct Piece {
  bool idle;
  ULONG from, count;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return p.idle ? os << "idle x" << p.count : os << "data " << p.from << " x" << p.count;
}

std::vector<Piece> Pieces(const std::vector<UCHAR>& out) {
  std::vector<Piece> pieces;
  for (const UCHAR byte : out) {
    const bool idle = byte == 0;
    const ULONG from = idle ? 0 : byte - 1u;
    Piece* last = pieces.empty() ? nullptr : &pieces.back();
    if (last != nullptr && last->idle == idle && (idle || last->from + last->count == from))
      ++last->count;
    else
      pieces.push_back({idle, from, 1});
  }
  return pieces;
}

// A write that does not fit owes idle bytes in the place of the bytes it lost: after the data it stored.
// Writes in time again play at their time, whatever was lost before them. A writer more than two rings
// ahead of a reader that ran dry loses the part of its lead the debt cannot hold, no more than the reader
// went without; one that stays more than a ring ahead loses its writes only until the reader has gone
// through two rings, then its lead is given up and it is heard. A reader that stalled and catches up over
// two rings leaves the writer with room again: its writes play at their time, nothing stored is given up.
TEST_F(RingTest, BytesAWriteCouldNotStorePlayAsIdleBytesInTheirPlaceAndLaterDataAtItsTime) {
  struct Step {
    char op;  // 'W' write, 'R' read (short reads allowed, as the render ring's reader)
    ULONG bytes, result;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    LONG debtAfter;
    std::vector<Piece> heard;
  };
  // A ring of 16 bytes.
  const Case cases[] = {
      {"one write past the free space",
       {{'W', 24, 16}, {'R', 24, 24}},
       0,
       {{false, 0, 16}, {true, 0, 8}}},
      {"the next write puts the owed idle bytes into the ring before its data",
       {{'W', 24, 16}, {'R', 8, 8}, {'R', 8, 8}, {'W', 8, 8}, {'R', 16, 16}},
       0,
       {{false, 0, 16}, {true, 0, 8}, {false, 24, 8}}},
      {"a write while the ring is still full is lost as well, then writes are in time again",
       {{'W', 24, 16}, {'R', 8, 8}, {'W', 8, 0}, {'R', 8, 8}, {'R', 8, 8}, {'R', 8, 8}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 16}, {false, 32, 8}}},
      {"a reader that reaches the owed bytes before any write delivers them itself",
       {{'W', 20, 16}, {'R', 12, 12}, {'R', 12, 8}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 4}, {false, 20, 8}}},
      {"a write into the full ring owes its bytes as well",
       {{'W', 24, 16}, {'W', 8, 0}, {'R', 32, 32}},
       0,
       {{false, 0, 16}, {true, 0, 16}}},
      {"a writer that stays more than a ring ahead is heard again after two rings of reading",
       {{'W', 24, 16}, {'R', 8, 8}, {'W', 8, 0}, {'R', 8, 8}, {'W', 8, 0}, {'R', 8, 8}, {'W', 8, 0}, {'R', 8, 8},
        {'W', 8, 8}, {'R', 8, 8}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 16}, {false, 48, 16}}},
      {"a writer far ahead of a reader that ran dry: the debt holds one ring, the rest of its lead is given up",
       {{'R', 48, 0}, {'W', 64, 16}, {'R', 40, 32}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 16}, {false, 64, 8}}},
      {"a reader that stalled, not ran dry: every owed byte plays as idle, later data at its time",
       {{'W', 40, 16}, {'R', 40, 40}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 24}, {false, 40, 8}}},
      {"owed bytes are cut no further than the reader ran dry",
       {{'R', 8, 0}, {'W', 40, 16}, {'R', 40, 32}, {'W', 8, 8}, {'R', 8, 8}},
       0,
       {{false, 0, 16}, {true, 0, 16}, {false, 40, 8}}},
      {"a reader that stalled catches up over two rings: the next write with room plays at its time",
       {{'W', 16, 16}, {'W', 24, 0}, {'R', 16, 16}, {'R', 16, 16}, {'W', 8, 8}, {'R', 16, 16}},
       0,
       {{false, 0, 16}, {true, 0, 24}, {false, 40, 8}}},
      {"after that catch-up a write that only partly fits keeps the data stored before it",
       {{'W', 16, 16}, {'W', 20, 0}, {'R', 16, 16}, {'R', 8, 8}, {'W', 8, 4}, {'R', 8, 8}, {'W', 8, 4},
        {'R', 32, 20}},
       0,
       {{false, 0, 16}, {true, 0, 20}, {false, 36, 4}, {true, 0, 4}, {false, 44, 4}, {true, 0, 4}}},
      {"a write of exactly the free space owes nothing",
       {{'W', 16, 16}, {'R', 16, 16}, {'W', 4, 4}, {'R', 8, 4}},
       0,
       {{false, 0, 20}}},
  };
  for (const Case& c : cases) {
    AsioRingBuffer ring;
    ring.Init(false);
    ASSERT_EQ(ring.Allocate(2, 8, 0), STATUS_SUCCESS);
    ring.SetReady();
    ULONG written = 0;
    std::vector<UCHAR> heard;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::vector<UCHAR> bytes(step.bytes, 0xEE);
      if (step.op == 'W') {
        for (ULONG k = 0; k < step.bytes; ++k) bytes[k] = Tag(written + k);
        written += step.bytes;
        EXPECT_EQ(ring.Write(bytes.data(), step.bytes, false), step.result) << c.what << ", step " << i;
      } else {
        const ULONG got = ring.Read(bytes.data(), step.bytes, true);
        EXPECT_EQ(got, step.result) << c.what << ", step " << i;
        heard.insert(heard.end(), bytes.begin(), bytes.begin() + got);
      }
    }
    EXPECT_EQ(ring.Debt(), c.debtAfter) << c.what;
    EXPECT_EQ(Pieces(heard), c.heard) << c.what;
  }
}

TEST_F(RingTest, AReadThatComesUpShortDropsTheLateBytesOfTheNextWrites) {
  struct Step {
    char op;  // 'W' write of the next bytes of the stream, 'R' read that may not come up short
    ULONG bytes, result;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    LONG debtAfter;
    ULONG firstKept;  // stream byte (from 1) the ring holds first; the rest of the writes follow it
  };
  // A ring of 16 bytes, empty: every read below comes up short. The bytes a short read went without are
  // the first ones written after it (their time has passed); the ones after them are on time.
  const Case cases[] = {
      {"one short read of 6, a write of 10", {{'R', 6, 0}, {'W', 10, 10}}, 0, 7},
      {"short reads of 6 and 4 owe 10", {{'R', 6, 0}, {'R', 4, 0}, {'W', 12, 12}}, 0, 11},
      {"a write that is all late, then one partly late", {{'R', 6, 0}, {'W', 4, 4}, {'W', 4, 4}}, 0, 7},
      {"the owed bytes stop at a ring", {{'R', 12, 0}, {'R', 12, 0}, {'W', 20, 20}}, 0, 17},
      {"a write smaller than the debt leaves the rest owed", {{'R', 6, 0}, {'R', 4, 0}, {'W', 8, 8}}, -2, 0},
  };
  for (const Case& c : cases) {
    AsioRingBuffer ring;
    ring.Init(true);
    ASSERT_EQ(ring.Allocate(2, 8, 0), STATUS_SUCCESS);
    ring.SetReady();
    ULONG written = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      std::vector<UCHAR> bytes(step.bytes, 0xEE);
      if (step.op == 'W') {
        for (ULONG k = 0; k < step.bytes; ++k) bytes[k] = static_cast<UCHAR>(written + k + 1);
        written += step.bytes;
        EXPECT_EQ(ring.Write(bytes.data(), step.bytes, false), step.result) << c.what << ", step " << i;
      } else {
        EXPECT_EQ(ring.Read(bytes.data(), step.bytes, false), step.result) << c.what << ", step " << i;
      }
    }
    EXPECT_EQ(ring.Debt(), c.debtAfter) << c.what;
    std::vector<UCHAR> expected;
    for (ULONG b = c.firstKept; b != 0 && b <= written; ++b) expected.push_back(static_cast<UCHAR>(b));
    std::vector<UCHAR> got(ring.Available(), 0);
    EXPECT_EQ(ring.Read(got.data(), static_cast<ULONG>(got.size()), true), got.size()) << c.what;
    EXPECT_EQ(got, expected) << c.what;
  }
}

// A read's shortfall holds one ring; what a write could not store stands whole (on the render ring cut
// only by what a reader went without); neither wraps its 32 bits.
TEST_F(RingTest, DebtsStayWithinTheirBounds) {
  ASSERT_EQ(render_.Allocate(4, 4, 0), STATUS_SUCCESS);  // 16 bytes
  render_.SetReady();
  const std::vector<UCHAR> data(64, 1);
  for (int i = 0; i < 4; ++i) render_.Write(data.data(), 64, false);
  EXPECT_EQ(render_.Debt(), 4 * 64 - 16);
  render_.Reset();
  render_.SetReady();
  EXPECT_EQ(render_.Read(nullptr, 100, true), 0u);  // ran dry: 100 bytes of its time gone
  for (int i = 0; i < 4; ++i) render_.Write(data.data(), 64, false);
  EXPECT_EQ(render_.Debt(), 4 * 64 - 16 - 100);
  // A write of nearly 4 GB: the bytes owed do not wrap the debt into a negative value.
  render_.Write(nullptr, 0xFFFFFFF0u, false);
  EXPECT_EQ(render_.Debt(), 0x7FFFFFFF);
  ASSERT_EQ(capture_.Allocate(4, 4, 0), STATUS_SUCCESS);
  capture_.SetReady();
  for (int i = 0; i < 4; ++i) capture_.Write(data.data(), 64, false);
  EXPECT_EQ(capture_.Debt(), 4 * 64 - 16);
  capture_.Reset();
  capture_.SetReady();
  // A read of nearly 4 GB: the shortfall does not wrap the debt into a positive value.
  EXPECT_EQ(capture_.Read(nullptr, 0xFFFFFFF0u, false), 0u);
  EXPECT_EQ(capture_.Debt(), -16);
}

TEST_F(RingTest, DataWrapsAroundTheEnd) {
  ASSERT_EQ(render_.Allocate(1, 10, 0), STATUS_SUCCESS);
  render_.SetReady();
  std::vector<UCHAR> out(10, 0);
  const std::vector<UCHAR> first = Bytes(7, 1), second = Bytes(7, 50);
  EXPECT_EQ(render_.Write(first.data(), 7, true), 7u);
  EXPECT_EQ(render_.Read(out.data(), 7, true), 7u);
  EXPECT_EQ(render_.Write(second.data(), 7, true), 7u);
  EXPECT_EQ(render_.Read(out.data(), 7, true), 7u);
  EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + 7), second);
}

// --- CAsioBuffers with requests ---

class ClientIrp {
 public:
  ClientIrp(ULONG length, bool read) : irp_(IoAllocateIrp(2, FALSE)), data_(length, 0) {
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp_);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    stack->MajorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
    if (read)
      stack->Parameters.Read.Length = length;
    else
      stack->Parameters.Write.Length = length;
    irp_->AssociatedIrp.SystemBuffer = data_.data();
  }
  ~ClientIrp() { IoFreeIrp(irp_); }
  ClientIrp(const ClientIrp&) = delete;
  ClientIrp& operator=(const ClientIrp&) = delete;
  PIRP Irp() const { return irp_; }
  std::vector<UCHAR>& Data() { return data_; }
  std::optional<NTSTATUS> Result() const { return result_; }
  ULONG_PTR Information() const { return irp_->IoStatus.Information; }

 private:
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<ClientIrp*>(context)->result_ = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  PIRP irp_;
  std::vector<UCHAR> data_;
  std::optional<NTSTATUS> result_;
};

class AsioBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.Flags = DO_BUFFERED_IO;
    buffers_.Init(&device_);
  }
  void TearDown() override { buffers_.Free(); }
  DEVICE_OBJECT device_{};
  CAsioBuffers buffers_;
};

TEST_F(AsioBuffersTest, RingSizesFollowTheChannelsShape) {
  struct Case {
    const char* what;
    ULONG captureFrames, renderFrames, rate;
    NTSTATUS status;
    ULONG captureBytes, renderBytes;
  };
  // Render-only: 3 x max(256, 45 x 8) = 1080 frames; 768 frames is below 20 ms at 44.1 kHz (882).
  const Case cases[] = {
      {"nothing asked", 0, 0, 44100, STATUS_INVALID_PARAMETER, 0, 0},
      {"render-only above 20 ms", 0, 1080, 44100, STATUS_SUCCESS, 0, 1080 * 4},
      {"render-only below 20 ms", 0, 768, 44100, STATUS_SUCCESS, 0, 882 * 4},
      {"duplex keeps the asked size", 512, 768, 44100, STATUS_SUCCESS, 512 * 4, 768 * 4},
      {"capture only", 512, 0, 48000, STATUS_SUCCESS, 512 * 4, 0},
  };
  for (const Case& c : cases) {
    CAsioBuffers b;
    b.Init(&device_);
    EXPECT_EQ(b.CreateRings(4, c.captureFrames, 4, c.renderFrames, c.rate, 0), c.status) << c.what;
    EXPECT_EQ(b.CaptureRing().Size(), c.captureBytes) << c.what;
    EXPECT_EQ(b.RenderRing().Size(), c.renderBytes) << c.what;
    b.Free();
  }
}

TEST_F(AsioBuffersTest, DsdRingsHoldTheDsdIdlePatternPcmRingsZeros) {
  for (USHORT format : {USHORT{1}, USHORT{0}}) {
    CAsioBuffers b;
    b.Init(&device_);
    ASSERT_EQ(b.CreateRings(8, 16, 8, 16, 44100, format), STATUS_SUCCESS);
    const UCHAR idle = format == 1 ? 0x96 : 0x00;
    b.RenderRing().Prefill(64);
    b.RenderRing().SetReady();
    std::vector<UCHAR> out(64, 0x11);
    EXPECT_EQ(b.RenderRing().Read(out.data(), 64, true), 64u);
    EXPECT_EQ(out, std::vector<UCHAR>(64, idle)) << format;
    b.Free();
  }
}

TEST_F(AsioBuffersTest, ADuplexWriteLargerThanTheFreeSpaceReturnsWhatTheRingTookAndOwesIdleBytes) {
  ASSERT_EQ(buffers_.CreateRings(4, 64, 4, 64, 48000, 0), STATUS_SUCCESS);  // 256-byte rings
  ClientIrp write(300, false);
  for (ULONG i = 0; i < 300; ++i) write.Data()[i] = static_cast<UCHAR>(i + 1);
  EXPECT_EQ(buffers_.WriteNow(write.Irp()), STATUS_SUCCESS);
  EXPECT_EQ(write.Information(), 256u) << "bytes stored; the 44 that did not fit are owed";
  // The channel completes the request with what WriteNow answered.
  write.Irp()->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(write.Irp(), IO_NO_INCREMENT);
  EXPECT_EQ(buffers_.RenderRing().Debt(), 44);
  buffers_.RenderRing().SetReady();
  std::vector<UCHAR> out(300, 0xEE);
  EXPECT_EQ(buffers_.RenderRing().Read(out.data(), 300, true), 300u);
  // The 256 bytes stored play first, at their time; the 44 lost ones followed them and come as idle bytes.
  EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + 256),
            std::vector<UCHAR>(write.Data().begin(), write.Data().begin() + 256));
  EXPECT_EQ(std::vector<UCHAR>(out.begin() + 256, out.end()), std::vector<UCHAR>(44, 0));
}

TEST_F(AsioBuffersTest, AReadStaysQueuedHoldingWhatArrivedUntilItIsWhole) {
  ASSERT_EQ(buffers_.CreateRings(4, 256, 4, 256, 48000, 0), STATUS_SUCCESS);
  buffers_.CaptureRing().SetReady();
  ClientIrp read(512, true);
  buffers_.QueueRequest(read.Irp());
  const std::vector<UCHAR> first = Bytes(300, 1), second = Bytes(212, 7);
  buffers_.CaptureRing().Write(first.data(), 300, false);
  buffers_.DeliverCapture();
  EXPECT_FALSE(read.Result().has_value());
  EXPECT_EQ(read.Information(), 300u);
  buffers_.CaptureRing().Write(second.data(), 212, false);
  buffers_.DeliverCapture();
  ASSERT_EQ(read.Result(), STATUS_SUCCESS);
  EXPECT_EQ(read.Information(), 512u);
  EXPECT_EQ(std::vector<UCHAR>(read.Data().begin(), read.Data().begin() + 300), first);
  EXPECT_EQ(std::vector<UCHAR>(read.Data().begin() + 300, read.Data().end()), second);
  EXPECT_FALSE(buffers_.PositionNotStarted());
  EXPECT_TRUE(buffers_.RenderRing().IsReady()) << "duplex playback begins with the first delivered READ";
}

TEST_F(AsioBuffersTest, AbortCancelsEveryQueuedRequest) {
  ASSERT_EQ(buffers_.CreateRings(4, 64, 4, 64, 48000, 0), STATUS_SUCCESS);
  ClientIrp a(64, true), b(64, true);
  buffers_.QueueRequest(a.Irp());
  buffers_.QueueRequest(b.Irp());
  buffers_.Abort();
  EXPECT_EQ(a.Result(), STATUS_CANCELLED);
  EXPECT_EQ(b.Result(), STATUS_CANCELLED);
  EXPECT_EQ(buffers_.Aborted(), 1u);
}

TEST_F(AsioBuffersTest, ReconcileFoldsOppositeDebtsOnceOneReachesItsRing) {
  ASSERT_EQ(buffers_.CreateRings(4, 16, 8, 16, 48000, 0), STATUS_SUCCESS);  // 64 and 128 bytes
  buffers_.CaptureRing().SetReady();
  buffers_.RenderRing().SetReady();
  buffers_.CaptureRing().Read(nullptr, 40, false);  // capture owes 40 bytes = 10 frames
  const std::vector<UCHAR> data(400, 1);
  buffers_.RenderRing().Write(data.data(), 256, false);  // render owes a whole ring: 128 bytes = 16 frames
  ASSERT_EQ(buffers_.CaptureRing().Debt(), -40);
  ASSERT_EQ(buffers_.RenderRing().Debt(), 128);
  buffers_.Reconcile();
  // The capture debt (10 frames, fewer) folds into the render one: 128 - 10 x 8.
  EXPECT_EQ(buffers_.CaptureRing().Debt(), 0);
  EXPECT_EQ(buffers_.RenderRing().Debt(), 48);
}

TEST_F(AsioBuffersTest, AlignmentDropsFramesWithoutWrappingTheByteCount) {
  ASSERT_EQ(buffers_.CreateRings(8, 16, 8, 16, 48000, 0), STATUS_SUCCESS);
  buffers_.CaptureRing().SetReady();
  const std::vector<UCHAR> data(64, 3);
  buffers_.CaptureRing().Write(data.data(), 64, false);
  // 0x20000000 frames x 8 bytes is 2^32: in 32 bits that is 0 and nothing would be dropped.
  buffers_.DropFrames(0x20000000);
  EXPECT_EQ(buffers_.CaptureRing().Available(), 0u);
  EXPECT_EQ(buffers_.CaptureRing().Debt(), -64);
  EXPECT_EQ(buffers_.RenderRing().Available(), 128u);
}

}  // namespace
