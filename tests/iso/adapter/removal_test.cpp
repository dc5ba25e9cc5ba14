// Removal: every direction stops and later stream calls are refused before port class hears of it,
// whichever client had started the streams; a query-remove that is vetoed changes nothing; the hooks hand
// port class every request that is not on a private-channel handle this device made.
#include "drivers/iso/asio_client_context.h"
#include "drivers/iso/irp_hooks.h"
#include "platform/km/clock.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

using namespace drivers::iso;

namespace iso_adapter_test {
namespace {

namespace pnp = platform::km::pnp;

enum class Streaming { kIdle, kWindowsRender, kPrivatePrepared, kPrivateRunning };

struct RemovalCase {
  const char* name;
  Streaming streaming;
};

class RemovalTest : public IsoAdapterTest, public ::testing::WithParamInterface<RemovalCase> {};

// Drives the adapter's slots as the client of the case would, then the device is pulled: the PnP hook
// runs the adapter's removal before port class sees the request.
TEST_P(RemovalTest, SurpriseRemovalStopsEverythingFirst) {
  ASSERT_EQ(Start(Streamed(MakeModel({}))), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  // A start waits for the engine's first data: on the manual clock, so a loaded host cannot time it out.
  platform::km::clock::ScopedManual manual;
  NTSTATUS started = STATUS_SUCCESS;
  switch (GetParam().streaming) {
    case Streaming::kIdle:
      break;
    case Streaming::kWindowsRender:
      ASSERT_EQ(a->AcquireStreams(0, 1, 0), STATUS_SUCCESS);
      ASSERT_EQ(a->OpenStream(0, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
      RunStepping([&] { started = a->StartStream(0); });
      ASSERT_EQ(started, STATUS_SUCCESS);
      ASSERT_EQ(a->StartRenderSource(0, 44100 * 6 / 100), STATUS_SUCCESS);
      break;
    case Streaming::kPrivatePrepared:
      ASSERT_EQ(a->AcquireStreams(1, 1, 0), STATUS_SUCCESS);
      break;
    case Streaming::kPrivateRunning:
      ASSERT_EQ(a->AcquireStreams(1, 1, 0), STATUS_SUCCESS);
      RunStepping([&] { started = a->StartStream(1); });
      ASSERT_EQ(started, STATUS_SUCCESS);
      RunStepping([&] { started = a->StartStream(0); });
      ASSERT_EQ(started, STATUS_SUCCESS);
      break;
  }
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = pnp::DeviceSurpriseRemoved(pdo_); });
  ASSERT_EQ(removed, STATUS_SUCCESS);
  EXPECT_EQ(a->StartCount(0), 0u);
  EXPECT_EQ(a->StartCount(1), 0u);
  EXPECT_TRUE(a->useGuard.IsClosed());
  EXPECT_EQ(GetDeviceExtension(Fdo())->removed, 1u);
  // Everything later is refused or dropped.
  EXPECT_EQ(a->OpenStream(0, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_DELETE_PENDING);
  EXPECT_EQ(a->StartStream(1), STATUS_DELETE_PENDING);
  ULONG channels = 0, low = 0, high = 0, lowRate = 0, highRate = 0;
  EXPECT_EQ(a->GetFormatRange(0, &channels, &low, &high, &lowRate, &highRate), STATUS_DELETE_PENDING);
  a->QueueCaptureBuffer(this, 16);
  a->QueueRenderBuffer(this, 16);
  EXPECT_EQ(a->captureRecords.count, 0u);
  EXPECT_EQ(a->renderRecords.count, 0u);
  EXPECT_FALSE(a->useGuard.TryAcquire());
}

INSTANTIATE_TEST_SUITE_P(Table, RemovalTest,
                         ::testing::Values(RemovalCase{"Idle", Streaming::kIdle},
                                           RemovalCase{"WindowsStreaming", Streaming::kWindowsRender},
                                           RemovalCase{"PrivatePrepared", Streaming::kPrivatePrepared},
                                           RemovalCase{"PrivateRunning", Streaming::kPrivateRunning}),
                         [](const auto& info) { return std::string(info.param.name); });

// An eject another party vetoes: the driver saw the query and its cancel, and the device goes on.
TEST_F(IsoAdapterTest, VetoedQueryRemoveStreamsOn) {
  ASSERT_EQ(Start(Streamed(MakeModel({}))), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  ASSERT_EQ(a->OpenStream(0, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
  platform::km::clock::ScopedManual manual;
  NTSTATUS started = STATUS_PENDING;
  RunStepping([&] { started = a->StartStream(0); });
  ASSERT_EQ(started, STATUS_SUCCESS);
  pnp::SetRemovalVeto(pdo_, true);
  EXPECT_EQ(pnp::QueryRemoveDevice(pdo_), STATUS_DEVICE_BUSY);
  pnp::DeviceInfo info{};
  ASSERT_TRUE(pnp::FindDevice(pdo_, &info));
  EXPECT_EQ(info.state, pnp::DeviceState::Started);
  DeviceExtension* extension = GetDeviceExtension(Fdo());
  EXPECT_EQ(extension->removed, 0u);
  EXPECT_EQ(extension->removeQueried, 0u);
  EXPECT_FALSE(a->IsRemoved());
  EXPECT_EQ(a->StartCount(0), 1u);
  // Streams on: a stop and a new start, a new open.
  NTSTATUS stopped = STATUS_PENDING;
  RunStepping([&] { stopped = a->StopStream(0); });
  EXPECT_EQ(stopped, STATUS_SUCCESS);
  started = STATUS_PENDING;
  RunStepping([&] { started = a->StartStream(0); });
  EXPECT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(a->OpenStream(1, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
  EXPECT_TRUE(a->useGuard.TryAcquire());
  a->useGuard.Release();
  RunStepping([&] { a->StopStream(0); });
  a->CloseStream(1);
  a->CloseStream(0);
  pnp::SetRemovalVeto(pdo_, false);
}

// An eject nobody vetoes removes the device in order and the driver unloads.
TEST_F(IsoAdapterTest, AcceptedQueryRemoveRemoves) {
  ASSERT_EQ(Start(Streamed(MakeModel({}))), STATUS_SUCCESS);
  platform::km::clock::ScopedManual manual;
  NTSTATUS started = STATUS_PENDING;
  RunStepping([&] { started = Adapter()->StartStream(1); });
  ASSERT_EQ(started, STATUS_SUCCESS);
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = pnp::QueryRemoveDevice(pdo_); });
  EXPECT_EQ(removed, STATUS_SUCCESS);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"orvane_audio_iso"));
}

// A file object whose FsContext2 merely starts with the channel's tag is not a private handle: the
// request goes to port class.
TEST_F(IsoAdapterTest, ForeignContextWithTheTagGoesToPortClass) {
  ASSERT_EQ(Start(Streamed(MakeModel({}))), STATUS_SUCCESS);
  AsioClientContext lookalike{};
  lookalike.tag = AsioContextTag;
  EXPECT_FALSE(IsAsioClientContext(Fdo(), &lookalike));
  // One the device made counts, and stops counting once unregistered.
  RegisterAsioClientContext(Fdo(), &lookalike);
  EXPECT_TRUE(IsAsioClientContext(Fdo(), &lookalike));
  UnregisterAsioClientContext(Fdo(), &lookalike);
  EXPECT_FALSE(IsAsioClientContext(Fdo(), &lookalike));

  platform::portcls::ClearUnhandledRequests();
  FILE_OBJECT file{};
  file.FsContext2 = &lookalike;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(0x222034, Fdo(), nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  IoGetNextIrpStackLocation(irp)->FileObject = &file;
  NTSTATUS status = IoCallDriver(Fdo(), irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  EXPECT_EQ(platform::portcls::UnhandledRequests().size(), 1u) << "status 0x" << std::hex << status;
}

}  // namespace
}  // namespace iso_adapter_test
