/*
 * Builds and tears down a driven MIDI device for the tests. Start makes a device model, lets
 * `prepare` alter it and plugs it under a fixed instance id so the PnP manager starts the driver.
 * Stop closes every pin and releases every stream the fixture recorded, then unplugs the device.
 * Fdo, Port and Miniport walk down from the plugged PDO to the attached device, its "Midi"
 * subdevice and the miniport behind that port, and each yields null when a step is missing. Settle
 * polls a condition between DPC flushes.
 */
#include "tests/bulk/midi/midi_fixture.h"

#include <chrono>
#include <thread>

#include "platform/km/dpc.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"

namespace midi_test {

namespace {

constexpr char16_t kInstance[] = u"MIDI-TEST";
// With the 100 microsecond sleep each round, 20000 rounds give a condition at least about two
// seconds of sleeping before Settle reports false.
constexpr int kSettleRounds = 20000;

}  // namespace

std::vector<MidiPacket> Packets(std::initializer_list<std::array<UCHAR, 4>> packets) {
  return std::vector<MidiPacket>(packets.begin(), packets.end());
}

void MidiTest::TearDown() {
  // Stop runs before the base fixture's teardown, so pins, streams and the device are gone by the
  // time it runs.
  Stop();
  InstalledDriverTest::TearDown();
}

NTSTATUS MidiTest::Start(const MidiSpec& spec, UsbSpeed speed, const std::function<void(UsbMidiDevice&)>& prepare) {
  // Stopping first lets a test call Start again, as the filter test does once per cable count,
  // with the old device unplugged and its pins and streams closed.
  Stop();
  sim::devices::DeviceIdentity identity;
  identity.vendorId = 0x3A7E;  // a vendor the installed driver serves
  identity.productId = 0x0001;
  device_ = sim::uac::MakeMidiDevice(spec, speed, identity);
  if (prepare) prepare(*device_);
  platform::usb::PlugOptions options;
  options.instanceId = kInstance;
  pdo_ = bus_->Plug(device_, options);
  platform::km::pnp::DeviceInfo info{};
  // A null PDO and a device the PnP manager cannot find both count as no device; otherwise the
  // result is the driver's own start status.
  if (pdo_ == nullptr || !platform::km::pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  return info.startStatus;
}

void MidiTest::Stop() {
  for (MidiPin* pin : pins_) platform::portcls::CloseMidiPin(pin);
  pins_.clear();
  for (IMiniportMidiStream* stream : streams_) stream->Release();
  streams_.clear();
  // Pins and streams are closed even when no device is plugged; only the unplug needs one.
  if (device_ == nullptr) return;
  bus_->Unplug(device_);
  device_.reset();
  pdo_ = nullptr;
}

PDEVICE_OBJECT MidiTest::Fdo() const { return pdo_ != nullptr ? IoGetAttachedDevice(pdo_) : nullptr; }

PUNKNOWN MidiTest::AdapterUnknown() const {
  PDEVICE_OBJECT fdo = Fdo();
  // With nothing attached, IoGetAttachedDevice returns the PDO itself, whose extension is not the
  // driver's, so that case yields null.
  return fdo != nullptr && fdo != pdo_ ? GetDeviceExtension(fdo)->adapterUnknown : nullptr;
}

PUNKNOWN MidiTest::Port() {
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr) return nullptr;
  for (const auto& s : platform::portcls::Subdevices(fdo))
    if (s.name == u"Midi") return s.port;
  return nullptr;
}

CUSBMidiMiniport* MidiTest::Miniport() {
  platform::portcls::PortView view{};
  if (Port() == nullptr || !platform::portcls::ViewPort(Port(), &view) || view.miniport == nullptr)
    return nullptr;
  IMiniportMidi* midi = nullptr;
  if (!NT_SUCCESS(view.miniport->QueryInterface(IID_IMiniportMidi, reinterpret_cast<void**>(&midi))))
    return nullptr;
  // Dropping the reference QueryInterface added makes the returned pointer borrowed, valid only
  // while the port lives.
  midi->Release();  // the port holds it
  return static_cast<CUSBMidiMiniport*>(midi);
}

MidiPin* MidiTest::OpenPin(ULONG pin) {
  MidiPin* opened = nullptr;
  // A failed open records a test failure and returns null without adding anything to pins_.
  EXPECT_EQ(platform::portcls::OpenMidiPin(Port(), pin, &opened), STATUS_SUCCESS);
  if (opened != nullptr) pins_.push_back(opened);
  return opened;
}

void MidiTest::ClosePin(MidiPin* pin) {
  // The pin leaves the list before it closes, so Stop does not close it a second time.
  std::erase(pins_, pin);
  platform::portcls::CloseMidiPin(pin);
}

NTSTATUS MidiTest::NewStream(ULONG pin, bool capture, IMiniportMidiStream** stream) {
  *stream = nullptr;
  PSERVICEGROUP group = nullptr;
  const NTSTATUS status =
      Miniport()->NewStream(stream, nullptr, NonPagedPoolNx, pin, capture ? TRUE : FALSE, nullptr, &group);
  // The service group is not used here, so its reference is dropped at once.
  if (group != nullptr) group->Release();
  // A stream that came back is recorded even if the status is a failure, so Stop still releases
  // it.
  if (*stream != nullptr) streams_.push_back(*stream);
  return status;
}

void MidiTest::Release(IMiniportMidiStream* stream) {
  std::erase(streams_, stream);
  stream->Release();
}

bool MidiTest::Settle(const std::function<bool()>& done) {
  for (int i = 0; i < kSettleRounds; ++i) {
    KeFlushQueuedDpcs();
    // Once it holds, the DPCs queued on the way there run before it is trusted.
    if (done()) {
      KeFlushQueuedDpcs();
      if (done()) return true;
    }
    // Leaves the port's retry timer and the DPC threads room to run; the bound only ends a hung test.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

IMiniportMidiStream* MidiTest::StreamAt(ULONG pin, bool capture, KSSTATE state) {
  IMiniportMidiStream* stream = nullptr;
  EXPECT_EQ(NewStream(pin, capture, &stream), STATUS_SUCCESS);
  if (stream == nullptr) return nullptr;
  // Steps one state at a time in KSSTATE order: KSSTATE_STOP takes no step, KSSTATE_RUN takes
  // ACQUIRE, PAUSE and RUN.
  for (ULONG s = KSSTATE_ACQUIRE; s <= static_cast<ULONG>(state); ++s)
    EXPECT_EQ(stream->SetState(static_cast<KSSTATE>(s)), STATUS_SUCCESS);
  return stream;
}

bool MidiTest::SettleCapture() {
  // Exactly one pending IN transfer means the capture loop has resubmitted after the last
  // completion.
  return Settle([&] { return Device().QueuedIn() == 0 && Device().PendingCount(Device().InEndpoint()) == 1; });
}

bool MidiTest::SettleRender() {
  return Settle([&] { return Miniport()->RenderEventCount() == 0 && Miniport()->PipeIdle(0); });
}

}  // namespace midi_test
