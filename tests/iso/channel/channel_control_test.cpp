// The channel's I/O-control table through DeviceIoControl: every code in each handle state with its
// status and the state it leaves, buffers shorter than a code needs, codes this driver does not answer,
// device-wide ownership, and the prepare record's refusals.
#include "tests/iso/channel/iso_channel_fixture.h"

#include <algorithm>
#include <cstring>

namespace iso_channel_test {
namespace {

// These are the three statuses the table uses: success, a code sent in a handle state that does
// not allow it, and a code the driver does not answer at all.
constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kWrongState = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kUnknown = STATUS_INVALID_DEVICE_REQUEST;

// What a code does in states 1 to 4: its status and the state the handle is left in (0: unchanged).
struct CodeRow {
  const char* name;
  ULONG code;
  // The input and output lengths given to DeviceIoControl. The test's buffer is at least 20 bytes
  // and as long as the larger of the two.
  ULONG inLength;
  ULONG outLength;
  // Indexed by state − 1. An empty {} in the next array leaves every entry zero, so the code never
  // changes the state.
  NTSTATUS status[4];
  ULONG next[4];
};

// Copied into the first four bytes of input for GetRateFormat and SetSampleRate. The SetSampleRate
// row therefore always asks for 48000.
const ULONG kRateIn = 48000;

// States run 1 to 4. Acquire goes 1→2, Prepare 2→3, Start 3→4, Stop 4→3, Unprepare 3→2 and Release
// 2→1. Any other state gives kWrongState for these six. Prepare's 18 input bytes are what the
// short-buffer table cuts to 17.
const CodeRow kCodes[] = {
    {"GetRateRange", IOCTL_ISO_GET_RATE_RANGE, 0, 8, {kOk, kOk, kOk, kOk}, {}},
    {"GetRateFormat", IOCTL_ISO_GET_RATE_FORMAT, 20, 20, {kOk, kOk, kOk, kOk}, {}},
    {"GetSampleRate", IOCTL_ISO_GET_SAMPLE_RATE, 0, 4, {kOk, kOk, kOk, kOk}, {}},
    {"SetSampleRate", IOCTL_SET_SAMPLE_RATE, 4, 0, {kOk, kOk, kOk, kOk}, {}},
    {"GetDsdSupport", IOCTL_ISO_GET_DSD_SUPPORT, 0, 4, {kOk, kOk, kOk, kOk}, {}},
    {"Acquire", IOCTL_ISO_ACQUIRE, 0, 0, {kOk, kWrongState, kWrongState, kWrongState}, {2, 0, 0, 0}},
    {"Prepare", IOCTL_ISO_PREPARE, 18, 0, {kWrongState, kOk, kWrongState, kWrongState}, {0, 3, 0, 0}},
    {"Start", IOCTL_ISO_START, 0, 0, {kWrongState, kWrongState, kOk, kWrongState}, {0, 0, 4, 0}},
    {"Stop", IOCTL_ISO_STOP, 0, 0, {kWrongState, kWrongState, kWrongState, kOk}, {0, 0, 0, 3}},
    {"Unprepare", IOCTL_ISO_UNPREPARE, 0, 0, {kWrongState, kWrongState, kOk, kWrongState}, {0, 0, 2, 0}},
    {"Release", IOCTL_ISO_RELEASE, 0, 0, {kWrongState, kOk, kWrongState, kWrongState}, {0, 1, 0, 0}},
    {"GetLatencyMs", IOCTL_ISO_GET_LATENCY_MS, 0, 4, {kOk, kOk, kOk, kOk}, {}},
    {"Noop", IOCTL_ISO_NOOP, 0, 0, {kOk, kOk, kOk, kOk}, {}},
    {"GetAborted", IOCTL_ISO_GET_ABORTED, 0, 4, {kOk, kOk, kOk, kOk}, {}},
    // The owner's stream only.
    {"SetRingReady", IOCTL_ISO_SET_RING_READY, 0, 0, {kWrongState, kWrongState, kOk, kOk}, {}},
    {"GetPosition", IOCTL_ISO_GET_POSITION, 0, 4, {kWrongState, kWrongState, kOk, kOk}, {}},
    {"AlignPosition", IOCTL_ISO_ALIGN_POSITION, 4, 0, {kWrongState, kWrongState, kOk, kOk}, {}},
    {"SetTransferMode", IOCTL_SET_TRANSFER_MODE, 4, 0, {kOk, kOk, kOk, kOk}, {}},
    {"QueryTransferMode", IOCTL_QUERY_TRANSFER_MODE, 0, 0, {kOk, kOk, kOk, kOk}, {}},
    // The bulk protocol's own numbers, and numbers of no protocol.
    {"BulkSetBufferFrames", 0x222014, 4, 4, {kUnknown, kUnknown, kUnknown, kUnknown}, {}},
    {"BulkWaitTransferCount", 0x222022, 0, 4, {kUnknown, kUnknown, kUnknown, kUnknown}, {}},
    {"Function0x812", DeviceControlCode(0x812), 4, 4, {kUnknown, kUnknown, kUnknown, kUnknown}, {}},
    {"Function0x842", DeviceControlCode(0x842), 4, 4, {kUnknown, kUnknown, kUnknown, kUnknown}, {}},
    {"OtherDeviceType", 0x2D0000, 4, 4, {kUnknown, kUnknown, kUnknown, kUnknown}, {}},
};

// Parameterised by the handle state, 1 to 4, that each row of kCodes is sent in.
class ControlTableTest : public IsoChannelTest, public ::testing::WithParamInterface<ULONG> {
 protected:
  // Brings the handle from wherever it is to `state` through the table's own codes.
  void Reach(PFILE_OBJECT file, ULONG state) {
    // Indexed by the current state: from 4 it sends STOP, from 3 UNPREPARE, from 2 RELEASE. The
    // loop only indexes states above the target, and the target is at least 1, so entries 0 and 1
    // are never read.
    static constexpr ULONG kDown[] = {0, 0, IOCTL_ISO_RELEASE, IOCTL_ISO_UNPREPARE, IOCTL_ISO_STOP};
    while (StateOf(file) > state) ASSERT_EQ(Status(file, kDown[StateOf(file)]), kOk);
    // Then it climbs only the steps the target needs: Acquire, a Duplex Prepare, then Start, each
    // skipped when the handle is already past it.
    if (StateOf(file) < 2 && state >= 2) {
      ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), kOk);
    }
    if (StateOf(file) < 3 && state >= 3) {
      ASSERT_EQ(Prepare(file, Duplex()), kOk);
    }
    if (StateOf(file) < 4 && state >= 4) {
      ASSERT_EQ(Status(file, IOCTL_ISO_START), kOk);
    }
    ASSERT_EQ(StateOf(file), state);
  }
};

TEST_P(ControlTableTest, EveryCodeInTheStateGivesItsStatusAndNextState) {
  const ULONG state = GetParam();
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  for (const CodeRow& row : kCodes) {
    SCOPED_TRACE(row.name);
    // From a fresh start of the state: a stream stopped by the previous code runs again.
    Reach(file, 1);
    Reach(file, state);
    // The buffer is zero-filled and serves as both input and output. The largest length any row
    // uses is GetRateFormat's 20 bytes.
    std::vector<UCHAR> buffer(std::max<ULONG>({row.inLength, row.outLength, 20}), 0);
    const PrepareRecord prepare = Duplex();
    // Only these codes get meaningful input: Prepare gets a Duplex record, the two rate codes get
    // 48000, and SetTransferMode gets a first byte of 1. All other input stays zero.
    if (row.code == IOCTL_ISO_PREPARE) std::memcpy(buffer.data(), &prepare, sizeof prepare);
    if (row.code == IOCTL_ISO_GET_RATE_FORMAT || row.code == IOCTL_SET_SAMPLE_RATE)
      std::memcpy(buffer.data(), &kRateIn, sizeof kRateIn);
    if (row.code == IOCTL_SET_TRANSFER_MODE) buffer[0] = 1;
    const io::Completion c = Control(file, row.code, buffer.data(), row.inLength, buffer.data(), row.outLength);
    // For example, GetRateRange in state 1 expects kOk with 8 bytes returned. Acquire in state 3
    // expects kWrongState, 0 bytes and the handle still in state 3.
    const NTSTATUS expected = row.status[state - 1];
    EXPECT_EQ(c.status, expected);
    EXPECT_EQ(c.information, NT_SUCCESS(expected) ? row.outLength : 0u);
    const ULONG next = row.next[state - 1] != 0 ? row.next[state - 1] : state;
    EXPECT_EQ(StateOf(file), next);
  }
}

// Names the four instances State1 to State4 after their parameter.
INSTANTIATE_TEST_SUITE_P(States, ControlTableTest, ::testing::Values(1u, 2u, 3u, 4u),
                         [](const auto& info) { return "State" + std::to_string(info.param); });

struct ShortRow {
  const char* name;
  ULONG code;
  ULONG inLength;
  ULONG outLength;
  ULONG state;  // the handle's state when sent
};

// One byte short of what each code needs, in the state it is answered in.
const ShortRow kShort[] = {
    {"RateRangeOut7", IOCTL_ISO_GET_RATE_RANGE, 0, 7, 1},
    {"RateFormatIn19", IOCTL_ISO_GET_RATE_FORMAT, 19, 20, 1},
    {"RateFormatOut19", IOCTL_ISO_GET_RATE_FORMAT, 20, 19, 1},
    {"SampleRateOut3", IOCTL_ISO_GET_SAMPLE_RATE, 0, 3, 1},
    {"SetSampleRateIn3", IOCTL_SET_SAMPLE_RATE, 3, 0, 1},
    {"DsdSupportOut3", IOCTL_ISO_GET_DSD_SUPPORT, 0, 3, 1},
    {"LatencyOut3", IOCTL_ISO_GET_LATENCY_MS, 0, 3, 1},
    {"AbortedOut3", IOCTL_ISO_GET_ABORTED, 0, 3, 1},
    {"PrepareIn17", IOCTL_ISO_PREPARE, 17, 0, 2},
    {"PositionOut3", IOCTL_ISO_GET_POSITION, 0, 3, 3},
    {"AlignIn3", IOCTL_ISO_ALIGN_POSITION, 3, 0, 3},
    {"TransferModeIn3", IOCTL_SET_TRANSFER_MODE, 3, 0, 1},
};

// The handle is acquired once, then moved between states 2 and 3 only when a row asks for the
// other. Rows marked 1 are codes kCodes answers in every state, so they are sent in whatever state
// 2 or 3 the handle is in.
TEST_F(IsoChannelTest, ShortBuffersAreInvalidParametersAndChangeNothing) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), kOk);
  const PrepareRecord prepare = Duplex();
  for (const ShortRow& row : kShort) {
    SCOPED_TRACE(row.name);
    if (StateOf(file) == 2 && row.state == 3) {
      ASSERT_EQ(Prepare(file, prepare), kOk);
    }
    if (StateOf(file) == 3 && row.state == 2) {
      ASSERT_EQ(Status(file, IOCTL_ISO_UNPREPARE), kOk);
    }
    std::vector<UCHAR> buffer(24, 0);
    // Each row's input starts with a valid Duplex record, so only the length is wrong.
    std::memcpy(buffer.data(), &prepare, sizeof prepare);
    const ULONG before = StateOf(file);
    const io::Completion c = Control(file, row.code, buffer.data(), row.inLength, buffer.data(), row.outLength);
    EXPECT_EQ(c.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.information, 0u);
    EXPECT_EQ(StateOf(file), before);
  }
  // No refusal, including the three-byte SetSampleRate, moved the adapter's rate away from 48000.
  EXPECT_EQ(Adapter()->currentRate, 48000u);
}

TEST_F(IsoChannelTest, ASecondAcquireIsBusyUntilTheOwnerClosesWithoutRelease) {
  StartDevice();
  PFILE_OBJECT owner = Open();
  PFILE_OBJECT second = Open();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Status(owner, IOCTL_ISO_ACQUIRE), kOk);
  ASSERT_EQ(Prepare(owner, Duplex()), kOk);
  // The owner holds the device from Acquire onwards, so the second handle is refused busy and
  // stays in state 1.
  EXPECT_EQ(Status(second, IOCTL_ISO_ACQUIRE), STATUS_DEVICE_BUSY);
  EXPECT_EQ(static_cast<ULONG>(STATUS_DEVICE_BUSY), 0x80000011u);
  EXPECT_EQ(StateOf(second), 1u);
  // Another handle neither readies, reads the position of nor shifts the owner's stream.
  EXPECT_EQ(Status(second, IOCTL_ISO_SET_RING_READY), kWrongState);
  EXPECT_EQ(QueryU32(second, IOCTL_ISO_GET_POSITION), std::nullopt);
  EXPECT_EQ(ControlU32(second, IOCTL_ISO_ALIGN_POSITION, 0).status, kWrongState);
  // The second handle's SET_RING_READY was refused, so the owner's capture ring is still not
  // ready.
  EXPECT_FALSE(Buffers().CaptureRing().IsReady());
  // The owner is closed without STOP, UNPREPARE or RELEASE. Cleanup alone must clear the adapter's
  // owner, its acquired count and the rings.
  Close(owner);
  EXPECT_EQ(Adapter()->asioOwner, 0);
  EXPECT_EQ(Adapter()->asioAcquired, 0u);
  EXPECT_FALSE(Buffers().HasCaptureRing()) << "the owner's cleanup unprepared";
  EXPECT_EQ(Status(second, IOCTL_ISO_ACQUIRE), kOk);
  EXPECT_EQ(Prepare(second, Duplex()), kOk) << "both directions were given back";
}

TEST_F(IsoChannelTest, LatencyIsOneMillisecondWhateverTheTuningSays) {
  // Both tuning values are 4, yet GET_LATENCY_MS must still return 1.
  SetTuning(std::vector<std::pair<std::u16string, ULONG>>{{u"param3", 4}, {u"param4", 4}});
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(QueryU32(file, IOCTL_ISO_GET_LATENCY_MS), 1u);
}

struct PrepareRow {
  const char* name;
  PrepareRecord record;
  NTSTATUS status;
};

// The first field is bufferFrames; the second and third select capture and render, as the
// RenderOnly and capture-only records show. The last field is the format: kPrepareDsdFormat is
// refused on this PCM device, and 7 is accepted.
const PrepareRow kPrepares[] = {
    {"NoBuffer", {0, 1, 1, 50, 0}, STATUS_INVALID_PARAMETER},
    {"NoDirection", {256, 0, 0, 50, 0}, STATUS_INVALID_PARAMETER},
    {"LargestLadderBuffer", {kMaxPrepareBufferFrames, 1, 1, 50, 0}, kOk},
    {"PastTheLargestBuffer", {kMaxPrepareBufferFrames + 1, 1, 1, 50, 0}, STATUS_INVALID_PARAMETER},
    {"HugeRenderOnly", {0xFFFFFFFF, 0, 1, 50, 0}, STATUS_INVALID_PARAMETER},
    {"DsdOnPcmDevice", {256, 1, 1, 50, kPrepareDsdFormat}, STATUS_INVALID_DEVICE_REQUEST},
    {"OtherFormatsArePcm", {256, 1, 1, 150, 7}, kOk},
};

// Refused rows leave the handle acquired with no rings. Accepted rows must build a capture ring of
// 3 × bufferFrames frames, for example 768 frames for the 256-frame row, and are unprepared before
// the next row.
TEST_F(IsoChannelTest, PrepareRefusesWhatNoStreamCouldUseAndLeavesTheHandleAcquired) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), kOk);
  for (const PrepareRow& row : kPrepares) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Prepare(file, row.record), row.status);
    if (row.status == kOk) {
      EXPECT_EQ(StateOf(file), 3u);
      EXPECT_EQ(Buffers().CaptureRing().Size(), 3ull * row.record.bufferFrames * kFrameBytes);
      ASSERT_EQ(Status(file, IOCTL_ISO_UNPREPARE), kOk);
    }
    EXPECT_EQ(StateOf(file), 2u);
    EXPECT_FALSE(Buffers().HasCaptureRing());
    EXPECT_FALSE(Buffers().HasRenderRing());
  }
  // Nothing was left reserved by a refusal: a Windows stream may take either direction.
  ASSERT_EQ(Status(file, IOCTL_ISO_RELEASE), kOk);
  // After RELEASE, the adapter grants both directions again, so no refusal left one of them
  // reserved.
  EXPECT_EQ(Adapter()->AcquireStreams(1, 1, 0), kOk);
  Adapter()->ReleaseStreams(1, 1);
}

// A duplex render transfer (8 ms) takes its whole length from the ring at once: the ring holds the largest
// transfer (8 x (rate/1000 + 8) frames at high speed), the buffer being written and one capture transfer,
// and three buffers where that is already more.
TEST_F(IsoChannelTest, ADuplexRenderRingHoldsTheLargestRenderTransferBesideTheBufferBeingWritten) {
  struct Row {
    const char* name;
    ULONG rate, bufferFrames, renderFrames;
  };
  // The largest transfer is 8 × (rate/1000 + 8) frames. At 48k/256: 448 + 256 + 48 = 752 < 768, so
  // three buffers. At 48k/128: 624 > 384. At 96k/256: 832 + 256 + 96 = 1184 > 768. At 96k/512:
  // 1440 < 1536.
  const Row rows[] = {
      {"48k/256 three buffers", 48000, 256, 3 * 256},
      {"48k/128 transfer, buffer, capture", 48000, 128, 448 + 128 + 48},
      {"96k/256 transfer, buffer, capture", 96000, 256, 832 + 256 + 96},
      {"96k/512 three buffers", 96000, 512, 3 * 512},
  };
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rate is set while the handle is in state 1 and before each Acquire. Every row ends with
    // RELEASE, which brings the handle back to that state.
    ASSERT_EQ(ControlU32(file, IOCTL_SET_SAMPLE_RATE, row.rate).status, kOk);
    ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), kOk);
    ASSERT_EQ(Prepare(file, Duplex(row.bufferFrames)), kOk);
    EXPECT_EQ(Buffers().CaptureRing().Size(), 3 * row.bufferFrames * kFrameBytes);
    EXPECT_EQ(Buffers().RenderRing().Size(), row.renderFrames * kFrameBytes);
    EXPECT_EQ(Buffers().RenderRing().Available(), row.bufferFrames * kFrameBytes) << "one buffer of idle prefill";
    ASSERT_EQ(Status(file, IOCTL_ISO_UNPREPARE), kOk);
    ASSERT_EQ(Status(file, IOCTL_ISO_RELEASE), kOk);
  }
}

TEST_F(IsoChannelTest, ACaptureOnlyPrepareHasNoRenderRingSoWritesAreInvalidRequests) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Request* early = Read(file, 64);
  ExpectCompletedWith(early, kWrongState);
  // Capture is selected, render is not. STOP succeeds only in state 4, so Run left the handle
  // running; afterwards the handle is in state 3, where READ is refused again.
  Run(file, {256, 1, 0, 0, 0});
  Request* write = Write(file, std::vector<UCHAR>(64, 1));
  ExpectCompletedWith(write, STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(Status(file, IOCTL_ISO_STOP), kOk);
  Request* late = Read(file, 64);
  ExpectCompletedWith(late, kWrongState);
}

}  // namespace
}  // namespace iso_channel_test
