// The MIDI port with a miniport of the test's own: streams per pin, state steps one at a time, client
// bytes a stream cannot take retried from the port's DPC, and Notify (with or without a service group)
// reading the running capture streams at DISPATCH_LEVEL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/km/dpc.h"
#include "platform/km/irql.h"
#include "platform/ks/ksmusic.h"
#include "platform/portcls/portcls_internal.h"
#include "platform/portcls/portcls_midi.h"

namespace {

namespace pc = platform::portcls;

// Per-pin log shared by a TestStream and the test; the stream touches every field under lock.
// takePerWrite caps how many bytes one Write accepts, and its default of 1000 lets each write in
// these tests through whole.
struct Record {
  std::mutex lock;
  std::vector<KSSTATE> steps;
  std::vector<UCHAR> written;
  std::vector<KIRQL> writeIrqls;
  std::vector<KIRQL> readIrqls;
  std::vector<UCHAR> toRead;
  ULONG takePerWrite = 1000;
};

// Each stream forwards its calls into the Record of the pin it was made for: SetState appends to
// steps, Read drains toRead from the front, Write appends to written, and both Read and Write log
// the IRQL they ran at.
class TestStream : public IMiniportMidiStream, public CUnknown {
 public:
  explicit TestStream(Record* r) : CUnknown(nullptr), r_(r) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE s) override {
    std::lock_guard<std::mutex> hold(r_->lock);
    r_->steps.push_back(s);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) Read(PVOID buffer, ULONG length, PULONG read) override {
    std::lock_guard<std::mutex> hold(r_->lock);
    r_->readIrqls.push_back(KeGetCurrentIrql());
    // Read hands over at most what is queued: for length 16 and toRead {0x90, 0x40, 0x7F}, n is 3,
    // all three bytes are copied and erased, and a later Read returns 0.
    const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(r_->toRead.size()));
    std::copy_n(r_->toRead.begin(), n, static_cast<UCHAR*>(buffer));
    r_->toRead.erase(r_->toRead.begin(), r_->toRead.begin() + n);
    *read = n;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) Write(PVOID buffer, ULONG length, PULONG written) override {
    std::lock_guard<std::mutex> hold(r_->lock);
    r_->writeIrqls.push_back(KeGetCurrentIrql());
    // With takePerWrite 2 and a 4-byte write, n is 2 and *written reports 2, so the port has to
    // hold the other 2 bytes itself.
    const ULONG n = std::min(length, r_->takePerWrite);
    r_->written.insert(r_->written.end(), static_cast<UCHAR*>(buffer), static_cast<UCHAR*>(buffer) + n);
    *written = n;
    return STATUS_SUCCESS;
  }

 private:
  Record* r_;
};
// IUnknown and IID_IMiniportMidiStream both get the IMiniportMidiStream view with a reference
// added; any other IID gets a null pointer and STATUS_INVALID_PARAMETER.
LONG TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportMidiStream)) {
    *object = static_cast<IMiniportMidiStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// Pin 0 takes MIDI in (render), pin 1 gives it out (capture).
class TestMidiMiniport : public IMiniportMidi, public CUnknown {
 public:
  TestMidiMiniport() : CUnknown(nullptr) {
    for (ULONG p = 0; p < 2; ++p) pins_[p].KsPinDescriptor.DataFlow = p == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    filter_.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filter_.PinCount = 2;
    filter_.Pins = pins_;
  }
  ~TestMidiMiniport() override {
    if (group_) group_->Release();
    if (port_) port_->Release();
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* d) override {
    *d = &filter_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Keeps a reference to the port so Deliver can call Notify later, reports no miniport-wide group
  // through *group, and makes group_, which NewStream hands to every stream; a failed
  // PcNewServiceGroup becomes Init's result.
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI port, PSERVICEGROUP* group) override {
    port_ = port;
    port_->AddRef();
    *group = nullptr;
    return PcNewServiceGroup(&group_, nullptr);
  }
  STDMETHODIMP_(void) Service() override { ++services; }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture, PKSDATAFORMAT,
            PSERVICEGROUP* group) override {
    // The stream logs into records[pin], and records has one entry for each of the two pins; the
    // stream starts with one reference, which passes to the caller through *stream.
    auto* s = new TestStream(&records[pin]);
    s->NonDelegatingAddRef();
    *stream = s;
    // captureFlags start at 2, which is neither TRUE nor FALSE, so a pin whose stream was never
    // made can be told apart.
    captureFlags[pin] = capture;
    group_->AddRef();
    *group = group_;
    return STATUS_SUCCESS;
  }
  // Bytes are queued under lock before Notify, so the read that Notify triggers finds them;
  // throughGroup picks between passing group_ and passing nullptr, the two Notify paths the
  // capture test runs. The assignment replaces any bytes still queued.
  void Deliver(ULONG pin, std::vector<UCHAR> bytes, bool throughGroup) {
    {
      std::lock_guard<std::mutex> hold(records[pin].lock);
      records[pin].toRead = std::move(bytes);
    }
    port_->Notify(throughGroup ? group_ : nullptr);
  }

  Record records[2];
  BOOLEAN captureFlags[2] = {2, 2};
  std::atomic<int> services{0};

 private:
  PCPIN_DESCRIPTOR pins_[2] = {};
  PCFILTER_DESCRIPTOR filter_ = {};
  PPORTMIDI port_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
};
LONG TestMidiMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportMidi)) {
    *object = static_cast<IMiniportMidi*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

class PortMidiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PcNewPort(&port_, CLSID_PortMidi), STATUS_SUCCESS);
    miniport_ = new TestMidiMiniport();
    miniport_->AddRef();
    ASSERT_EQ(port_->Init(reinterpret_cast<PDEVICE_OBJECT>(&deviceStandIn_), nullptr,
                          static_cast<IMiniportMidi*>(miniport_), nullptr, nullptr),
              STATUS_SUCCESS);
  }
  // Every pin recorded by Open is closed before the port's children are released and before the
  // test drops its own port and miniport references.
  void TearDown() override {
    for (pc::MidiPin* pin : pins_) pc::CloseMidiPin(pin);
    // The port holds the miniport, which holds the port: port class breaks the cycle as a subdevice goes.
    platform::portcls::detail::IPortClassPort* view = nullptr;
    ASSERT_EQ(port_->QueryInterface(platform::portcls::detail::IID_IPortClassPort, reinterpret_cast<void**>(&view)),
              STATUS_SUCCESS);
    view->ReleaseChildren();
    view->Release();
    miniport_->Release();
    port_->Release();
  }
  pc::MidiPin* Open(ULONG pin) {
    pc::MidiPin* p = nullptr;
    EXPECT_EQ(pc::OpenMidiPin(port_, pin, &p), STATUS_SUCCESS);
    if (p) pins_.push_back(p);
    return p;
  }

  PPORT port_ = nullptr;
  TestMidiMiniport* miniport_ = nullptr;
  std::vector<pc::MidiPin*> pins_;
  ULONG_PTR deviceStandIn_ = 0;
};

// Going from STOP to RUN, the render stream sees ACQUIRE, PAUSE, RUN, and going back to ACQUIRE it
// sees PAUSE, ACQUIRE, so each state in between is passed through in order. The capture pin, never
// set, stays at STOP, and pin 2 lies past the filter's two pins.
TEST_F(PortMidiTest, PinsOpenStreamsOfTheirDirectionAndStepOneStateAtATime) {
  pc::MidiPin* render = Open(0);
  pc::MidiPin* capture = Open(1);
  EXPECT_EQ(miniport_->captureFlags[0], FALSE);
  EXPECT_EQ(miniport_->captureFlags[1], TRUE);
  ASSERT_EQ(pc::SetMidiPinState(render, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pc::SetMidiPinState(render, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  EXPECT_EQ(miniport_->records[0].steps,
            (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE}));
  EXPECT_EQ(pc::MidiPinState(capture), KSSTATE_STOP);
  pc::MidiPin* none = nullptr;
  EXPECT_EQ(pc::OpenMidiPin(port_, 2, &none), STATUS_INVALID_PARAMETER);
}

// Each pass first notifies while paused, and those bytes are not read; the running Deliver then
// overwrites toRead, so only the three new bytes come back. Every read logged over both passes
// must have run at DISPATCH_LEVEL.
TEST_F(PortMidiTest, NotifyReadsRunningCaptureStreamsAtDispatchLevel) {
  pc::MidiPin* capture = Open(1);
  for (bool throughGroup : {false, true}) {
    SCOPED_TRACE(throughGroup ? "through the service group" : "without a service group");
    ASSERT_EQ(pc::SetMidiPinState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    miniport_->Deliver(1, {0x90, 0x40}, throughGroup);
    EXPECT_TRUE(pc::TakeMidiPinBytes(capture).empty());  // not running: not read
    ASSERT_EQ(pc::SetMidiPinState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    miniport_->Deliver(1, {0x90, 0x40, 0x7F}, throughGroup);
    EXPECT_EQ(pc::TakeMidiPinBytes(capture), (std::vector<UCHAR>{0x90, 0x40, 0x7F}));
  }
  for (KIRQL irql : miniport_->records[1].readIrqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
  EXPECT_GE(miniport_->services.load(), 2);
}

// The stream takes 2 bytes per Write: of the first 4 bytes, 2 are taken at once, and the next 3
// are not offered at all because 2 are still waiting. The loop flushes DPCs every 100
// microseconds, for at most 20000 rounds, until nothing is pending. Seven bytes at 2 per call need
// at least 4 writes, the first from the caller at PASSIVE_LEVEL and the last from the DPC.
TEST_F(PortMidiTest, BytesAStreamCannotTakeAreRetriedFromTheDpcInOrder) {
  pc::MidiPin* render = Open(0);
  ASSERT_EQ(pc::SetMidiPinState(render, KSSTATE_RUN), STATUS_SUCCESS);
  miniport_->records[0].takePerWrite = 2;
  const std::vector<UCHAR> bytes = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(pc::WriteMidiPin(render, bytes.data(), 4), 2u);
  EXPECT_EQ(pc::WriteMidiPin(render, bytes.data() + 4, 3), 0u);  // behind what is still waiting
  for (int i = 0; i < 20000 && pc::MidiPinPendingWrite(render) != 0; ++i) {
    KeFlushQueuedDpcs();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_EQ(pc::MidiPinPendingWrite(render), 0u);
  EXPECT_EQ(miniport_->records[0].written, bytes);
  const auto& irqls = miniport_->records[0].writeIrqls;
  ASSERT_GE(irqls.size(), 4u);
  EXPECT_EQ(irqls.front(), PASSIVE_LEVEL);
  EXPECT_EQ(irqls.back(), DISPATCH_LEVEL);
}

}  // namespace
