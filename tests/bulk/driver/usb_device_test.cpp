// CUSBCL against simulated devices on the simulated bus: descriptor reads at each speed and their error
// answers, configuration and alternate settings, control requests, bulk transfers, abort, reset, unplug.
#include "drivers/bulk/usb_device.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb/host_controller.h"
#include "sim/devices/fixtures.h"
#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace {

using platform::usb::CompletionMode;
using platform::usb::HostController;
using platform::usb::PlugOptions;
using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using sim::devices::ControlFault;
using sim::devices::ControlResult;
using sim::devices::RequestMatch;
using sim::devices::SimUsbDevice;
namespace fixtures = sim::devices::fixtures;

// Gives the label that SCOPED_TRACE prints for each pass of the two-mode loops.
constexpr const char* ModeName(CompletionMode mode) { return mode == CompletionMode::Dpc ? "dpc" : "inline"; }

// Records every transfer callback; waits on data, not on time.
class Completions {
 public:
  struct Call {
    NTSTATUS status;
    ULONG bytes;
    PVOID context;
    ULONG duration;
  };

  // Runs on whatever thread completes the transfer, a DPC included. The owner is recovered from
  // the per-submission context, and the call is recorded under the lock before any waiter is
  // woken.
  static void Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration) {
    auto* self = static_cast<Tagged*>(context)->owner;
    std::lock_guard guard(self->lock_);
    self->calls_.push_back({status, bytes, context, duration});
    self->changed_.notify_all();
  }

  // A per-submission context that leads back here.
  struct Tagged {
    Completions* owner;
    int id;
  };
  // The contexts are owned by unique_ptr, so their addresses stay valid while the vector grows,
  // for as long as this object lives. The object must outlive every transfer that was given one of
  // them.
  Tagged* Context(int id) {
    tags_.push_back(std::make_unique<Tagged>(Tagged{this, id}));
    return tags_.back().get();
  }

  // Blocks until at least `count` callbacks have arrived, then returns a copy of all of them in
  // arrival order, not just the first `count`.
  std::vector<Call> WaitFor(size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return calls_.size() >= count; });
    return calls_;
  }
  size_t Count() {
    std::lock_guard guard(lock_);
    return calls_.size();
  }
  // Reads the id back from the context pointer that the callback stored.
  static int Id(const Call& call) { return static_cast<Tagged*>(call.context)->id; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<std::unique_ptr<Tagged>> tags_;
};

// Sees every URB as it completes, before it is freed.
class WatchedUsb : public CUSBCL {
 public:
  // Records the URB's flags before passing it to the base class, so completion behaves exactly as
  // in CUSBCL.
  NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context) override {
    std::lock_guard guard(lock);
    flags.push_back(urb->UrbBulkOrInterruptTransfer.TransferFlags);
    return CUSBCL::OnTransferComplete(irpStatus, urb, context);
  }
  std::mutex lock;
  std::vector<ULONG> flags;
};

class UsbDeviceTest : public blk_test::DriverTest {
 protected:
  // The bus, and every device plugged under it, is destroyed before the base fixture's teardown
  // runs.
  void TearDown() override {
    bus_.reset();
    blk_test::DriverTest::TearDown();
  }

  PDEVICE_OBJECT Plug(std::shared_ptr<SimUsbDevice> device, CompletionMode mode = CompletionMode::Dpc,
                      bool capabilities = true) {
    // The bus is created lazily. Looping tests reset it per case so that each case plugs into a
    // fresh controller.
    if (!bus_) bus_ = std::make_unique<HostController>();
    device_ = std::move(device);
    PlugOptions options;
    options.completion = mode;
    options.capabilityQueriesSupported = capabilities;
    options.reportToPnp = false;  // the driver's USB layer alone, straight on the PDO
    return bus_->Plug(device_, options);
  }

  // Lists the setup packets seen on this device's wire since it was last cleared. Tests clear it
  // to look at one request at a time.
  std::vector<SetupPacket> Wire() { return bus_->WireOf(device_).Setups(); }
  size_t WireSize() { return bus_->WireOf(device_).Size(); }

  // The interface list the audio layer builds: alternate setting 0 of every interface.
  static std::vector<USBD_INTERFACE_LIST_ENTRY> InterfaceList(CUSBCL& usb) {
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = usb.ConfigurationDescriptor();
    // Picks alternate setting 0 of each interface number from 0 to bNumInterfaces - 1, with class,
    // subclass and protocol left as wildcards (-1).
    for (LONG number = 0; number < configuration->bNumInterfaces; ++number) {
      PUSB_INTERFACE_DESCRIPTOR interface =
          USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0, -1, -1, -1);
      if (interface != nullptr) list.push_back({interface, nullptr});
    }
    // The list ends with a null entry, and callers pass its size minus this terminator as the
    // interface count.
    list.push_back({nullptr, nullptr});
    return list;
  }

  // Init, configuration with every interface at alternate setting 0, then the streaming settings.
  void Configure(CUSBCL& usb) {
    // Init must come first, because ConfigurationRequest works from the configuration descriptor
    // that Init reads.
    ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);
    auto list = InterfaceList(usb);
    ASSERT_EQ(usb.ConfigurationRequest(list.data(), static_cast<ULONG>(list.size() - 1)), STATUS_SUCCESS);
    // Alternate setting 0 has no endpoints, so the streaming pipes exist only after setting 1 is
    // selected.
    ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 1), STATUS_SUCCESS);
    ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioCaptureInterface, 1), STATUS_SUCCESS);
  }

  std::unique_ptr<HostController> bus_;
  std::shared_ptr<SimUsbDevice> device_;
};

SetupPacket GetDescriptorSetup(UCHAR type, UCHAR index, USHORT language, USHORT length) {
  // 0x80 is a standard device-to-host request addressed to the device; wValue carries the type in
  // its high byte and the index in its low byte, so the string descriptor 0 read has wValue
  // 0x0300.
  return {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8 | index), language, length};
}

// --- Init: descriptors and speed ---

TEST_F(UsbDeviceTest, InitReadsIdentityConfigurationAndLanguagesAtEachSpeed) {
  struct Case {
    UsbSpeed speed;
    CompletionMode mode;
    bool capabilities;
    bool highSpeed;
    bool superSpeed;
  };
  const Case cases[] = {
      {UsbSpeed::Full, CompletionMode::Dpc, true, false, false},
      {UsbSpeed::High, CompletionMode::Dpc, true, true, false},
      {UsbSpeed::Super, CompletionMode::Dpc, true, true, true},
      {UsbSpeed::Full, CompletionMode::Inline, true, false, false},
      {UsbSpeed::High, CompletionMode::Inline, true, true, false},
      {UsbSpeed::Super, CompletionMode::Inline, true, true, true},
      // A stack that cannot answer the capability query means full speed, and Init still succeeds.
      {UsbSpeed::High, CompletionMode::Dpc, false, false, false},
      {UsbSpeed::Super, CompletionMode::Inline, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::usb::SpeedName(c.speed)) + ", " + ModeName(c.mode) +
                 (c.capabilities ? "" : ", no capability queries"));
    // Each case gets a new bus, because a device is plugged only once per controller here.
    bus_.reset();
    const auto expected = fixtures::BulkAudioDescriptors(c.speed);
    PDEVICE_OBJECT pdo = Plug(fixtures::MakeBulkAudioDevice(c.speed), c.mode, c.capabilities);
    CUSBCL usb;
    ASSERT_EQ(usb.Init(pdo, 0), STATUS_SUCCESS);
    EXPECT_EQ(usb.IsHighSpeed(), c.highSpeed);
    EXPECT_EQ(usb.IsSuperSpeed(), c.superSpeed);
    // A device descriptor is 18 bytes long, and all of them must match the fixture.
    EXPECT_EQ(std::memcmp(&usb.DeviceDescriptor(), expected.device.data(), 18), 0);
    EXPECT_EQ(usb.DeviceDescriptor().idVendor, fixtures::kBulkAudioVendorId);
    EXPECT_EQ(usb.DeviceDescriptor().idProduct, fixtures::kBulkAudioProductId);
    const auto& configuration = expected.configurations[0];
    ASSERT_NE(usb.ConfigurationDescriptor(), nullptr);
    ASSERT_EQ(usb.ConfigurationDescriptor()->wTotalLength, configuration.size());
    EXPECT_EQ(std::memcmp(usb.ConfigurationDescriptor(), configuration.data(), configuration.size()), 0);
    // Bit 5 of bmAttributes, byte 7 of the configuration descriptor, is the remote-wakeup flag.
    EXPECT_EQ(usb.RemoteWakeup(), (configuration[7] >> 5) & 1u);
    // 4 bytes: the 2-byte header plus one 16-bit language ID.
    ASSERT_EQ(usb.LanguagesLength(), 4u);
    EXPECT_EQ(usb.Languages()->bString[0], USB_LANGUAGE_ENGLISH_US);
    EXPECT_EQ(usb.IoCount(), 0u);

    const auto total = static_cast<USHORT>(configuration.size());
    // Init reads the device descriptor, the 9-byte configuration header to learn wTotalLength, and
    // then the whole configuration. It reads string descriptor 0 twice, first for its bLength and
    // then in full; with one language both reads are 4 bytes.
    const std::vector<SetupPacket> wire = {
        GetDescriptorSetup(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18),
        GetDescriptorSetup(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9),
        GetDescriptorSetup(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total),
        GetDescriptorSetup(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 4),
        GetDescriptorSetup(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 4),
    };
    EXPECT_EQ(Wire(), wire);
  }
}

TEST_F(UsbDeviceTest, InitWithZeroIrpsPreallocatesTen) {
  struct Case {
    ULONG requested;
    size_t allocated;
  };
  // A request of 0 preallocates 10 IRPs, and any other count is taken as given, including 1.
  const Case cases[] = {{0, 10}, {1, 1}, {11, 11}};
  for (const auto& c : cases) {
    bus_.reset();
    // Inline completion: the I/O manager has freed each synchronous request's IRP before the call returns,
    // so the count shows only the layer's own IRPs.
    PDEVICE_OBJECT pdo = Plug(fixtures::MakeBulkAudioDevice(), CompletionMode::Inline);
    const size_t before = platform::km::io::CountIrps().allocated;
    {
      CUSBCL usb;
      ASSERT_EQ(usb.Init(pdo, c.requested), STATUS_SUCCESS);
      EXPECT_EQ(platform::km::io::CountIrps().allocated - before, c.allocated) << c.requested;
    }
    // Destroying the object frees every IRP it allocated.
    EXPECT_EQ(platform::km::io::CountIrps().allocated, before) << c.requested;
  }
}

// Configuration bytes of the fixture with wTotalLength replaced (first 9 bytes or whole).
std::vector<UCHAR> WithTotalLength(std::vector<UCHAR> bytes, USHORT total) {
  // wTotalLength is bytes 2 and 3, stored little-endian; a total of 0x0123 becomes bytes 0x23,
  // 0x01.
  bytes[2] = static_cast<UCHAR>(total & 0xFF);
  bytes[3] = static_cast<UCHAR>(total >> 8);
  return bytes;
}

TEST_F(UsbDeviceTest, InitRefusesBadDescriptorAnswers) {
  const auto configuration = fixtures::BulkAudioDescriptors(UsbSpeed::High).configurations[0];
  const auto total = static_cast<USHORT>(configuration.size());
  const auto configHeader = std::vector<UCHAR>(configuration.begin(), configuration.begin() + 9);
  struct Case {
    const char* what;
    std::vector<ControlFault> faults;
    NTSTATUS status;
  };
  const auto device = RequestMatch::GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE);
  const auto config = RequestMatch::GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE);
  const auto string0 = RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0);
  // A stalled read makes Init fail with STATUS_UNSUCCESSFUL. Too few bytes, or lengths that
  // disagree, give STATUS_NOT_SUPPORTED. After(1) lets the first matching request through and
  // faults the later ones, which targets the second read of the configuration or of string 0.
  const Case cases[] = {
      {"device descriptor stalled", {ControlFault::Stall(device)}, STATUS_UNSUCCESSFUL},
      {"device descriptor short", {ControlFault::Short(device, 8)}, STATUS_NOT_SUPPORTED},
      {"configuration header stalled", {ControlFault::Stall(config)}, STATUS_UNSUCCESSFUL},
      {"configuration header short", {ControlFault::Short(config, 5)}, STATUS_NOT_SUPPORTED},
      {"full configuration short", {ControlFault::Short(config, total - 1).After(1)}, STATUS_NOT_SUPPORTED},
      {"full configuration stalled", {ControlFault::Stall(config).After(1)}, STATUS_UNSUCCESSFUL},
      {"second read reports a larger wTotalLength",
       {ControlFault::Replace(config, WithTotalLength(configuration, total + 16)).After(1)},
       STATUS_NOT_SUPPORTED},
      {"second read reports a smaller wTotalLength",
       {ControlFault::Replace(config, WithTotalLength(configuration, total - 9)).After(1)},
       STATUS_NOT_SUPPORTED},
      {"wTotalLength below the header",
       {ControlFault::Replace(config, WithTotalLength(configHeader, 4))},
       STATUS_NOT_SUPPORTED},
      {"wTotalLength zero",
       {ControlFault::Replace(config, WithTotalLength(configHeader, 0))},
       STATUS_NOT_SUPPORTED},
      {"no string descriptors", {ControlFault::Stall(string0)}, STATUS_UNSUCCESSFUL},
      {"string 0 short", {ControlFault::Short(string0, 2)}, STATUS_NOT_SUPPORTED},
      {"string 0 bLength 2", {ControlFault::Replace(string0, {2, 3, 0x09, 0x04})}, STATUS_NOT_SUPPORTED},
      {"string 0 bLength 3", {ControlFault::Replace(string0, {3, 3, 0x09, 0x04})}, STATUS_NOT_SUPPORTED},
      {"string 0 bLength odd", {ControlFault::Replace(string0, {5, 3, 0x09, 0x04})}, STATUS_NOT_SUPPORTED},
      {"string 0 second read stalled", {ControlFault::Stall(string0).After(1)}, STATUS_UNSUCCESSFUL},
      {"string 0 second read without a language",
       {ControlFault::Short(string0, 3).After(1)},
       STATUS_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    bus_.reset();
    auto model = fixtures::MakeBulkAudioDevice();
    for (const auto& fault : c.faults) model->AddFault(fault);
    PDEVICE_OBJECT pdo = Plug(model, CompletionMode::Inline);
    // The IRP count is taken after plugging, so any difference afterwards belongs to CUSBCL alone.
    const size_t irps = platform::km::io::CountIrps().allocated;
    {
      CUSBCL usb;
      EXPECT_EQ(usb.Init(pdo, 0), c.status) << c.what;
      EXPECT_EQ(usb.IoCount(), 0u) << c.what;
    }
    // Whatever step failed, Init must leave no pool block behind once the object is gone.
    EXPECT_TRUE(blk_test::DriverBlocks().empty()) << c.what << "\n"
                                                  << blk_test::Describe(blk_test::DriverBlocks());
    EXPECT_EQ(platform::km::io::CountIrps().allocated, irps) << c.what;
  }
}

TEST_F(UsbDeviceTest, SecondLanguageTableReadIsBoundedByWhatArrived) {
  // The header promises two languages; the second read delivers one: only that one is a language.
  auto model = fixtures::MakeBulkAudioDevice();
  const auto string0 = RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0);
  // Times(1) affects only the first read, whose bLength of 6 promises two language IDs; every
  // later read delivers 4 bytes, which hold only the first.
  model->AddFault(ControlFault::Replace(string0, {6, 3, 0x09, 0x04, 0x07, 0x04}).Times(1));
  model->AddFault(ControlFault::Replace(string0, {6, 3, 0x09, 0x04}).After(1));
  PDEVICE_OBJECT pdo = Plug(model);
  CUSBCL usb;
  ASSERT_EQ(usb.Init(pdo, 0), STATUS_SUCCESS);
  // The stored table is bounded by the bytes that actually arrived (4), not by the bLength of 6
  // from the header.
  EXPECT_EQ(usb.LanguagesLength(), 4u);
  UCHAR buffer[64];
  // The language that was promised but never delivered is refused like any unlisted one.
  EXPECT_EQ(usb.GetStringDescriptor(0x0407, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb.GetStringDescriptor(0x0409, buffer, sizeof(buffer)), STATUS_SUCCESS);
}

TEST_F(UsbDeviceTest, PoolFailuresDuringInitLeaveNothingBehind) {
  PDEVICE_OBJECT pdo = Plug(fixtures::MakeBulkAudioDevice());
  // Every allocation Init makes, failed in turn, until one run needs no failure.
  for (ULONG nth = 1; nth < 64; ++nth) {
    NTSTATUS status;
    {
      platform::km::pool::ScopedFailures failures;
      platform::km::pool::FailNth(nth);
      CUSBCL usb;
      status = usb.Init(pdo, 2);
      if (platform::km::pool::FailuresInjected() == 0) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        break;
      }
    }
    // The scope has closed, so the CUSBCL destructor has run, and nothing it allocated may remain.
    EXPECT_TRUE(blk_test::DriverBlocks().empty()) << nth;
  }
}

// --- strings ---

TEST_F(UsbDeviceTest, GetStringDescriptorChoosesTheLanguage) {
  auto model = fixtures::MakeBulkAudioDevice();
  auto strings = fixtures::BulkAudioStrings();
  strings.languages = {0x0409, 0x0407};
  strings.Set(fixtures::kBulkAudioSerialIndex, u"SERIAL-DE", 0x0407);
  model->SetStrings(strings);
  Plug(model);
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);
  const UCHAR serial = usb.DeviceDescriptor().iSerialNumber;
  ASSERT_EQ(serial, fixtures::kBulkAudioSerialIndex);

  struct Case {
    const char* what;
    USHORT language;
    ULONG length;
    bool nullBuffer;
    NTSTATUS status;
    USHORT wireLanguage;  // 0: no request may reach the bus
    std::u16string text;
  };
  // Language 0 means the first listed language. An unlisted language, a buffer under 4 bytes or no
  // buffer at all is refused before anything is sent, and wLength on the wire is the caller's
  // buffer length.
  const Case cases[] = {
      {"language 0 is the first listed", 0, 64, false, STATUS_SUCCESS, 0x0409, fixtures::kBulkAudioSerial},
      {"first language named", 0x0409, 64, false, STATUS_SUCCESS, 0x0409, fixtures::kBulkAudioSerial},
      {"second language named", 0x0407, 64, false, STATUS_SUCCESS, 0x0407, u"SERIAL-DE"},
      {"unlisted language", 0x040C, 64, false, STATUS_UNSUCCESSFUL, 0, u""},
      {"buffer below 4 bytes", 0, 3, false, STATUS_UNSUCCESSFUL, 0, u""},
      {"no buffer", 0, 64, true, STATUS_UNSUCCESSFUL, 0, u""},
  };
  for (const auto& c : cases) {
    bus_->WireOf(device_).Clear();
    UCHAR buffer[64] = {};
    EXPECT_EQ(usb.GetStringDescriptor(c.language, c.nullBuffer ? nullptr : buffer, c.length), c.status)
        << c.what;
    if (c.wireLanguage == 0) {
      EXPECT_EQ(WireSize(), 0u) << c.what;
      continue;
    }
    const std::vector<SetupPacket> wire = {GetDescriptorSetup(USB_STRING_DESCRIPTOR_TYPE, serial,
                                                              c.wireLanguage, static_cast<USHORT>(c.length))};
    EXPECT_EQ(Wire(), wire) << c.what;
    // A string descriptor's bLength is the 2-byte header plus two bytes for each UTF-16 character.
    EXPECT_EQ(buffer[0], 2 + 2 * c.text.size()) << c.what;
    EXPECT_EQ(buffer[1], USB_STRING_DESCRIPTOR_TYPE) << c.what;
    EXPECT_EQ(std::memcmp(buffer + 2, c.text.data(), 2 * c.text.size()), 0) << c.what;
  }
}

// --- configuration and alternate settings ---

TEST_F(UsbDeviceTest, SelectionsGiveFreshPipes) {
  // At super speed the bulk endpoints report a maximum packet size of 1024.
  Plug(fixtures::MakeBulkAudioDevice(UsbSpeed::Super));
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);
  auto list = InterfaceList(usb);
  ASSERT_EQ(usb.ConfigurationRequest(list.data(), static_cast<ULONG>(list.size() - 1)), STATUS_SUCCESS);
  EXPECT_NE(usb.ConfigurationHandle(), nullptr);
  // Alternate setting 0 has no endpoints.
  EXPECT_EQ(usb.FindPipe(fixtures::kBulkAudioRenderEndpoint), nullptr);
  EXPECT_EQ(usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint), nullptr);

  ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 1), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION render = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint);
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(render->MaximumPacketSize, 1024);
  EXPECT_EQ(usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint), nullptr);
  EXPECT_EQ(device_->AlternateSetting(fixtures::kBulkAudioRenderInterface), 1);
  const USBD_PIPE_HANDLE first = render->PipeHandle;

  // Selecting the same setting again makes the earlier pipe handle stale; callers must look the
  // pipe up again after every SelectAlternate.
  ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 1), STATUS_SUCCESS);
  render = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint);
  ASSERT_NE(render, nullptr);
  EXPECT_NE(render->PipeHandle, first);

  // Going back to setting 0 removes the pipe from the table and also changes the device's actual
  // setting.
  ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 0), STATUS_SUCCESS);
  EXPECT_EQ(usb.FindPipe(fixtures::kBulkAudioRenderEndpoint), nullptr);
  EXPECT_EQ(device_->AlternateSetting(fixtures::kBulkAudioRenderInterface), 0);
}

TEST_F(UsbDeviceTest, SelectAlternateRefusals) {
  Plug(fixtures::MakeBulkAudioDevice());
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);
  // Before any configuration nothing is stored.
  EXPECT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 1), STATUS_INVALID_PARAMETER);

  // Only the render interface is configured.
  PUSB_CONFIGURATION_DESCRIPTOR configuration = usb.ConfigurationDescriptor();
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(configuration, configuration, fixtures::kBulkAudioRenderInterface,
                                           0, -1, -1, -1),
       nullptr},
      {nullptr, nullptr}};
  ASSERT_EQ(usb.ConfigurationRequest(list, 1), STATUS_SUCCESS);
  ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioRenderInterface, 1), STATUS_SUCCESS);
  const USBD_PIPE_HANDLE handle = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint)->PipeHandle;

  struct Case {
    const char* what;
    UCHAR interfaceNumber;
    UCHAR alternate;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"interface not configured", fixtures::kBulkAudioCaptureInterface, 1, STATUS_INVALID_PARAMETER},
      {"interface not in the device", 9, 0, STATUS_INVALID_PARAMETER},
      {"alternate setting not in the descriptor", fixtures::kBulkAudioRenderInterface, 7,
       STATUS_INVALID_PARAMETER},
  };
  // The wire size is taken before the refusals, so any request they sent would show up as growth.
  const size_t wire = WireSize();
  for (const auto& c : cases) {
    EXPECT_EQ(usb.SelectAlternate(c.interfaceNumber, c.alternate), c.status) << c.what;
    // Nothing changed: the same pipe, no request on the wire.
    ASSERT_NE(usb.FindPipe(fixtures::kBulkAudioRenderEndpoint), nullptr) << c.what;
    EXPECT_EQ(usb.FindPipe(fixtures::kBulkAudioRenderEndpoint)->PipeHandle, handle) << c.what;
    EXPECT_EQ(WireSize(), wire) << c.what;
  }
}

TEST_F(UsbDeviceTest, ConfigurationWithoutADescriptorIsRefused) {
  Plug(fixtures::MakeBulkAudioDevice());
  CUSBCL usb;  // never initialised
  USBD_INTERFACE_LIST_ENTRY list[] = {{nullptr, nullptr}};
  // Without Init there is no configuration descriptor, so configuration and selection fail and no
  // pipe can be found.
  EXPECT_EQ(usb.ConfigurationRequest(list, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb.SelectAlternate(1, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usb.FindPipe(0x01), nullptr);
}

// --- control requests ---

TEST_F(UsbDeviceTest, BuildControlRequestRefusesBeforeTheBus) {
  Plug(fixtures::MakeBulkAudioDevice());
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);
  UCHAR data[8] = {};
  struct Case {
    const char* what;
    UCHAR bmRequestType;
    USHORT wLength;
    bool withData;
  };
  // Only class (0x20) and vendor (0x40) requests to recipients 0 to 3 are accepted. A data stage
  // needs a buffer, in either direction.
  const Case cases[] = {
      {"standard, device", 0x00, 0, false},
      {"standard, interface, in", 0x81, 8, true},
      {"reserved type", 0x60, 0, false},
      {"reserved type, in", 0xE1, 8, true},
      {"class, recipient 4", 0x24, 0, false},
      {"vendor, recipient 31", 0x5F, 0, false},
      {"vendor, recipient 5, in", 0xC5, 8, true},
      {"data stage without a buffer", 0x41, 8, false},
      {"in data stage without a buffer", 0xA1, 1, false},
  };
  for (const auto& c : cases) {
    // transferred is preset to a nonzero value to show that a refusal still zeroes it.
    ULONG transferred = 99;
    EXPECT_EQ(usb.BuildControlRequest(c.bmRequestType, 1, 2, 3, c.wLength, c.withData ? data : nullptr,
                                      &transferred),
              STATUS_INVALID_PARAMETER)
        << c.what;
    EXPECT_EQ(transferred, 0u) << c.what;
  }
  // Five packets: exactly Init's descriptor reads. None of the refused requests reached the bus.
  EXPECT_EQ(WireSize(), 5u);  // Init's reads only
}

TEST_F(UsbDeviceTest, BuildControlRequestReachesTheWireAsAsked) {
  auto model = fixtures::MakeBulkAudioDevice();
  std::vector<UCHAR> received;
  // IN requests are answered with 0x30, 0x31, and so on; OUT data is recorded so the test can
  // compare it with what was sent.
  auto answer = [&received](const SetupPacket& setup, std::span<UCHAR> data) {
    if (setup.IsIn()) {
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0x30 + i);
    } else {
      received.assign(data.begin(), data.end());
    }
    return ControlResult::Ok(static_cast<ULONG>(data.size()));
  };
  model->SetClassHandler(answer);
  model->SetVendorHandler(answer);
  Plug(model);
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);

  // Every type and recipient the layer accepts, in both directions; the bus builds bmRequestType from the
  // URB function and the direction flag, so the wire shows which function was chosen.
  const UCHAR types[] = {0x20, 0x40};
  // 2 types x 4 recipients x 2 directions: 16 requests, each of which must reach the wire
  // unchanged.
  for (UCHAR type : types) {
    for (UCHAR recipient = 0; recipient < 4; ++recipient) {
      for (UCHAR direction : {UCHAR{0x00}, UCHAR{0x80}}) {
        const UCHAR bmRequestType = direction | type | recipient;
        bus_->WireOf(device_).Clear();
        received.clear();
        UCHAR data[6] = {1, 2, 3, 4, 5, 6};
        ULONG transferred = 0;
        ASSERT_EQ(
            usb.BuildControlRequest(bmRequestType, 0x21, 0x1234, 0x5678, sizeof(data), data, &transferred),
            STATUS_SUCCESS)
            << std::hex << int{bmRequestType};
        const std::vector<SetupPacket> wire = {{bmRequestType, 0x21, 0x1234, 0x5678, sizeof(data)}};
        EXPECT_EQ(Wire(), wire) << std::hex << int{bmRequestType};
        EXPECT_EQ(transferred, sizeof(data));
        if (direction != 0) {
          EXPECT_EQ(data[0], 0x30);
          EXPECT_EQ(data[5], 0x35);
        } else {
          EXPECT_EQ(received, std::vector<UCHAR>({1, 2, 3, 4, 5, 6}));
        }
      }
    }
  }
  // Without a data stage.
  bus_->WireOf(device_).Clear();
  // The transferred pointer is left out, so no count is reported; with no data stage, wLength is
  // 0.
  EXPECT_EQ(usb.BuildControlRequest(0x41, 0, 3, 1, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>({{0x41, 0, 3, 1, 0}}));
  // Control requests are synchronous, so nothing remains counted once they return.
  EXPECT_EQ(usb.IoCount(), 0u);
}

TEST_F(UsbDeviceTest, BuildControlRequestReportsWhatTheDeviceAnswered) {
  auto model = fixtures::MakeBulkAudioDevice();
  ULONG answerLength = 0;
  model->SetClassHandler([&answerLength](const SetupPacket&, std::span<UCHAR> data) {
    for (size_t i = 0; i < answerLength && i < data.size(); ++i) data[i] = 0xA5;
    return ControlResult::Ok(answerLength);
  });
  // Only bRequest 0x85 with type 0xA1 stalls, so the other cases go to the class handler.
  model->AddFault(ControlFault::Stall(RequestMatch::Request(0xA1, 0x85)));
  Plug(model);
  CUSBCL usb;
  ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS);

  struct Case {
    const char* what;
    UCHAR bRequest;
    ULONG answer;
    NTSTATUS status;
    ULONG transferred;
  };
  // transferred reports what the device returned, which may be short or zero; a stall gives
  // STATUS_UNSUCCESSFUL and 0.
  const Case cases[] = {
      {"full answer", 0x81, 8, STATUS_SUCCESS, 8},
      {"short answer", 0x81, 3, STATUS_SUCCESS, 3},
      {"empty answer", 0x81, 0, STATUS_SUCCESS, 0},
      {"stalled", 0x85, 8, STATUS_UNSUCCESSFUL, 0},
  };
  for (const auto& c : cases) {
    answerLength = c.answer;
    UCHAR data[8] = {};
    ULONG transferred = 1234;
    EXPECT_EQ(usb.BuildControlRequest(0xA1, c.bRequest, 0x0100, 0x0A00, sizeof(data), data, &transferred),
              c.status)
        << c.what;
    EXPECT_EQ(transferred, c.transferred) << c.what;
    for (ULONG i = 0; i < sizeof(data); ++i)
      EXPECT_EQ(data[i], i < c.transferred ? 0xA5 : 0) << c.what << " " << i;
  }
}

// --- bulk transfers ---

TEST_F(UsbDeviceTest, BulkTransfersInAndOutReuseTheirIrps) {
  for (CompletionMode mode : {CompletionMode::Dpc, CompletionMode::Inline}) {
    SCOPED_TRACE(ModeName(mode));
    bus_.reset();
    Plug(fixtures::MakeBulkAudioDevice(), mode);
    Completions completions;
    {
      WatchedUsb usb;
      Configure(usb);
      PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
      PUSBD_PIPE_INFORMATION render = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint);
      ASSERT_NE(capture, nullptr);
      ASSERT_NE(render, nullptr);
      const size_t irps = platform::km::io::CountIrps().allocated;

      std::vector<UCHAR> in(1024, 0);
      ASSERT_EQ(usb.SubmitInTransfer(capture, in.data(), 1024, Completions::Callback, completions.Context(1)),
                STATUS_SUCCESS);
      EXPECT_EQ(usb.IoCount(), 1u);
      // The device sees one pending IN transfer with the full 1024 bytes requested.
      EXPECT_EQ(device_->PendingLengths(fixtures::kBulkAudioCaptureEndpoint), std::vector<ULONG>({1024}));
      const std::vector<UCHAR> answer(700, 0x5A);
      ASSERT_TRUE(device_->CompleteIn(fixtures::kBulkAudioCaptureEndpoint, answer));
      auto calls = completions.WaitFor(1);
      EXPECT_EQ(calls[0].status, STATUS_SUCCESS);
      EXPECT_EQ(calls[0].bytes, 700u);  // a short inbound answer is fine: short transfers allowed
      // The duration reported for this bulk transfer is 0.
      EXPECT_EQ(calls[0].duration, 0u);
      EXPECT_EQ(in[699], 0x5A);
      // Exactly 700 bytes were written into the buffer; byte 700 keeps its initial zero.
      EXPECT_EQ(in[700], 0);

      std::vector<UCHAR> out(512);
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<UCHAR>(i);
      ASSERT_EQ(
          usb.SubmitBulkTransfer(render, out.data(), 512, 0, Completions::Callback, completions.Context(2)),
          STATUS_SUCCESS);
      // Returns the bytes the device took from the pending OUT transfer, if there is one.
      const auto taken = device_->CompleteOut(fixtures::kBulkAudioRenderEndpoint);
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(*taken, out);
      calls = completions.WaitFor(2);
      EXPECT_EQ(Completions::Id(calls[1]), 2);
      EXPECT_EQ(calls[1].status, STATUS_SUCCESS);
      EXPECT_EQ(calls[1].bytes, 512u);

      // Inbound URBs carry direction in, short-OK and the as-soon-as-possible flag; outbound only short-OK.
      std::lock_guard guard(usb.lock);
      EXPECT_EQ(usb.flags, std::vector<ULONG>({7, 2}));
      // Both transfers ran on preallocated IRPs. (Counted inline only: from a DPC the bus may still be
      // freeing the last synchronous request's IRP when the count is read.)
      if (mode == CompletionMode::Inline) {
        EXPECT_EQ(platform::km::io::CountIrps().allocated, irps);
      }
    }
  }
}

TEST_F(UsbDeviceTest, FailedTransferReportsItsStatusAndZeroBytes) {
  struct Case {
    const char* what;
    USBD_STATUS usbd;
    NTSTATUS status;
  };
  // A stall and an unresponsive device both map to STATUS_UNSUCCESSFUL, and a cancellation maps to
  // STATUS_CANCELLED. Each reports 0 bytes and leaves the buffer untouched.
  const Case cases[] = {
      {"stall", USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
      {"device not responding", USBD_STATUS_DEV_NOT_RESPONDING, STATUS_UNSUCCESSFUL},
      {"cancelled", USBD_STATUS_CANCELED, STATUS_CANCELLED},
  };
  // Inline completion: each IRP is back in the pool when the device's answer returns.
  Plug(fixtures::MakeBulkAudioDevice(), CompletionMode::Inline);
  CUSBCL usb;
  Configure(usb);
  PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
  const size_t irps = platform::km::io::CountIrps().allocated;
  Completions completions;
  size_t expected = 0;
  for (const auto& c : cases) {
    std::vector<UCHAR> in(512, 0xEE);
    ASSERT_EQ(usb.SubmitInTransfer(capture, in.data(), 512, Completions::Callback, completions.Context(0)),
              STATUS_SUCCESS);
    ASSERT_TRUE(device_->FailNext(fixtures::kBulkAudioCaptureEndpoint, c.usbd)) << c.what;
    // Calls accumulate across cases, so each case waits for one more than the last and checks the
    // newest.
    const auto calls = completions.WaitFor(++expected);
    EXPECT_EQ(calls.back().status, c.status) << c.what;
    EXPECT_EQ(calls.back().bytes, 0u) << c.what;
    EXPECT_EQ(in[0], 0xEE) << c.what;
    // The endpoint may be halted now; the next transfer needs a clean pipe.
    ASSERT_EQ(usb.ResetPipe(capture), STATUS_SUCCESS) << c.what;
  }
  // Every IRP went back to the pool and was used again: none was added.
  EXPECT_EQ(platform::km::io::CountIrps().allocated, irps);
  EXPECT_EQ(usb.IoCount(), 0u);
}

TEST_F(UsbDeviceTest, MoreTransfersThanIrpsGrowThePool) {
  // Inline completion: each IRP is back in the pool when the device's answer returns.
  Plug(fixtures::MakeBulkAudioDevice(), CompletionMode::Inline);
  Completions completions;
  const size_t before = platform::km::io::CountIrps().allocated;
  {
    CUSBCL usb;
    // Two IRPs are preallocated, so five concurrent transfers need three more.
    ASSERT_EQ(usb.Init(bus_->Pdo(device_), 2), STATUS_SUCCESS);
    auto list = InterfaceList(usb);
    ASSERT_EQ(usb.ConfigurationRequest(list.data(), static_cast<ULONG>(list.size() - 1)), STATUS_SUCCESS);
    ASSERT_EQ(usb.SelectAlternate(fixtures::kBulkAudioCaptureInterface, 1), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
    std::vector<std::vector<UCHAR>> buffers(5, std::vector<UCHAR>(64));
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(
          usb.SubmitInTransfer(capture, buffers[i].data(), 64, Completions::Callback, completions.Context(i)),
          STATUS_SUCCESS);
    // 2 preallocated + 3 added = 5, counted from before Init.
    EXPECT_EQ(platform::km::io::CountIrps().allocated - before, 5u);
    EXPECT_EQ(usb.IoCount(), 5u);
    const UCHAR byte[1] = {1};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(device_->CompleteIn(fixtures::kBulkAudioCaptureEndpoint, byte));
    const auto calls = completions.WaitFor(5);
    // Callbacks arrive in submission order, because the device completes the pending transfers in
    // order.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Completions::Id(calls[i]), i);
    // Kept for the next burst: five IRPs, and a second burst of five allocates none.
    EXPECT_EQ(platform::km::io::CountIrps().allocated - before, 5u);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(
          usb.SubmitInTransfer(capture, buffers[i].data(), 64, Completions::Callback, completions.Context(i)),
          STATUS_SUCCESS);
    EXPECT_EQ(platform::km::io::CountIrps().allocated - before, 5u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(device_->CompleteIn(fixtures::kBulkAudioCaptureEndpoint, byte));
    completions.WaitFor(10);
  }
  // Destruction frees every IRP, the preallocated ones and those added later.
  EXPECT_EQ(platform::km::io::CountIrps().allocated, before);
}

TEST_F(UsbDeviceTest, SubmissionRefusalsAndPoolFailures) {
  Plug(fixtures::MakeBulkAudioDevice(), CompletionMode::Inline);
  CUSBCL usb;
  Configure(usb);
  PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
  USBD_PIPE_INFORMATION isochronous = *capture;
  isochronous.PipeType = UsbdPipeTypeIsochronous;
  USBD_PIPE_INFORMATION control = *capture;
  control.PipeType = UsbdPipeTypeControl;
  UCHAR buffer[64];
  Completions completions;
  struct Case {
    const char* what;
    PUSBD_PIPE_INFORMATION pipe;
    ULONG failNth;  // 0: no pool failure
    NTSTATUS status;
  };
  // The pipe type is checked before any allocation. The transfer context is the first pool
  // allocation and the URB the second, so failNth 1 and 2 hit them in that order.
  const Case cases[] = {
      {"no pipe", nullptr, 0, STATUS_INVALID_PARAMETER},
      {"isochronous pipe", &isochronous, 0, STATUS_INVALID_PARAMETER},
      {"control pipe", &control, 0, STATUS_INVALID_PARAMETER},
      {"no context", capture, 1, STATUS_INSUFFICIENT_RESOURCES},
      {"no URB", capture, 2, STATUS_INSUFFICIENT_RESOURCES},
  };
  const size_t irps = platform::km::io::CountIrps().allocated;
  for (const auto& c : cases) {
    platform::km::pool::ScopedFailures failures;
    if (c.failNth != 0) platform::km::pool::FailNth(c.failNth);
    EXPECT_EQ(
        usb.SubmitInTransfer(c.pipe, buffer, sizeof(buffer), Completions::Callback, completions.Context(0)),
        c.status)
        << c.what;
  }
  // No refusal may leave a transfer pending, a callback run, an I/O counted or an IRP allocated.
  EXPECT_EQ(device_->PendingCount(fixtures::kBulkAudioCaptureEndpoint), 0u);
  EXPECT_EQ(completions.Count(), 0u);
  EXPECT_EQ(usb.IoCount(), 0u);
  EXPECT_EQ(platform::km::io::CountIrps().allocated, irps);
}

// --- abort, reset, unplug ---

TEST_F(UsbDeviceTest, AbortCompletesEveryPendingTransferBeforeItReturns) {
  for (CompletionMode mode : {CompletionMode::Dpc, CompletionMode::Inline}) {
    SCOPED_TRACE(ModeName(mode));
    bus_.reset();
    Plug(fixtures::MakeBulkAudioDevice(), mode);
    Completions completions;
    CUSBCL usb;
    Configure(usb);
    PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
    PUSBD_PIPE_INFORMATION render = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint);
    // Three capture transfers with ids 0 to 2 and one render transfer with id 9, so the abort's
    // callbacks can be told apart.
    std::vector<UCHAR> buffers[4];
    for (int i = 0; i < 3; ++i) {
      buffers[i].resize(512);
      ASSERT_EQ(usb.SubmitInTransfer(capture, buffers[i].data(), 512, Completions::Callback,
                                     completions.Context(i)),
                STATUS_SUCCESS);
    }
    buffers[3].resize(512);
    ASSERT_EQ(usb.SubmitBulkTransfer(render, buffers[3].data(), 512, 0, Completions::Callback,
                                     completions.Context(9)),
              STATUS_SUCCESS);

    ASSERT_EQ(usb.AbortPipe(capture), STATUS_SUCCESS);
    // Synchronous: the three callbacks ran before the abort returned; the render transfer is untouched.
    ASSERT_EQ(completions.Count(), 3u);
    for (const auto& call : completions.WaitFor(3)) {
      EXPECT_EQ(call.status, STATUS_CANCELLED);
      EXPECT_EQ(call.bytes, 0u);
      EXPECT_NE(Completions::Id(call), 9);
    }
    // Aborting one pipe leaves the other pipe's transfer pending on the device.
    EXPECT_EQ(device_->PendingCount(fixtures::kBulkAudioRenderEndpoint), 1u);
    // IoCount counts outstanding transfers: 4 submitted, 3 aborted.
    EXPECT_EQ(usb.IoCount(), 1u);
    ASSERT_EQ(usb.AbortPipe(render), STATUS_SUCCESS);
    EXPECT_EQ(completions.WaitFor(4).size(), 4u);
    EXPECT_EQ(usb.IoCount(), 0u);
  }
}

TEST_F(UsbDeviceTest, ResetPipeClearsAStall) {
  Plug(fixtures::MakeBulkAudioDevice());
  CUSBCL usb;
  Configure(usb);
  PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
  // The halted endpoint fails the next transfer, and stays halted until the pipe is reset.
  device_->StallEndpoint(fixtures::kBulkAudioCaptureEndpoint);
  Completions completions;
  UCHAR buffer[64];
  ASSERT_EQ(
      usb.SubmitInTransfer(capture, buffer, sizeof(buffer), Completions::Callback, completions.Context(1)),
      STATUS_SUCCESS);
  EXPECT_EQ(completions.WaitFor(1)[0].status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(device_->EndpointHalted(fixtures::kBulkAudioCaptureEndpoint));

  ASSERT_EQ(usb.ResetPipe(capture), STATUS_SUCCESS);
  EXPECT_FALSE(device_->EndpointHalted(fixtures::kBulkAudioCaptureEndpoint));
  ASSERT_EQ(
      usb.SubmitInTransfer(capture, buffer, sizeof(buffer), Completions::Callback, completions.Context(2)),
      STATUS_SUCCESS);
  const UCHAR data[4] = {9, 8, 7, 6};
  ASSERT_TRUE(device_->CompleteIn(fixtures::kBulkAudioCaptureEndpoint, data));
  const auto calls = completions.WaitFor(2);
  EXPECT_EQ(calls[1].status, STATUS_SUCCESS);
  EXPECT_EQ(calls[1].bytes, 4u);
}

TEST_F(UsbDeviceTest, PipeRequestRefusals) {
  Plug(fixtures::MakeBulkAudioDevice());
  CUSBCL usb;
  Configure(usb);
  PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
  USBD_PIPE_INFORMATION noHandle = *capture;
  noHandle.PipeHandle = nullptr;
  struct Case {
    const char* what;
    PUSBD_PIPE_INFORMATION pipe;
    KIRQL irql;
    NTSTATUS status;
  };
  // A null pipe or a null pipe handle gives STATUS_INVALID_PARAMETER; a call above PASSIVE_LEVEL
  // gives STATUS_UNSUCCESSFUL. Abort and reset answer the same way.
  const Case cases[] = {
      {"no pipe", nullptr, PASSIVE_LEVEL, STATUS_INVALID_PARAMETER},
      {"no pipe handle", &noHandle, PASSIVE_LEVEL, STATUS_INVALID_PARAMETER},
      {"at APC level", capture, APC_LEVEL, STATUS_UNSUCCESSFUL},
      {"at DISPATCH level", capture, DISPATCH_LEVEL, STATUS_UNSUCCESSFUL},
  };
  const size_t wire = WireSize();
  for (const auto& c : cases) {
    KIRQL old = PASSIVE_LEVEL;
    // Both calls run at the raised IRQL, and it is lowered only after them.
    if (c.irql != PASSIVE_LEVEL) KeRaiseIrql(c.irql, &old);
    const NTSTATUS abort = usb.AbortPipe(c.pipe);
    const NTSTATUS reset = usb.ResetPipe(c.pipe);
    if (c.irql != PASSIVE_LEVEL) KeLowerIrql(old);
    EXPECT_EQ(abort, c.status) << c.what;
    EXPECT_EQ(reset, c.status) << c.what;
  }
  // No refusal sent anything to the device.
  EXPECT_EQ(WireSize(), wire);
}

TEST_F(UsbDeviceTest, UnplugMidTransferFailsThePendingTransfer) {
  for (CompletionMode mode : {CompletionMode::Dpc, CompletionMode::Inline}) {
    SCOPED_TRACE(ModeName(mode));
    bus_.reset();
    Plug(fixtures::MakeBulkAudioDevice(), mode);
    Completions completions;
    CUSBCL usb;
    Configure(usb);
    PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
    PUSBD_PIPE_INFORMATION render = usb.FindPipe(fixtures::kBulkAudioRenderEndpoint);
    UCHAR in[512];
    UCHAR out[512] = {};
    ASSERT_EQ(usb.SubmitInTransfer(capture, in, sizeof(in), Completions::Callback, completions.Context(1)),
              STATUS_SUCCESS);
    ASSERT_EQ(
        usb.SubmitBulkTransfer(render, out, sizeof(out), 0, Completions::Callback, completions.Context(2)),
        STATUS_SUCCESS);
    // The hub takes the port away (and its PDO with it): nothing may be left in flight.
    bus_->Unplug(device_);
    // Both the IN and the OUT transfer complete with STATUS_NO_SUCH_DEVICE and 0 bytes.
    for (const auto& call : completions.WaitFor(2)) {
      EXPECT_EQ(call.status, STATUS_NO_SUCH_DEVICE);
      EXPECT_EQ(call.bytes, 0u);
    }
    EXPECT_EQ(usb.IoCount(), 0u);
  }
}

TEST_F(UsbDeviceTest, DeviceGoneFailsEveryLaterRequest) {
  // The device drops off the wire before the hub notices: the PDO is still there.
  Plug(fixtures::MakeBulkAudioDevice());
  Completions completions;
  CUSBCL usb;
  Configure(usb);
  PUSBD_PIPE_INFORMATION capture = usb.FindPipe(fixtures::kBulkAudioCaptureEndpoint);
  UCHAR buffer[512];
  ASSERT_EQ(
      usb.SubmitInTransfer(capture, buffer, sizeof(buffer), Completions::Callback, completions.Context(1)),
      STATUS_SUCCESS);
  // Unplugged() makes the device stop answering while its PDO stays on the bus.
  device_->Unplugged();
  EXPECT_EQ(completions.WaitFor(1)[0].status, STATUS_NO_SUCH_DEVICE);

  // Submission itself still succeeds; the failure arrives through the callback.
  ASSERT_EQ(
      usb.SubmitInTransfer(capture, buffer, sizeof(buffer), Completions::Callback, completions.Context(2)),
      STATUS_SUCCESS);
  const auto calls = completions.WaitFor(2);
  EXPECT_EQ(calls[1].status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(calls[1].bytes, 0u);
  UCHAR data[2];
  ULONG transferred = 7;
  // Synchronous requests fail directly with STATUS_NO_SUCH_DEVICE, and transferred is zeroed.
  EXPECT_EQ(usb.BuildControlRequest(0xC0, 1, 0, 0, sizeof(data), data, &transferred), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(transferred, 0u);
  EXPECT_EQ(usb.GetStringDescriptor(0, buffer, sizeof(buffer)), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(usb.IoCount(), 0u);
}

// --- pipe timing ---

TEST_F(UsbDeviceTest, PipeIntervalsAndDurations) {
  struct Case {
    const char* what;
    UsbSpeed speed;
    USBD_PIPE_TYPE type;
    UCHAR interval;
    ULONG packets;
    ULONG period;
    ULONG duration;
  };
  // At full speed the period is bInterval frames and the duration is packets x interval ms, so 3
  // packets every 4 frames last 12 ms. At high speed the period is 2^(bInterval-1) microframes and
  // the duration is rounded up to whole ms: 9 packets at 1 microframe give 9/8, which rounds to 2
  // ms.
  const Case cases[] = {
      {"full speed: frames as given", UsbSpeed::Full, UsbdPipeTypeIsochronous, 1, 10, 1, 10},
      {"full speed: 4 frames", UsbSpeed::Full, UsbdPipeTypeIsochronous, 4, 3, 4, 12},
      {"full speed: interval 0", UsbSpeed::Full, UsbdPipeTypeIsochronous, 0, 5, 0, 0},
      {"high speed: 2^0 microframes", UsbSpeed::High, UsbdPipeTypeIsochronous, 1, 8, 1, 1},
      {"high speed: 2^3 microframes", UsbSpeed::High, UsbdPipeTypeIsochronous, 4, 8, 8, 8},
      {"high speed: rounds up to whole ms", UsbSpeed::High, UsbdPipeTypeIsochronous, 1, 9, 1, 2},
      {"high speed: interval 16", UsbSpeed::High, UsbdPipeTypeIsochronous, 16, 1, 32768, 4096},
      {"high speed: interval 32, the largest shift", UsbSpeed::High, UsbdPipeTypeIsochronous, 32, 1,
       0x80000000u, 0x10000000u},
      {"high speed: interval 0 guarded", UsbSpeed::High, UsbdPipeTypeIsochronous, 0, 8, 1, 1},
      {"high speed: interval 33 guarded", UsbSpeed::High, UsbdPipeTypeIsochronous, 33, 1, 0x80000000u,
       0x10000000u},
      {"high speed: interval 255 guarded", UsbSpeed::High, UsbdPipeTypeIsochronous, 255, 1, 0x80000000u,
       0x10000000u},
      {"bulk pipes have no period", UsbSpeed::High, UsbdPipeTypeBulk, 4, 8, 0, 0},
      {"interrupt pipes have no period", UsbSpeed::Full, UsbdPipeTypeInterrupt, 4, 8, 0, 0},
  };
  for (const auto& c : cases) {
    bus_.reset();
    Plug(fixtures::MakeBulkAudioDevice(c.speed));
    CUSBCL usb;
    ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS) << c.what;
    USBD_PIPE_INFORMATION pipe{};
    pipe.PipeType = c.type;
    pipe.Interval = c.interval;
    EXPECT_EQ(usb.GetPipeInterval(&pipe), c.period) << c.what;
    EXPECT_EQ(usb.GetTransferDuration(c.packets, &pipe), c.duration) << c.what;
  }
  // A null pipe gives 0 even on an object that was never initialised.
  CUSBCL idle;
  EXPECT_EQ(idle.GetPipeInterval(nullptr), 0u);
  EXPECT_EQ(idle.GetTransferDuration(4, nullptr), 0u);
}

TEST_F(UsbDeviceTest, EndpointIntervalSupport) {
  struct Case {
    const char* what;
    UsbSpeed speed;
    UCHAR attributes;
    UCHAR interval;
    bool supported;
  };
  // Bulk and interrupt endpoints are accepted whatever their interval. Isochronous endpoints are
  // accepted up to interval 4 at high and super speed and up to 15 at full speed. The extra
  // attribute bit shown is accepted at interval 1.
  const Case cases[] = {
      {"bulk, any interval", UsbSpeed::High, USB_ENDPOINT_TYPE_BULK, 200, true},
      {"interrupt, any interval", UsbSpeed::Full, USB_ENDPOINT_TYPE_INTERRUPT, 255, true},
      {"high speed isochronous 4", UsbSpeed::High, USB_ENDPOINT_TYPE_ISOCHRONOUS, 4, true},
      {"high speed isochronous 5", UsbSpeed::High, USB_ENDPOINT_TYPE_ISOCHRONOUS, 5, false},
      {"high speed async isochronous 1", UsbSpeed::High, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, 1, true},
      {"full speed isochronous 15", UsbSpeed::Full, USB_ENDPOINT_TYPE_ISOCHRONOUS, 15, true},
      {"full speed isochronous 16", UsbSpeed::Full, USB_ENDPOINT_TYPE_ISOCHRONOUS, 16, false},
      {"super speed counts as high", UsbSpeed::Super, USB_ENDPOINT_TYPE_ISOCHRONOUS, 5, false},
  };
  for (const auto& c : cases) {
    bus_.reset();
    Plug(fixtures::MakeBulkAudioDevice(c.speed));
    CUSBCL usb;
    ASSERT_EQ(usb.Init(bus_->Pdo(device_), 0), STATUS_SUCCESS) << c.what;
    // The fields in order: bLength 7, the endpoint descriptor type, IN endpoint 1 (0x81), the
    // case's attributes, wMaxPacketSize 512, and the case's bInterval.
    USB_ENDPOINT_DESCRIPTOR endpoint{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, c.attributes, 512, c.interval};
    EXPECT_EQ(usb.IsEndpointIntervalSupported(&endpoint), c.supported) << c.what;
  }
}

}  // namespace
