// The bulk ASIO driver's device list against a scripted channel driver: devices of the bulk service only
// (the name compared exactly), one entry per device whatever interfaces it registers, the channel path
// derived from the wave interface at any rate, and the order of the serial-number strings regardless of
// case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "asio/bulk/blk_dev_info.h"
#include "include/bulk_channel.h"
#include "tests/asio/devinfo/devinfo_fixture.h"

namespace {

using namespace testing_devinfo;

// The serial-number string each device answers, by instance id.
std::mutex serialsLock;
std::map<std::u16string, std::u16string> serials;

// The channel driver answers the bulk list's two queries here: high speed, and the device's serial.
NTSTATUS AnswerListQueries(const std::u16string& instanceId, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG out = s->MajorFunction == IRP_MJ_DEVICE_CONTROL ? s->Parameters.DeviceIoControl.OutputBufferLength : 0;
  const ULONG code = s->MajorFunction == IRP_MJ_DEVICE_CONTROL ? s->Parameters.DeviceIoControl.IoControlCode : 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR bytes = 0;
  if (code == IOCTL_BLK_GET_BUS_SPEED && out >= 4) {
    const std::uint32_t speed = 2;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &speed, 4);
    status = STATUS_SUCCESS;
    bytes = 4;
  } else if (code == IOCTL_BLK_GET_DEVICE_STRING) {
    std::lock_guard guard(serialsLock);
    const std::u16string& serial = serials[instanceId];
    bytes = std::min<ULONG_PTR>(serial.size() * 2, out);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, serial.data(), bytes);
    status = STATUS_SUCCESS;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? bytes : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

struct Device {
  const char16_t* serial;  // the device's serial-number string
  std::uint32_t rate;      // the wave interface's rate suffix
};
struct ListCase {
  const char* what;
  const char16_t* service;
  std::vector<Device> devices;   // plugged as D0, D1, ...
  std::vector<int> listed;       // the plugged devices in the order the list holds them
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class BulkListMachine : public DevinfoMachine {
 protected:
  void SetUp() override {
    DevinfoMachine::SetUp();
    SetExtraDispatch(&AnswerListQueries);
  }
  void TearDown() override {
    DevinfoMachine::TearDown();
    SetExtraDispatch(nullptr);
    std::lock_guard guard(serialsLock);
    serials.clear();
  }
};

class BulkDeviceList : public BulkListMachine, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BulkDeviceList, ListsBulkDevicesByTheirChannelsSortedBySerial) {
  const ListCase& c = GetParam();
  Install(c.service, kBulkId);
  std::vector<std::u16string> ids;
  for (size_t i = 0; i < c.devices.size(); ++i) {
    const std::u16string plugged = u"D" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    {
      std::lock_guard guard(serialsLock);
      serials[std::u16string(kBulkId) + u"\\" + plugged] = c.devices[i].serial;
    }
    DeviceScript script;  // the queries the list makes go to AnswerListQueries
    script.rate = c.devices[i].rate;
    ids.push_back(Plug(kBulkId, plugged, script));
  }
  CBlkDevInfo list;
  ASSERT_TRUE(list.makeActiveDeviceList());
  ASSERT_EQ(list.count(), c.listed.size());
  for (size_t i = 0; i < c.listed.size(); ++i) {
    SCOPED_TRACE(i);
    const BlkDeviceRecord* r = list.getAt(static_cast<int>(i));
    const auto n = static_cast<size_t>(c.listed[i]);
    EXPECT_EQ(std::u16string(r->instanceId), ids[n]);
    EXPECT_EQ(std::u16string(r->channelPath), ExpectedChannel(ids[n]));
    EXPECT_EQ(std::u16string(r->deviceString), c.devices[n].serial);
    EXPECT_EQ(r->busSpeed, 2u);
  }
  EXPECT_EQ(list.getCurrent(), nullptr) << "nothing selected until asked";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkDeviceList,
    ::testing::Values(
        ListCase{"one device, its MIDI interface skipped", kBulkServiceName, {{u"OV-1", 44100}}, {0}},
        ListCase{"the wave interface at 96 kHz", kBulkServiceName, {{u"OV-1", 96000}}, {0}},
        ListCase{"serials sorted ignoring case",
                 kBulkServiceName,
                 {{u"ov-b", 44100}, {u"OV-C", 48000}, {u"Ov-A", 96000}},
                 {2, 0, 1}},
        ListCase{"the service name in other case is another service", u"ORVANE_AUDIO_BLK", {{u"OV-1", 44100}}, {}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::to_string(info.index); });

// The format records a device's channel answers, as the driver's device record reads them for its channel
// counts: only the records the channel returned count, and a count no request could carry fails the read
// rather than the host process.
struct FormatAnswer {
  const char* what;
  std::uint32_t claimedCount;
  std::vector<StreamFormatRecord> records;
  bool read;
  std::uint32_t maximumChannels;
};
void PrintTo(const FormatAnswer& c, std::ostream* os) { *os << c.what; }

StreamFormatRecord Channels(std::uint32_t channels) {
  StreamFormatRecord r = FormatRecord(44100, 96000);
  r.maximumChannels = channels;
  return r;
}

class BulkFormatAnswers : public BulkListMachine, public ::testing::WithParamInterface<FormatAnswer> {};

TEST_P(BulkFormatAnswers, SummaryCountsOnlyWhatTheChannelReturned) {
  const FormatAnswer& c = GetParam();
  Install(kBulkServiceName, kBulkId);
  {
    std::lock_guard guard(serialsLock);
    serials[std::u16string(kBulkId) + u"\\D0"] = u"OV-1";
  }
  DeviceScript script;
  script.bulk = true;
  script.claimedCount = c.claimedCount;
  script.records = c.records;
  Plug(kBulkId, u"D0", script);
  CBlkDevInfo list;
  ASSERT_TRUE(list.makeActiveDeviceList());
  ASSERT_EQ(list.count(), 1u);
  StreamFormatRecord summary{};
  ASSERT_EQ(list.getAt(0)->getFormatSummary(0, 48000, &summary), c.read);
  if (c.read) {
    EXPECT_EQ(summary.maximumChannels, c.maximumChannels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkFormatAnswers,
    ::testing::Values(FormatAnswer{"every record claimed", 2, {Channels(2), Channels(8)}, true, 8},
                      FormatAnswer{"fewer records than claimed", 3, {Channels(6)}, true, 6},
                      FormatAnswer{"a count no request carries", 0xFFFFFFFFu, {Channels(2)}, false, 0}),
    [](const ::testing::TestParamInfo<FormatAnswer>& info) { return std::to_string(info.index); });

}  // namespace
