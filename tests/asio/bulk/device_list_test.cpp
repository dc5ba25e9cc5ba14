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

class BulkDeviceList : public DevinfoMachine, public ::testing::WithParamInterface<ListCase> {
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

}  // namespace
