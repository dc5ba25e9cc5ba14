// The I/O-control table as user mode meets it: the channel found through SetupAPI, opened by CreateFileW
// and every row sent by DeviceIoControl, each with the Win32 result, error and byte count it must give.
#include <algorithm>
#include <cstring>

#include "platform/win32/windows.h"
#include "sim/hosts/channel_client.h"
#include "sim/hosts/ks_client.h"
#include "tests/bulk/channel/channel_fixture.h"

namespace channel_test {
namespace {

class Win32TableTest : public ChannelTest {
 protected:
  // Expects exactly one channel from ListChannels. With none, it returns INVALID_HANDLE_VALUE
  // without calling CreateFileW; otherwise it opens the first path read/write with shared access
  // and keeps the handle in handle_, so TearDown closes it even when an assertion ends the test
  // early.
  HANDLE OpenChannel() {
    const auto listed = sim::hosts::ListChannels();
    EXPECT_EQ(listed.size(), 1u);
    if (listed.empty()) return INVALID_HANDLE_VALUE;
    handle_ = CreateFileW(reinterpret_cast<LPCWSTR>(listed[0].path.c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return handle_;
  }
  void TearDown() override {
    // The handle is closed inside WhileStepping, so the close can complete while the clock moves,
    // and this happens before the base fixture's TearDown runs; the lambda maps a successful close
    // to 0 and a failed one to 1.
    if (handle_ != INVALID_HANDLE_VALUE) WhileStepping([&] { return CloseHandle(handle_) ? 0 : 1; });
    ChannelTest::TearDown();
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// True when any audio interface found for pdo carries the reference kWaveReferencePrefix followed
// by suffix, for example the prefix then u"_96000".
bool HasReference(PDEVICE_OBJECT pdo, const std::u16string& suffix) {
  for (const auto& i : sim::hosts::FindAudioInterfaces(pdo))
    if (i.reference == sim::hosts::kWaveReferencePrefix + suffix) return true;
  return false;
}

// One control request and what it must give: in is the input buffer, out the output length in
// bytes, ok whether DeviceIoControl must succeed.
struct Row {
  const char* name;
  ULONG code;
  std::vector<UCHAR> in;
  ULONG out;
  bool ok;
  DWORD error;     // when !ok
  DWORD returned;  // bytes returned; ~0u: any nonzero even count
};

TEST_F(Win32TableTest, IoControlTableThroughDeviceIoControl) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  HANDLE h = OpenChannel();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Packs a ULONG into four bytes in host order, so u32(256) gives the input a four-byte setter
  // reads.
  auto u32 = [](ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // The format count sizes the two GET_FORMATS rows. It must exceed 1 so that the "one record
  // fewer" row still asks for a nonzero buffer, for example 2 formats giving 88 bytes against the
  // 176 needed.
  ULONG formats = 0;
  {
    const ULONG render = 0;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_BLK_GET_FORMAT_COUNT, const_cast<ULONG*>(&render), 4, &formats, 4,
                                &returned, nullptr));
    ASSERT_GT(formats, 1u);
  }
  const DWORD invalid = ERROR_INVALID_PARAMETER;
  // The rows run in order on one handle, so state carries over. Setting 256 buffer frames and the
  // rate of 96000 come late, and the checks after the loop rely on the rate. The "short" rows give
  // one byte less than a field needs, such as 3 of 4 bytes or 87 of an 88-byte record.
  const Row rows[] = {
      {"set buffer frames short", IOCTL_BLK_SET_BUFFER_FRAMES, {1, 2, 3}, 0, false, invalid, 0},
      {"set sample rate short", IOCTL_SET_SAMPLE_RATE, {1, 2, 3}, 0, false, invalid, 0},
      {"set device mode short", IOCTL_BLK_SET_DEVICE_MODE, {1, 2, 3}, 0, false, invalid, 0},
      {"get bus speed short", IOCTL_BLK_GET_BUS_SPEED, {}, 3, false, invalid, 0},
      {"get sample rate short", IOCTL_BLK_GET_SAMPLE_RATE, {}, 3, false, invalid, 0},
      {"set sample rate ex short", IOCTL_BLK_SET_SAMPLE_RATE_EX, {1, 2, 3}, 0, false, invalid, 0},
      {"wait transfer count short", IOCTL_BLK_WAIT_TRANSFER_COUNT, {}, 3, false, invalid, 0},
      {"get device string short", IOCTL_BLK_GET_DEVICE_STRING, {}, 1, false, invalid, 0},
      {"set dsd mode short", IOCTL_BLK_SET_DSD_MODE, {1}, 0, false, invalid, 0},
      {"get format count short", IOCTL_BLK_GET_FORMAT_COUNT, {0, 0, 0}, 4, false, invalid, 0},
      {"get formats short", IOCTL_BLK_GET_FORMATS, u32(0), 87, false, invalid, 0},
      {"reserve short", IOCTL_BLK_RESERVE_STREAMS, std::vector<UCHAR>(11), 0, false, invalid, 0},
      {"take counter short", IOCTL_BLK_TAKE_COUNTER, {}, 3, false, invalid, 0},
      {"set margin short", IOCTL_BLK_SET_MARGIN, {1, 2, 3}, 0, false, invalid, 0},
      {"get margin short", IOCTL_BLK_GET_MARGIN, {}, 3, false, invalid, 0},
      {"set transfer mode short", IOCTL_SET_TRANSFER_MODE, {1, 2, 3}, 0, false, ERROR_GEN_FAILURE, 0},
      {"get formats", IOCTL_BLK_GET_FORMATS, u32(0), formats * 88, true, 0, formats * 88},
      {"get formats, one record fewer", IOCTL_BLK_GET_FORMATS, u32(0), (formats - 1) * 88, false,
       ERROR_INSUFFICIENT_BUFFER, 0},
      {"get dsd support, no output", IOCTL_BLK_GET_DSD_SUPPORT, {}, 0, true, 0, 0},
      {"get dsd support", IOCTL_BLK_GET_DSD_SUPPORT, {}, 4, true, 0, 4},
      {"get device string", IOCTL_BLK_GET_DEVICE_STRING, {}, 128, true, 0, ~0u},
      {"get bus speed", IOCTL_BLK_GET_BUS_SPEED, {}, 4, true, 0, 4},
      {"get sample rate", IOCTL_BLK_GET_SAMPLE_RATE, {}, 4, true, 0, 4},
      {"take counter", IOCTL_BLK_TAKE_COUNTER, {}, 4, true, 0, 4},
      {"set buffer frames 31", IOCTL_BLK_SET_BUFFER_FRAMES, u32(31), 0, false, invalid, 0},
      {"set buffer frames 256", IOCTL_BLK_SET_BUFFER_FRAMES, u32(256), 0, true, 0, 0},
      {"set margin above the limit", IOCTL_BLK_SET_MARGIN, u32(32769), 0, false, invalid, 0},
      {"release with nothing reserved", IOCTL_BLK_RELEASE_STREAMS, {}, 0, true, 0, 0},
      {"query transfer mode", IOCTL_QUERY_TRANSFER_MODE, {}, 0, true, 0, 0},
      {"stop without a start", IOCTL_BLK_STOP, {}, 0, true, 0, 0},
      {"unknown code", DeviceControlCode(0x8FF), {}, 0, false, ERROR_NOT_SUPPORTED, 0},
      {"set sample rate 96000", IOCTL_SET_SAMPLE_RATE, u32(96000), 0, true, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<UCHAR> in = r.in;
    // The buffer is one byte longer than r.out and filled with 0xCD, so the byte at index r.out
    // catches any write past the stated length; with r.out 0 a null pointer is passed, but the
    // guard byte is still checked.
    std::vector<UCHAR> out(r.out + 1, 0xCD);
    // Starts nonzero so that rows expecting 0 prove the call wrote the count.
    DWORD returned = 0xFFFF;
    BOOL ok = FALSE;
    DWORD error = 0;
    RunWhileStepping([&] {
      ok = DeviceIoControl(h, r.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           r.out ? out.data() : nullptr, r.out, &returned, nullptr);
      // GetLastError is read inside the same lambda, right after the call, before anything else
      // can replace the thread's last error.
      error = ok ? 0 : GetLastError();
    });
    EXPECT_EQ(ok != FALSE, r.ok);
    if (!r.ok) {
      EXPECT_EQ(error, r.error);
    }
    // ~0u marks the device-string row, whose length is not fixed; only a nonzero, even byte count
    // is required.
    if (r.returned == ~0u) {
      EXPECT_GT(returned, 0u);
      EXPECT_EQ(returned % 2, 0u);
    } else {
      EXPECT_EQ(returned, r.returned);
    }
    EXPECT_EQ(out[r.out], 0xCD);  // nothing past the output
    // A refused request must leave the whole output buffer untouched, not just the byte past it.
    if (!r.ok) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](UCHAR b) { return b == 0xCD; }));
    }
  }
  // The rate re-registered the wave interface under its new name; the channel path stayed valid.
  EXPECT_TRUE(HasReference(pdo_, u"_96000"));
  // The name under the old rate of 48000 must be gone, not left beside the new one.
  EXPECT_FALSE(HasReference(pdo_, u"_48000"));
  ULONG rate = 0;
  DWORD returned = 0;
  // The handle opened before the rate change still answers and reports the new rate.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_BLK_GET_SAMPLE_RATE, nullptr, 0, &rate, 4, &returned, nullptr));
  EXPECT_EQ(rate, 96000u);
}

// Once Windows audio has a pin running and streaming, both reserving render streams and starting
// are refused with ERROR_BUSY on the private channel.
TEST_F(Win32TableTest, ReservationRefusedBusyWhileWindowsAudioPlays) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  HANDLE h = OpenChannel();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
  Stream(10);
  ReserveRecord render{0, 1, 0, 0};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_BLK_RESERVE_STREAMS, &render, sizeof render, nullptr, 0, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  BOOL started = TRUE;
  DWORD error = 0;
  // Start runs while the clock steps, and its error is captured inside the lambda, right after the
  // call.
  RunWhileStepping([&] {
    started = DeviceIoControl(h, IOCTL_BLK_START, nullptr, 0, nullptr, 0, &returned, nullptr);
    error = GetLastError();
  });
  EXPECT_FALSE(started);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
}

}  // namespace
}  // namespace channel_test
