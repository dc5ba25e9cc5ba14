// Stream states: the steps a stream takes or refuses, one stream per cable, and the pipe of a direction
// opened by its first acquired cable, running while any cable runs, closed by the last stop; a failing
// open or run leaves the table as it was; power and removal with cables open.
#include "platform/km/pnp.h"
#include "platform/km/device_interface.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/ks/ks_pin.h"
#include "platform/ks/ks_property.h"
#include "tests/bulk/midi/midi_fixture.h"

namespace midi_test {
namespace {

class MidiStateTest : public MidiTest {
 protected:
  // Transfer buffers of the pipes: 'MSUA' blocks of one full-speed packet.
  static size_t PipeBuffers() {
    size_t n = 0;
    for (const auto& b : blk_test::DriverBlocks())
      if (b.tag == PoolTag("MSUA") && b.size == 64) ++n;
    return n;
  }
  size_t InPending() { return Device().PendingCount(Device().InEndpoint()); }
};

TEST_F(MidiStateTest, StreamTakesOnlyTheStepsNextToItsState) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  const KSSTATE all[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
  auto allowed = [](KSSTATE from, KSSTATE to) {
    return (from == KSSTATE_STOP && to == KSSTATE_ACQUIRE) || (from == KSSTATE_ACQUIRE && to != KSSTATE_RUN &&
                                                               to != KSSTATE_ACQUIRE) ||
           (from == KSSTATE_PAUSE && (to == KSSTATE_ACQUIRE || to == KSSTATE_RUN)) ||
           (from == KSSTATE_RUN && to == KSSTATE_PAUSE);
  };
  for (bool capture : {false, true}) {
    for (KSSTATE from : all) {
      for (KSSTATE to : all) {
        SCOPED_TRACE(std::string(capture ? "capture " : "render ") + std::to_string(from) + " -> " +
                     std::to_string(to));
        IMiniportMidiStream* stream = StreamAt(capture ? 2 : 0, capture, from);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->SetState(to), allowed(from, to) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        Release(stream);  // steps down from wherever it is
        EXPECT_EQ(Miniport()->CableState(capture, 0), kCableStopped);
      }
    }
  }
  EXPECT_EQ(PipeBuffers(), 0u);
}

TEST_F(MidiStateTest, SecondStreamOnACableIsDenied) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  IMiniportMidiStream* first = nullptr;
  ASSERT_EQ(NewStream(2, true, &first), STATUS_SUCCESS);
  IMiniportMidiStream* second = nullptr;
  EXPECT_EQ(NewStream(2, true, &second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(second, nullptr);
  // The render cable of the same number is another table's entry.
  IMiniportMidiStream* render = nullptr;
  EXPECT_EQ(NewStream(0, false, &render), STATUS_SUCCESS);
  Release(first);
  EXPECT_EQ(NewStream(2, true, &second), STATUS_SUCCESS);
}

TEST_F(MidiStateTest, PipeOpensWithTheFirstCableRunsWhileAnyRunsAndClosesWithTheLast) {
  ASSERT_EQ(Start(Cables(1, 2)), STATUS_SUCCESS);
  // R = 1, K = 2: capture pins 3 and 4.
  IMiniportMidiStream* a = StreamAt(3, true, KSSTATE_ACQUIRE);
  EXPECT_EQ(PipeBuffers(), 1u);
  IMiniportMidiStream* b = StreamAt(4, true, KSSTATE_ACQUIRE);
  EXPECT_EQ(PipeBuffers(), 1u);
  EXPECT_EQ(InPending(), 0u);

  for (IMiniportMidiStream* s : {a, b}) ASSERT_EQ(s->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(a->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(SettleCapture());
  ASSERT_EQ(b->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(a->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_TRUE(Miniport()->PipeActive(1));
  EXPECT_EQ(InPending(), 1u);  // b still runs: one IN transfer, never a second
  ASSERT_EQ(b->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_FALSE(Miniport()->PipeActive(1));
  EXPECT_TRUE(Miniport()->PipeIdle(1));
  EXPECT_EQ(InPending(), 0u);

  for (IMiniportMidiStream* s : {a, b}) ASSERT_EQ(s->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(a->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(PipeBuffers(), 1u);
  ASSERT_EQ(b->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(PipeBuffers(), 0u);
}

TEST_F(MidiStateTest, DestroyingARunningStreamStepsItDown) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  IMiniportMidiStream* capture = StreamAt(2, true, KSSTATE_RUN);
  IMiniportMidiStream* render = StreamAt(0, false, KSSTATE_RUN);
  ASSERT_TRUE(SettleCapture());
  Release(capture);
  Release(render);
  EXPECT_EQ(Miniport()->CableState(1, 0), kCableStopped);
  EXPECT_EQ(Miniport()->CableState(0, 0), kCableStopped);
  EXPECT_EQ(InPending(), 0u);
  EXPECT_EQ(PipeBuffers(), 0u);
}

TEST_F(MidiStateTest, FailedOpenOrRunLeavesTheCableAsItWas) {
  // A device that never takes its configuration: the adapter's start fails, "Midi" is installed anyway,
  // and no pipe exists to open.
  sim::devices::RequestMatch setConfiguration;
  setConfiguration.bRequest = USB_REQUEST_SET_CONFIGURATION;
  ASSERT_EQ(Start({}, UsbSpeed::Full,
                  [&](UsbMidiDevice& d) { d.AddFault(sim::devices::ControlFault::Stall(setConfiguration)); }),
            STATUS_SUCCESS);
  IMiniportMidiStream* stream = nullptr;
  ASSERT_EQ(NewStream(2, true, &stream), STATUS_SUCCESS);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Miniport()->CableState(1, 0), kCableStopped);
  }
  Release(stream);

  // A pipe without its buffer opens but does not run.
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(NewStream(2, true, &stream), STATUS_SUCCESS);
  {
    platform::km::pool::ScopedFailures failures;
    platform::km::pool::FailByTag(PoolTag("MSUA"));
    ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  }
  ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Miniport()->CableState(1, 0), kCableAcquired);
  }
  EXPECT_EQ(InPending(), 0u);
}

TEST_F(MidiStateTest, ReturnToD0RestartsACaptureLoopAFailedTransferStopped) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  MidiPin* pin = OpenPin(2);
  ASSERT_EQ(platform::portcls::SetMidiPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(SettleCapture());
  ASSERT_TRUE(Device().FailNext(Device().InEndpoint(), USBD_STATUS_XACT_ERROR));
  ASSERT_TRUE(Settle([&] { return Miniport()->PipeIdle(1); }));
  EXPECT_EQ(InPending(), 0u);
  EXPECT_TRUE(Miniport()->PipeActive(1));  // stopped, not paused

  PADAPTERPOWERMANAGEMENT power = nullptr;
  ASSERT_EQ(AdapterUnknown()->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<void**>(&power)),
            STATUS_SUCCESS);
  POWER_STATE state{};
  state.DeviceState = PowerDeviceD0;
  power->PowerChangeState(state);
  power->Release();
  EXPECT_EQ(InPending(), 1u);
  Device().QueueIn(Packets({{0x09, 0x90, 0x40, 0x7F}}));
  ASSERT_TRUE(SettleCapture());
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(pin), (Bytes{0x90, 0x40, 0x7F}));
}

TEST_F(MidiStateTest, SurpriseRemovalWithCablesOpenEndsClean) {
  ASSERT_EQ(Start(Cables(2, 2)), STATUS_SUCCESS);
  Device().HoldOut(true);
  for (ULONG p : {0u, 1u, 4u, 5u}) {
    MidiPin* pin = OpenPin(p);
    ASSERT_EQ(platform::portcls::SetMidiPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    const Bytes note = {0x90, 0x40, 0x7F};
    if (p < 2) platform::portcls::WriteMidiPin(pin, note.data(), 3);
  }
  ASSERT_TRUE(SettleCapture());
  ASSERT_EQ(platform::km::pnp::DeviceSurpriseRemoved(pdo_), STATUS_SUCCESS);
  // The pins close after the removal (their pipes abort what is in flight); the fixture then removes the
  // device and checks that the driver unloads with nothing left behind.
  Stop();
}

}  // namespace
}  // namespace midi_test

namespace midi_test {
namespace {

namespace io = platform::km::io;

// Opens the "Midi" filter by its KSCATEGORY_AUDIO interface, as a client would.
PFILE_OBJECT OpenMidiFilter() {
  for (const auto& i : platform::portcls::Interfaces()) {
    if (i.referenceString != u"Midi") continue;
    PDEVICE_OBJECT top = nullptr;
    std::u16string fileName;
    if (!NT_SUCCESS(io::ResolveInterfacePath(i.symbolicLink, &top, &fileName))) return nullptr;
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = io::SendCreate(top, fileName, &file);
    ObDereferenceObject(top);
    return NT_SUCCESS(status) ? file : nullptr;
  }
  return nullptr;
}

NTSTATUS SetPinState(PFILE_OBJECT pin, KSSTATE state) {
  KSPROPERTY property{};
  property.Set = KSPROPSETID_Connection;
  property.Id = KSPROPERTY_CONNECTION_STATE;
  property.Flags = KSPROPERTY_TYPE_SET;
  return io::DeviceIoControlSync(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state).status;
}

void CloseFile(PFILE_OBJECT file) {
  io::SendCleanup(file);
  io::SendClose(file);
}

TEST_F(MidiStateTest, KernelStreamingPinsOpenTheCablesStreams) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  PFILE_OBJECT filter = OpenMidiFilter();
  ASSERT_NE(filter, nullptr);
  struct {
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
  } create{};
  create.connect.Interface.Set = KSINTERFACESETID_Standard;
  create.connect.Medium.Set = KSMEDIUMSETID_Standard;
  create.connect.Priority = {KSPRIORITY_NORMAL, 1};
  create.format.FormatSize = sizeof(KSDATAFORMAT);
  create.format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  create.format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  create.format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;

  // R = K = 1: pin 2 captures cable 0; the bridge pin 1 has no instances to give.
  create.connect.PinId = 1;
  PFILE_OBJECT bridge = nullptr;
  EXPECT_NE(KsCreatePin(filter, &create.connect, GENERIC_READ | GENERIC_WRITE, &bridge), STATUS_SUCCESS);
  create.connect.PinId = 2;
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(KsCreatePin(filter, &create.connect, GENERIC_READ | GENERIC_WRITE, &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(Miniport()->CableState(1, 0), kCableRunning);
  ASSERT_TRUE(SettleCapture());
  // Closing the pin steps its stream down and gives the cable back.
  CloseFile(pin);
  EXPECT_EQ(Miniport()->CableState(1, 0), kCableStopped);
  EXPECT_EQ(Device().PendingCount(Device().InEndpoint()), 0u);
  CloseFile(filter);
}

}  // namespace
}  // namespace midi_test
