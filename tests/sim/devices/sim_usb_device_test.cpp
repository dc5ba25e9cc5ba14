/*
 * Drives one simulated high-speed bulk audio device through control requests, bulk transfers and
 * its test knobs. Ask sends a setup packet with a wLength-sized buffer and returns the status and
 * the bytes actually sent back. Submitted wraps a Transfer whose completion callback records the
 * status, the length and the call count. Bulk transfers stay pending until the test completes,
 * fails, aborts or stalls them, unless an endpoint source or sink is set, in which case Submit
 * completes them at once.
 */
#include "sim/devices/sim_usb_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/km/clock.h"

#include "sim/devices/fixtures.h"

namespace sim::devices {
namespace {

using platform::usb::Transfer;

struct Answer {
  USBD_STATUS status;
  Bytes data;
  bool operator==(const Answer&) const = default;
};

// Data is kept only for a successful IN request, trimmed to the length the device reports. For
// example, asking for 64 bytes of the 18-byte device descriptor returns 18. Failures and OUT
// requests compare with no data.
Answer Ask(SimUsbDevice& d, SetupPacket s) {
  Bytes buffer(s.wLength);
  const ControlResult r = d.Control(s, buffer);
  buffer.resize(USBD_SUCCESS(r.status) && s.IsIn() ? r.length : 0);
  return {r.status, buffer};
}

// bmRequestType 0x80 is a standard device-to-host request. The descriptor type goes in the high
// byte of wValue and the index in the low byte.
SetupPacket GetDescriptor(UCHAR type, UCHAR index, USHORT language, USHORT length) {
  return {0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, index), language,
          length};
}

class Device : public ::testing::Test {
 protected:
  std::shared_ptr<SimUsbDevice> device = fixtures::MakeBulkAudioDevice(UsbSpeed::High);
  // Built separately at the same speed as the device, so answers are checked against a separate
  // copy. set must be declared before config, which refers into it.
  const DeviceDescriptorSet set = fixtures::BulkAudioDescriptors(UsbSpeed::High);
  const Bytes& config = set.configurations[0];
};

// Answers are cut to wLength (8 bytes asked) and to the descriptor (64 asked, 18 sent). Index 1 of
// the only configuration stalls, and string 0 returns a one-language table. SET_INTERFACE stalls
// before any configuration is set, and a class request stalls with no handler installed. The two
// listed vendor requests succeed while another vendor request stalls.
TEST_F(Device, AnswersStandardRequestsFromItsDescriptors) {
  struct Case {
    SetupPacket setup;
    Answer answer;
  };
  const Case cases[] = {
      {GetDescriptor(1, 0, 0, 18), {USBD_STATUS_SUCCESS, set.device}},
      {GetDescriptor(1, 0, 0, 8), {USBD_STATUS_SUCCESS, Bytes(set.device.begin(), set.device.begin() + 8)}},
      {GetDescriptor(1, 0, 0, 64), {USBD_STATUS_SUCCESS, set.device}},
      {GetDescriptor(2, 0, 0, 9), {USBD_STATUS_SUCCESS, Bytes(config.begin(), config.begin() + 9)}},
      {GetDescriptor(2, 0, 0, 0xFFFF), {USBD_STATUS_SUCCESS, config}},
      {GetDescriptor(2, 1, 0, 9), {USBD_STATUS_STALL_PID, {}}},
      {GetDescriptor(3, 0, 0, 255), {USBD_STATUS_SUCCESS, {4, 3, 0x09, 0x04}}},
      {GetDescriptor(3, 3, 0x0409, 255),
       {USBD_STATUS_SUCCESS, StringDescriptorBytes(fixtures::kBulkAudioSerial)}},
      {GetDescriptor(3, 9, 0x0409, 255), {USBD_STATUS_STALL_PID, {}}},
      {GetDescriptor(0x21, 0, 0, 9), {USBD_STATUS_STALL_PID, {}}},
      {{0x80, USB_REQUEST_GET_STATUS, 0, 0, 2}, {USBD_STATUS_SUCCESS, {0, 0}}},
      {{0x00, USB_REQUEST_SET_CONFIGURATION, 7, 0, 0}, {USBD_STATUS_STALL_PID, {}}},
      {{0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}, {USBD_STATUS_STALL_PID, {}}},  // not configured yet
      {{0xA1, 0x01, 0x0100, 0x1000, 4}, {USBD_STATUS_STALL_PID, {}}},             // class: no handler
      {{0x41, 0x00, 0x0001, 0x0001, 0}, {USBD_STATUS_SUCCESS, {}}},               // interface mode
      {{0x40, 0x01, 0x0002, 0x0000, 0}, {USBD_STATUS_SUCCESS, {}}},               // transfer mode
      {{0xC0, 0x05, 0, 0, 4}, {USBD_STATUS_STALL_PID, {}}},                       // other vendor request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bmRequestType " << int(c.setup.bmRequestType) << " bRequest "
                                      << int(c.setup.bRequest) << " wValue " << c.setup.wValue);
    EXPECT_EQ(Ask(*device, c.setup), c.answer);
  }
}

// SET_INTERFACE carries the alternate setting in wValue and the interface in wIndex. Alternate 1
// of interface 2 is accepted; alternate 2 stalls and leaves the interface at 1.
TEST_F(Device, RemembersConfigurationAndAlternateSettings) {
  EXPECT_EQ(Ask(*device, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}).status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device->Configuration(), 1);
  EXPECT_EQ(Ask(*device, {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1}), (Answer{USBD_STATUS_SUCCESS, {1}}));
  EXPECT_EQ(Ask(*device, {0x01, USB_REQUEST_SET_INTERFACE, 1, 2, 0}).status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Ask(*device, {0x01, USB_REQUEST_SET_INTERFACE, 2, 2, 0}).status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(device->AlternateSetting(2), 1);
  EXPECT_EQ(device->AlternateSetting(1), 0);
  // A new configuration starts every interface at alternate setting 0.
  EXPECT_EQ(Ask(*device, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}).status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device->AlternateSetting(2), 0);
}

// The handler gets a span sized from wLength (4 bytes) and reports 2, so Ask returns just the two
// bytes it wrote.
TEST_F(Device, ClassHandlerSeesTheRequestAndFillsTheData) {
  SetupPacket seen;
  device->SetClassHandler([&](const SetupPacket& s, std::span<UCHAR> data) {
    seen = s;
    data[0] = 0x44;
    data[1] = 0xAC;
    return ControlResult::Ok(2);
  });
  const SetupPacket request{0xA1, 0x01, 0x0100, 0x1000, 4};
  EXPECT_EQ(Ask(*device, request), (Answer{USBD_STATUS_SUCCESS, {0x44, 0xAC}}));
  EXPECT_EQ(seen, request);
}

// longer changes byte 2, the low byte of wTotalLength, so its first 9 bytes differ from the real
// header. Times(n) limits a fault to the first n matching requests, and After(n) lets the first n
// pass untouched. ClearFaults starts each case with no faults.
TEST_F(Device, FaultKnobs) {
  const RequestMatch configRead = RequestMatch::GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
  Bytes longer = config;
  longer[2] = static_cast<UCHAR>(config.size() + 10);
  struct Case {
    const char* name;
    ControlFault fault;
    std::vector<Answer> answers;  // to three reads of the first 9 bytes
  };
  const Bytes head(config.begin(), config.begin() + 9);
  const Bytes other(longer.begin(), longer.begin() + 9);
  const Answer ok{USBD_STATUS_SUCCESS, head};
  const Answer stall{USBD_STATUS_STALL_PID, {}};
  const Answer shortHead{USBD_STATUS_SUCCESS, Bytes(head.begin(), head.begin() + 4)};
  const Answer refused{USBD_STATUS_TIMEOUT, {}};
  const Case cases[] = {
      {"stall", ControlFault::Stall(configRead), {stall, stall, stall}},
      {"stall once", ControlFault::Stall(configRead).Times(1), {stall, ok, ok}},
      {"short", ControlFault::Short(configRead, 4).Times(2), {shortHead, shortHead, ok}},
      {"second read differs",
       ControlFault::Replace(configRead, longer).After(1),
       {ok, {USBD_STATUS_SUCCESS, other}, {USBD_STATUS_SUCCESS, other}}},
      {"refuse", ControlFault::Refuse(configRead, USBD_STATUS_TIMEOUT), {refused, refused, refused}},
      {"other request untouched", ControlFault::Stall(RequestMatch::GetDescriptor(3)), {ok, ok, ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device->ClearFaults();
    device->AddFault(c.fault);
    for (const Answer& expected : c.answers) EXPECT_EQ(Ask(*device, GetDescriptor(2, 0, 0, 9)), expected);
  }
}

// A transfer as the bus would hand it over, recording how it ended.
struct Submitted {
  Bytes buffer;
  // The callback captures this and the Transfer's span points into buffer, so a Submitted must
  // stay where it was constructed. A copy or move would leave both pointing at the old object.
  std::shared_ptr<Transfer> transfer;
  int completions = 0;
  // Stays PENDING until the callback runs.
  USBD_STATUS status = USBD_STATUS_PENDING;
  ULONG actual = 0;

  // fill marks the bytes the device has not written; for OUT transfers it is the data the device
  // reads.
  Submitted(UCHAR endpoint, size_t length, bool shortOk = true, UCHAR fill = 0) : buffer(length, fill) {
    transfer = std::make_shared<Transfer>(endpoint, std::span<UCHAR>(buffer), shortOk,
                                          [this](Transfer&, USBD_STATUS s, ULONG a) {
                                            ++completions;
                                            status = s;
                                            actual = a;
                                          });
  }
};

// Nothing completes until the test does it. Nine bytes into an 8-byte IN buffer complete it with
// 8. CompleteOut hands back the first 3 bytes of the OUT buffer and reports 3 as its length.
TEST_F(Device, BulkTransfersWaitForTheTest) {
  Submitted in(0x81, 8), out(0x01, 4, true, 0x5A);
  device->Submit(in.transfer);
  device->Submit(out.transfer);
  EXPECT_EQ(device->PendingCount(0x81), 1u);
  EXPECT_EQ(device->PendingLengths(0x01), std::vector<ULONG>{4});
  EXPECT_EQ(in.completions + out.completions, 0);

  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(device->CompleteIn(0x81, data));
  EXPECT_EQ(in.completions, 1);
  EXPECT_EQ(in.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(in.actual, 8u);
  EXPECT_EQ(in.buffer, Bytes(data.begin(), data.begin() + 8));

  EXPECT_EQ(device->CompleteOut(0x01, 3), (Bytes{0x5A, 0x5A, 0x5A}));
  EXPECT_EQ(out.actual, 3u);
  EXPECT_FALSE(device->CompleteIn(0x81, data)) << "nothing left to complete";
}

// Completions reach queued transfers in submission order, so the first three-byte answer goes to
// strict, which disallows short transfers, and fails it.
TEST_F(Device, ShortAnswerNeedsTheShortTransferFlag) {
  Submitted strict(0x81, 8, false), lenient(0x81, 8, true);
  device->Submit(strict.transfer);
  device->Submit(lenient.transfer);
  const Bytes three = {1, 2, 3};
  device->CompleteIn(0x81, three);
  device->CompleteIn(0x81, three);
  EXPECT_EQ(strict.status, USBD_STATUS_ERROR_SHORT_TRANSFER);
  EXPECT_EQ(lenient.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(lenient.actual, 3u);
}

// Fail completes the transfer itself, which is the one completion counted. CompleteIn then finds
// nothing to complete, leaves the buffer untouched and the endpoint empty.
TEST_F(Device, TakenBackTransferIsNeitherCompletedNorWritten) {
  Submitted in(0x81, 4);
  device->Submit(in.transfer);
  ASSERT_TRUE(in.transfer->Fail(USBD_STATUS_CANCELED));  // the bus took it back
  const Bytes data = {9, 9, 9, 9};
  EXPECT_FALSE(device->CompleteIn(0x81, data));
  EXPECT_EQ(in.completions, 1);
  EXPECT_EQ(in.status, USBD_STATUS_CANCELED);
  EXPECT_EQ(in.buffer, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(device->PendingCount(0x81), 0u);
}

// Only the named endpoint is emptied, and no callback runs for the transfers it dropped.
TEST_F(Device, AbortDropsHeldTransfersWithoutCompletingThem) {
  Submitted a(0x81, 4), b(0x81, 4), out(0x01, 4);
  device->Submit(a.transfer);
  device->Submit(b.transfer);
  device->Submit(out.transfer);
  device->Abort(0x81);
  EXPECT_EQ(device->PendingCount(0x81), 0u);
  EXPECT_EQ(device->PendingCount(0x01), 1u);
  EXPECT_EQ(a.completions + b.completions, 0) << "the bus completes aborted transfers itself";
}

// Stalling fails what is held and every later submit until CLEAR_FEATURE with the endpoint-stall
// feature for 0x81, sent with bmRequestType 0x02. After that a new submit is held again.
TEST_F(Device, StalledEndpointFailsUntilTheHaltIsCleared) {
  Submitted held(0x81, 4), next(0x81, 4), after(0x81, 4);
  device->Submit(held.transfer);
  device->StallEndpoint(0x81);
  EXPECT_EQ(held.status, USBD_STATUS_STALL_PID);
  device->Submit(next.transfer);
  EXPECT_EQ(next.status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(device->EndpointHalted(0x81));

  EXPECT_EQ(Ask(*device, {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x81, 0}).status,
            USBD_STATUS_SUCCESS);
  EXPECT_FALSE(device->EndpointHalted(0x81));
  device->Submit(after.transfer);
  EXPECT_EQ(after.completions, 0);
  EXPECT_EQ(device->PendingCount(0x81), 1u);
}

// Failing the held transfer with a stall also halts the endpoint, so b fails on submit without any
// StallEndpoint call.
TEST_F(Device, FailNextWithStallHaltsTheEndpoint) {
  Submitted a(0x01, 4), b(0x01, 4);
  device->Submit(a.transfer);
  EXPECT_TRUE(device->FailNext(0x01, USBD_STATUS_STALL_PID));
  device->Submit(b.transfer);
  EXPECT_EQ(b.status, USBD_STATUS_STALL_PID);
}

// Unplugging fails held transfers, later submits and control requests with DEVICE_GONE. Plugging
// back in restores control answers.
TEST_F(Device, AfterUnplugEverythingFails) {
  device->Plugged();
  Submitted held(0x81, 4), later(0x01, 4);
  device->Submit(held.transfer);
  device->Unplugged();
  EXPECT_EQ(held.status, USBD_STATUS_DEVICE_GONE);
  device->Submit(later.transfer);
  EXPECT_EQ(later.status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Ask(*device, GetDescriptor(1, 0, 0, 18)).status, USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(device->IsPlugged());
  // Plugged in again, it answers again.
  device->Plugged();
  EXPECT_EQ(Ask(*device, GetDescriptor(1, 0, 0, 18)).status, USBD_STATUS_SUCCESS);
}

// The gate sees each request before the device answers; what happens meanwhile decides the answer.
TEST_F(Device, ControlGateRunsBeforeTheAnswer) {
  device->Plugged();
  std::vector<SetupPacket> seen;
  device->SetControlGate([&](const SetupPacket& s) {
    seen.push_back(s);
    if (s.bRequest == USB_REQUEST_GET_STATUS) device->Unplugged();  // pulled while on the wire
  });
  const SetupPacket descriptor = GetDescriptor(1, 0, 0, 18);
  EXPECT_EQ(Ask(*device, descriptor).status, USBD_STATUS_SUCCESS);
  const SetupPacket status{0x80, USB_REQUEST_GET_STATUS, 0, 0, 2};
  EXPECT_EQ(Ask(*device, status).status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(seen, (std::vector<SetupPacket>{descriptor, status}));
  device->SetControlGate({});
}

// A slow device: the request is held on the machine clock, answered normally once the delay has passed, and
// only the requests the knob names wait.
TEST_F(Device, DelayHoldsTheAnswerUntilTheClockPassesIt) {
  // The test relies on the clock moving only through the Advance calls below while this is in
  // scope.
  platform::km::clock::ScopedManual manual;
  device->Plugged();
  const SetupPacket configRead = GetDescriptor(2, 0, 0, 9);
  const SetupPacket deviceRead = GetDescriptor(1, 0, 0, 18);
  device->AddFault(ControlFault::Delay(RequestMatch::GetDescriptor(2), 2 * platform::km::clock::kTicksPerSecond).Times(1));
  // Written by the requester thread and read here, hence atomic. slow is read only after join.
  std::atomic<bool> answered{false};
  Answer slow{};
  std::thread requester([&] {
    slow = Ask(*device, configRead);
    answered = true;
  });
  while (device->DelayedRequests() == 0) std::this_thread::yield();
  EXPECT_EQ(Ask(*device, deviceRead).status, USBD_STATUS_SUCCESS);  // other requests go on meanwhile
  // One tick short of the two-second delay keeps the request held. The next tick reaches the delay
  // exactly and releases the thread.
  platform::km::clock::Advance(2 * platform::km::clock::kTicksPerSecond - 1);
  EXPECT_EQ(device->DelayedRequests(), 1u);
  EXPECT_FALSE(answered);
  platform::km::clock::Advance(1);
  requester.join();
  EXPECT_EQ(device->DelayedRequests(), 0u);
  EXPECT_EQ(slow, (Answer{USBD_STATUS_SUCCESS, Bytes(config.begin(), config.begin() + 9)}));
  // Times(1) limited the delay to one request, so the repeat is answered at once.
  EXPECT_EQ(Ask(*device, configRead), slow);  // once only
}

// With a source and a sink set, Submit completes the transfers itself. The IN source is asked for
// 8 bytes and returns 4, which completes with 4 because short answers are allowed. The OUT sink
// receives all 3 bytes.
TEST_F(Device, EndpointPacingCompletesInsideSubmit) {
  Bytes sunk;
  device->SetInSource(0x81, [](ULONG length) { return Bytes(length / 2, 0x33); });
  device->SetOutSink(0x01, [&](std::span<const UCHAR> data) { sunk.assign(data.begin(), data.end()); });
  Submitted in(0x81, 8), out(0x01, 3, true, 0x7E);
  device->Submit(in.transfer);
  device->Submit(out.transfer);
  EXPECT_EQ(in.actual, 4u);
  EXPECT_EQ(Bytes(in.buffer.begin(), in.buffer.begin() + 4), Bytes(4, 0x33));
  EXPECT_EQ(out.actual, 3u);
  EXPECT_EQ(sunk, Bytes(3, 0x7E));
}

}  // namespace
}  // namespace sim::devices
