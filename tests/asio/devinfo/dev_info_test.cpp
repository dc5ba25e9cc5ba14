// The device-information library against the channel test driver: which devices the list takes, their
// channel paths, rate ranges and DSD capability; each operation of both protocols; selection; the
// known-model table; device-change notification to a window.
#include <gtest/gtest.h>

#include <algorithm>

#include "asio/devinfo/dev_info_list.h"
#include "asio/devinfo/device_notification.h"
#include "asio/devinfo/known_models.h"
#include "platform/ks/ksmedia.h"
#include "tests/asio/devinfo/devinfo_fixture.h"

namespace {

using namespace testing_devinfo;

// What a test compares for each listed device; bulk records whether the entry is a
// CDevInfoVandrel.
struct Listed {
  std::u16string path, description, instanceId;
  std::uint32_t lowest, highest, dsd;
  bool bulk;
  bool operator==(const Listed&) const = default;
};
// Lets gtest print a failing vector of entries as id, path, range, DSD flag and protocol.
void PrintTo(const Listed& l, std::ostream* os) {
  *os << platform::win32::Narrow(l.instanceId) << " " << platform::win32::Narrow(l.path) << " " << l.lowest << "-"
      << l.highest << " dsd " << l.dsd << (l.bulk ? " bulk" : " iso");
}

std::vector<Listed> ListOf(const CDevInfoList& list) {
  std::vector<Listed> out;
  for (const auto& d : list.devices)
    out.push_back({d->path, d->description, d->instanceId, d->lowestRate, d->highestRate, d->dsdSupported,
                   dynamic_cast<CDevInfoVandrel*>(d.get()) != nullptr});
  return out;
}

using DeviceList = DevinfoMachine;

// claimed is what the count request answers, independent of how many records the script holds.
DeviceScript BulkScript(std::uint32_t claimed, std::vector<StreamFormatRecord> records) {
  DeviceScript s;
  s.bulk = true;
  s.claimedCount = claimed;
  s.records = std::move(records);
  return s;
}

// One kernel-driver service per machine (each test driver unloads with its own devices).
struct ListCase {
  const char* what;
  const char16_t* service;
  const char16_t* hardwareId;
  // Device i is plugged with serial D<i>, so each gets its own instance id.
  std::vector<std::pair<DeviceScript, std::u16string>> devices;  // script, description; serials D0, D1, ...
  std::vector<const char16_t*> accepted;
  std::vector<Listed> listed;  // paths and ids filled from the serials below
  // Entry i of listed is the device at index listedSerials[i]; its instance id and channel path
  // are filled from that device before comparing.
  std::vector<int> listedSerials;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class DeviceLists : public DevinfoMachine, public ::testing::WithParamInterface<ListCase> {};

// Plugs every scripted device under one service, lists with the accepted service names, and
// compares the result in order with the expected entries.
TEST_P(DeviceLists, TakeAnsweringDevicesOfAcceptedServicesInEnumerationOrder) {
  const ListCase& c = GetParam();
  Install(c.service, c.hardwareId);
  std::vector<std::u16string> ids;
  for (size_t i = 0; i < c.devices.size(); ++i) {
    std::string serial = "D" + std::to_string(i);
    ids.push_back(Plug(c.hardwareId, std::u16string(serial.begin(), serial.end()), c.devices[i].first,
                       c.devices[i].second));
  }
  CDevInfoList list;
  for (const char16_t* name : c.accepted) list.addServiceName(name);
  // A selection set before enumerating, to show that enumeration leaves it alone.
  list.current = 5;
  ASSERT_TRUE(list.enumerateDevices());
  std::vector<Listed> expected = c.listed;
  for (size_t i = 0; i < expected.size(); ++i) {
    expected[i].instanceId = ids[static_cast<size_t>(c.listedSerials[i])];
    expected[i].path = ExpectedChannel(expected[i].instanceId);
  }
  EXPECT_EQ(ListOf(list), expected);
  EXPECT_EQ(list.getCurrentIndex(), 5) << "enumeration leaves the selection to the caller";
  if (expected.empty()) {
    // With nothing listed, index 5 is out of range, so getCurrent gives null.
    EXPECT_EQ(list.getCurrent(), nullptr);
  }
}

DeviceScript IsoDsd() {
  DeviceScript s;
  s.dsd = 1;
  return s;
}
// A rate-range answer of 4 bytes, which the list does not accept.
DeviceScript IsoShortRange() {
  DeviceScript s;
  s.rateRangeBytes = 4;
  return s;
}

// In the first case, Iso Two answers a 4-byte range and is dropped, so D0 (DSD 1) and D2 are
// listed. In the second, Bulk None has no records and is dropped, while Bulk Two spans the lowest
// low (32000) and the highest high (192000) of its two records.
INSTANTIATE_TEST_SUITE_P(
    Services, DeviceLists,
    ::testing::Values(
        ListCase{"isochronous: an 8-byte range listed, a 4-byte one not", kIsoServiceName, kIsoId,
                 {{IsoDsd(), u"Iso One"}, {IsoShortRange(), u"Iso Two"}, {DeviceScript{}, u"Iso Three"}},
                 {kIsoServiceName, kBulkServiceName},
                 {{{}, u"Iso One", {}, 44100, 192000, 1, false}, {{}, u"Iso Three", {}, 44100, 192000, 0, false}},
                 {0, 2}},
        ListCase{"bulk: range over the records, none without records", kBulkServiceName, kBulkId,
                 {{BulkScript(0, {}), u"Bulk None"},
                  {BulkScript(2, {FormatRecord(44100, 96000), FormatRecord(32000, 192000)}), u"Bulk Two"}},
                 {kIsoServiceName, kBulkServiceName},
                 {{{}, u"Bulk Two", {}, 32000, 192000, 0, true}},
                 {1}},
        ListCase{"the isochronous driver's own list takes no bulk device", kBulkServiceName, kBulkId,
                 {{BulkScript(1, {FormatRecord(44100, 96000)}), u"Bulk"}}, {kIsoServiceName}, {}, {}},
        ListCase{"another service", u"orvane_audio_other", kOtherId, {{DeviceScript{}, u"Other"}},
                 {kIsoServiceName, kBulkServiceName}, {}, {}},
        ListCase{"nothing present", kIsoServiceName, kIsoId, {}, {kIsoServiceName}, {}, {}}),
    [](const auto& info) { return std::to_string(info.index); });

// The service is installed under an upper-case name. The list that names the service in its usual
// case finds nothing, and the one that names it in upper case lists the device as the bulk class.
TEST_F(DeviceList, ServiceNamesMatchInExactCaseAndPickTheClassIgnoringIt) {
  Install(u"ORVANE_AUDIO_BLK", kBulkId);
  DeviceScript bulk;
  bulk.bulk = true;
  bulk.claimedCount = 1;
  bulk.records = {FormatRecord(48000, 48000)};
  Plug(kBulkId, u"B1", bulk);
  CDevInfoList exact;
  exact.addServiceName(kBulkServiceName);
  ASSERT_TRUE(exact.enumerateDevices());
  EXPECT_TRUE(exact.devices.empty()) << "a service name in other case is not accepted";
  CDevInfoList other;
  other.addServiceName(u"ORVANE_AUDIO_BLK");
  ASSERT_TRUE(other.enumerateDevices());
  ASSERT_EQ(other.devices.size(), 1u);
  EXPECT_NE(dynamic_cast<CDevInfoVandrel*>(other.devices[0].get()), nullptr);
}

// Lists an isochronous device, changes its rate, and lists again to check that the path is
// unchanged while the wave reference moved.
TEST_F(DeviceList, TheChannelPathStaysTheSameAcrossARateChange) {
  Install(kIsoServiceName, kIsoId);
  DeviceScript iso;
  iso.rate = 44100;
  const auto id = Plug(kIsoId, u"R1", iso);
  CDevInfoList list;
  list.addServiceName(kIsoServiceName);
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  const std::u16string before = list.devices[0]->path;
  EXPECT_EQ(before, ExpectedChannel(id));
  // Drops the midi interface by its reference string, leaving only the wave one.
  auto waveReferences = [] {
    std::vector<std::u16string> refs;
    for (const auto& i : platform::km::io::DeviceInterfaces())
      if (i.referenceString != u"midi") refs.push_back(i.referenceString);
    return refs;
  };
  EXPECT_EQ(waveReferences(), std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_44100"});

  ASSERT_TRUE(list.devices[0]->setSampleRate(96000));
  EXPECT_EQ(waveReferences(), std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_96000"});
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(std::u16string(list.devices[0]->path), before);
  EXPECT_EQ(list.devices[0]->getSampleRate(), 96000u);
}

// Both protocols on one machine: the one test driver serves both services. Each device is listed with the
// class of its own service in the order the system enumerates them, unsorted; the isochronous driver's
// list takes its devices only; a device that goes leaves the other listed. Unloading one service while the
// other still runs the same code must not count that code's blocks against it.
TEST_F(DeviceList, BulkAndIsochronousDevicesListTogether) {
  // Both services run on the one test driver; five devices alternate between them, and two of
  // those are dropped.
  Install(kIsoServiceName, kIsoId);
  Install(kBulkServiceName, kBulkId);
  const auto bulkTwo = Plug(
      kBulkId, u"M0", BulkScript(2, {FormatRecord(44100, 96000), FormatRecord(32000, 48000)}), u"Bulk Two");
  const auto isoDsd = Plug(kIsoId, u"M1", IsoDsd(), u"Iso Dsd");
  Plug(kBulkId, u"M2", BulkScript(0, {}), u"Bulk None");
  Plug(kIsoId, u"M3", IsoShortRange(), u"Iso Short");
  const auto bulkOne = Plug(kBulkId, u"M4", BulkScript(1, {FormatRecord(88200, 384000)}), u"Bulk One");
  const auto listed = [](const std::u16string& id, const char16_t* description, std::uint32_t lowest,
                         std::uint32_t highest, std::uint32_t dsd, bool bulk) {
    return Listed{ExpectedChannel(id), description, id, lowest, highest, dsd, bulk};
  };
  // Bulk Two's range is 32000 (the lower of 44100 and 32000) to 96000 (the higher of 96000 and
  // 48000).
  const Listed bulk2 = listed(bulkTwo, u"Bulk Two", 32000, 96000, 0, true);
  const Listed iso = listed(isoDsd, u"Iso Dsd", 44100, 192000, 1, false);
  const Listed bulk1 = listed(bulkOne, u"Bulk One", 88200, 384000, 0, true);

  CDevInfoList both;
  both.addServiceName(kBulkServiceName);
  both.addServiceName(kIsoServiceName);
  ASSERT_TRUE(both.enumerateDevices());
  // The order is the plug order of the three answering devices (M0, M1, M4), not grouped by
  // protocol.
  EXPECT_EQ(ListOf(both), (std::vector<Listed>{bulk2, iso, bulk1}));
  CDevInfoList isoOnly;
  isoOnly.addServiceName(kIsoServiceName);
  ASSERT_TRUE(isoOnly.enumerateDevices());
  EXPECT_EQ(ListOf(isoOnly), std::vector<Listed>{iso});

  // A rate change renames only that device's wave interface; the system now enumerates it last, and the
  // list follows the system's order.
  ASSERT_TRUE(both.devices[1]->setSampleRate(96000));
  // The isochronous device was re-registered by its rate change, so it now comes last.
  ASSERT_TRUE(both.enumerateDevices());
  EXPECT_EQ(ListOf(both), (std::vector<Listed>{bulk2, bulk1, iso}));
  ASSERT_EQ(both.devices.size(), 3u);
  EXPECT_EQ(both.devices[2]->getSampleRate(), 96000u);
  // Bulk Two is still at the driver's default rate.
  EXPECT_EQ(both.devices[0]->getSampleRate(), 44100u);

  // Both lists drop their entries before a device is removed.
  both.devices.clear();
  isoOnly.devices.clear();
  // The last device plugged is M4 (Bulk One), so Bulk Two and the isochronous device remain.
  Unplug(LastPlugged());
  ASSERT_TRUE(both.enumerateDevices());
  EXPECT_EQ(ListOf(both), (std::vector<Listed>{bulk2, iso}));
}

// The result upper-cases the path up to the wave reference and appends \asio, whether or not the
// reference has a rate suffix or is in lower case. A path with no wave reference, or an empty one,
// gives an empty result.
TEST(ChannelPath, CutsAtTheWaveReferenceInUpperCase) {
  struct Case {
    std::u16string path, channel;
  } cases[] = {
      {u"\\\\?\\usb#vid_1&pid_2#s#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\{212ec5c4-3f85-42d1-ad5b-"
       u"a2f5c8177669}_48000",
       u"\\\\?\\USB#VID_1&PID_2#S#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\asio"},
      {u"\\\\?\\usb#vid_1&pid_2#s#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\{212EC5C4-3F85-42D1-AD5B-"
       u"A2F5C8177669}",
       u"\\\\?\\USB#VID_1&PID_2#S#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\asio"},
      {u"\\\\?\\usb#vid_1&pid_2#s#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\midi", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(privateChannelPath(c.path.c_str()), c.channel) << platform::win32::Narrow(c.path);
}

// One operation of either protocol against a scripted device: its result and, for the transfer-mode calls,
// the error the request left.
struct OperationCase {
  const char* what;
  bool bulk;
  DeviceScript script;
  std::function<std::uint32_t(CDevInfo&)> call;
  std::uint32_t result;
  // Only checked when the result is 0, since the error is meaningful only on failure.
  DWORD lastError;  // checked when the result is 0
  std::vector<std::string> requests;
};
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.what; }

// Takes the script by value, so the change applies to a copy.
DeviceScript With(DeviceScript s, std::function<void(DeviceScript&)> change) {
  change(s);
  return s;
}

class Operations : public DevinfoMachine, public ::testing::WithParamInterface<OperationCase> {};

// Builds the device by hand on the expected channel path, with no enumeration. SetLastError(0)
// first, so the error check sees only what the operation left.
TEST_P(Operations, AnswerAsTheProtocolSays) {
  const OperationCase& c = GetParam();
  Install(c.bulk ? kBulkServiceName : kIsoServiceName, c.bulk ? kBulkId : kIsoId);
  const auto id = Plug(c.bulk ? kBulkId : kIsoId, u"OP", c.script);
  std::unique_ptr<CDevInfo> device = c.bulk ? std::make_unique<CDevInfoVandrel>() : std::make_unique<CDevInfo>();
  const std::u16string path = ExpectedChannel(id);
  std::copy(path.begin(), path.end(), device->path);
  SetLastError(0);
  EXPECT_EQ(c.call(*device), c.result);
  if (c.result == 0) {
    EXPECT_EQ(GetLastError(), c.lastError);
  }
  EXPECT_EQ(Requests(), c.requests);
}

// Encodes the outcome as a number: 0 on failure, 1 for exactly 32000–96000, otherwise 100 plus
// lowest % 1000; a low of 44100 would give 200.
auto RateRange = [](CDevInfo& d) -> std::uint32_t {
  if (!d.queryRateRange()) return 0;
  return d.lowestRate == 32000 && d.highestRate == 96000 ? 1 : 100 + d.lowestRate % 1000;
};
// v starts at 77, so success gives 10 or 11, and a failure gives 0 only if the call cleared v.
auto Dsd = [](CDevInfo& d) -> std::uint32_t {
  std::uint32_t v = 77;
  BOOL ok = d.queryDsdSupport(&v);
  return ok ? 10 + v : v;  // 0 on failure only when the value was cleared
};

// Bulk rate with rateBytes 2: the driver copies only the low two bytes of 88200, so the expected
// value is 88200 & 0xFFFF = 22664. The isochronous protocol treats the same short answer as no
// rate. The refused and unsupported cases expect the Win32 errors that STATUS_DEVICE_BUSY and
// STATUS_INVALID_DEVICE_REQUEST convert to.
INSTANTIATE_TEST_SUITE_P(
    Protocols, Operations,
    ::testing::Values(
        OperationCase{"iso rate range of 8 bytes", false, With({}, [](auto& s) { s.lowest = 32000; s.highest = 96000; }),
                      RateRange, 1, 0, {}},
        OperationCase{"iso rate range of 4 bytes fails", false, With({}, [](auto& s) { s.rateRangeBytes = 4; }),
                      RateRange, 0, 0, {}},
        OperationCase{"bulk range over every record", true,
                      BulkScript(3, {FormatRecord(44100, 48000), FormatRecord(32000, 96000), FormatRecord(48000, 88200)}),
                      RateRange, 1, 0, {}},
        // The device returns fewer records than it counted: only those returned count.
        OperationCase{"bulk range over the records returned", true,
                      BulkScript(3, {FormatRecord(32000, 96000)}), RateRange, 1, 0, {}},
        OperationCase{"bulk without records fails", true, BulkScript(0, {}), RateRange, 0, 0, {}},
        // A count whose record bytes do not fit 32 bits fails instead of asking for a wrapped size.
        OperationCase{"bulk count past 32 bits fails", true, BulkScript(0x02E8BA2F, {FormatRecord(32000, 96000)}),
                      RateRange, 0, 0, {}},
        OperationCase{"iso dsd", false, With({}, [](auto& s) { s.dsd = 1; }), Dsd, 11, 0, {}},
        OperationCase{"bulk dsd", true, With(BulkScript(1, {}), [](auto& s) { s.dsd = 0; }), Dsd, 10, 0, {}},
        OperationCase{"iso rate", false, With({}, [](auto& s) { s.rate = 88200; }),
                      [](CDevInfo& d) { return d.getSampleRate(); }, 88200, 0, {}},
        OperationCase{"iso rate of 2 bytes is none", false, With({}, [](auto& s) { s.rateBytes = 2; }),
                      [](CDevInfo& d) { return d.getSampleRate(); }, 0, 0, {}},
        OperationCase{"bulk rate ignores the byte count", true, With(BulkScript(1, {}), [](auto& s) { s.rate = 88200; s.rateBytes = 2; }),
                      [](CDevInfo& d) { return d.getSampleRate(); }, 88200 & 0xFFFF, 0, {}},
        OperationCase{"set rate", true, BulkScript(1, {}), [](CDevInfo& d) -> std::uint32_t { return d.setSampleRate(176400); },
                      1, 0, {"rate 176400"}},
        OperationCase{"transfer mode accepted", false, {}, [](CDevInfo& d) -> std::uint32_t { return d.setTransferMode(3); },
                      1, 0, {"mode 3"}},
        OperationCase{"transfer mode refused keeps the request's error", true,
                      With(BulkScript(1, {}), [](auto& s) { s.transferModeStatus = STATUS_DEVICE_BUSY; }),
                      [](CDevInfo& d) -> std::uint32_t { return d.setTransferMode(4); }, 0, ERROR_BUSY, {"mode 4"}},
        OperationCase{"transfer mode supported", true, BulkScript(1, {}),
                      [](CDevInfo& d) -> std::uint32_t { return d.isTransferModeSupported(); }, 1, 0, {}},
        OperationCase{"transfer mode unsupported keeps the request's error", false,
                      With({}, [](auto& s) { s.queryTransferStatus = STATUS_INVALID_DEVICE_REQUEST; }),
                      [](CDevInfo& d) -> std::uint32_t { return d.isTransferModeSupported(); }, 0,
                      ERROR_INVALID_FUNCTION, {}}),
    [](const auto& info) {
      std::string name = info.param.what;
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes an underscore.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The path names no device, so the channel never opens and every operation of both classes fails.
// queryDsdSupport still clears its output to 0.
TEST(DevInfoChannel, AChannelThatDoesNotOpenFailsEveryOperation) {
  CDevInfo iso;
  CDevInfoVandrel bulk;
  for (CDevInfo* d : {static_cast<CDevInfo*>(&iso), static_cast<CDevInfo*>(&bulk)}) {
    std::u16string missing = u"\\\\?\\USB#NONE#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\asio";
    std::copy(missing.begin(), missing.end(), d->path);
    std::uint32_t dsd = 5;
    EXPECT_FALSE(d->queryRateRange());
    EXPECT_FALSE(d->queryDsdSupport(&dsd));
    EXPECT_EQ(dsd, 0u);
    EXPECT_EQ(d->getSampleRate(), 0u);
    EXPECT_FALSE(d->setSampleRate(48000));
    EXPECT_FALSE(d->setTransferMode(1));
    EXPECT_FALSE(d->isTransferModeSupported());
    EXPECT_FALSE(d->initialize(missing.c_str(), u"x", u"y"));
  }
}

// selectAt outside 0..2 fails and leaves the index at -1 with nothing touched. Selecting 1 and
// then "usb\c\3" marks both devices, giving {0, 1, 1}, which shows the instance-id match ignores
// case. A failed selection keeps index 2, and findByInstanceId reports index 0 for a
// case-differing id.
TEST(DevInfoSelection, MarksEveryDeviceThatWasCurrent) {
  CDevInfoList list;
  for (const char16_t* id : {u"USB\\A\\1", u"USB\\B\\2", u"USB\\C\\3"}) {
    auto d = std::make_unique<CDevInfo>();
    std::u16string text = id;
    std::copy(text.begin(), text.end(), d->instanceId);
    list.devices.push_back(std::move(d));
  }
  auto touched = [&] {
    std::vector<std::uint32_t> t;
    for (auto& d : list.devices) t.push_back(d->touched);
    return t;
  };
  EXPECT_FALSE(list.selectAt(-1));
  EXPECT_FALSE(list.selectAt(3));
  EXPECT_EQ(list.getCurrentIndex(), -1);
  EXPECT_EQ(touched(), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(list.selectAt(1));
  EXPECT_EQ(list.getCurrent(), list.devices[1].get());
  EXPECT_TRUE(list.selectByInstanceId(u"usb\\c\\3"));
  EXPECT_EQ(list.getCurrentIndex(), 2);
  EXPECT_EQ(touched(), (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_FALSE(list.selectByInstanceId(u"USB\\D\\4"));
  EXPECT_EQ(list.getCurrentIndex(), 2);
  std::uint32_t t = 9;
  EXPECT_TRUE(list.findByInstanceId(u"USB\\a\\1", &t));
  EXPECT_EQ(t, 0u);
  EXPECT_FALSE(list.findByInstanceId(u"USB\\X", &t));
  EXPECT_EQ(list.getAt(3), nullptr);
  EXPECT_EQ(list.getAt(-1), nullptr);
}

// The fragment match is case-sensitive: the lower-case id and the MI_01 id give null, as does a
// null id.
TEST(KnownModels, FoundByHardwareIdFragmentInExactCase) {
  const KnownModelEntry* rq9 = lookupKnownModel(u"USB\\VID_2E8A&PID_10C9&MI_00\\7&1A2B3C&0&0000");
  ASSERT_NE(rq9, nullptr);
  EXPECT_EQ(rq9->inputNameCount, 4u);
  EXPECT_EQ(std::u16string(rq9->inputNames[3]), u"MOLVEX RQ-9 Input 4");
  EXPECT_EQ(std::u16string(rq9->outputNames[0]), u"MOLVEX RQ-9 Output 1");
  ASSERT_EQ(rq9->latencyRowCount, 4u);
  EXPECT_EQ(rq9->latencyRows[2].rate, 88200u);
  EXPECT_EQ(rq9->latencyRows[3].output2, 10032u);
  EXPECT_EQ(lookupKnownModel(u"usb\\vid_2e8a&pid_10c9&mi_00\\x"), nullptr);
  EXPECT_EQ(lookupKnownModel(u"USB\\VID_2E8A&PID_10C9&MI_01\\x"), nullptr);
  EXPECT_EQ(lookupKnownModel(nullptr), nullptr);
}

using DeviceChange = DevinfoMachine;

TEST_F(DeviceChange, PlugAndUnplugReachARegisteredWindow) {
  Install(kIsoServiceName, kIsoId);
  struct Seen {
    WPARAM event;
    std::u16string name;
  };
  std::vector<Seen> seen;
  auto process = platform::win32::Process::Create({});
  HWND window = nullptr;
  HDEVNOTIFY notification = nullptr;
  // Drains this window's queue, checks that each device change is a KSCATEGORY_AUDIO interface
  // broadcast, and records its event and interface name.
  auto pump = [&] {
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
      if (msg.message != WM_DEVICECHANGE) continue;
      auto* b = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(msg.lParam);
      EXPECT_EQ(b->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
      EXPECT_TRUE(IsEqualGUID(b->dbcc_classguid, KSCATEGORY_AUDIO));
      seen.push_back({msg.wParam, b->dbcc_name});
    }
  };
  // The window lives on this thread, acting for the panel's process; it pumps after each change.
  platform::win32::ProcessScope scope(process);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"DevinfoTestWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  window = CreateWindowExW(0, u"DevinfoTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Registration ties interface arrivals and removals to this window's message queue.
  notification = registerDeviceNotification(window);
  ASSERT_NE(notification, nullptr);

  // A plug enables two interfaces, so two arrivals come; the first one, the wave interface, maps
  // to the device's channel path.
  const auto id = Plug(kIsoId, u"N1", {});
  pump();
  ASSERT_EQ(seen.size(), 2u) << "the wave and the midi interface";
  EXPECT_EQ(seen[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(privateChannelPath(seen[0].name.c_str()), ExpectedChannel(id));
  EXPECT_EQ(seen[1].event, DBT_DEVICEARRIVAL);
  seen.clear();

  Unplug(LastPlugged());
  pump();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(seen[1].event, DBT_DEVICEREMOVECOMPLETE);

  // After unregistering, a new plug sends nothing to the window.
  EXPECT_TRUE(UnregisterDeviceNotification(notification));
  seen.clear();
  Plug(kIsoId, u"N2", {});
  pump();
  EXPECT_TRUE(seen.empty()) << "nothing after unregistering";
  DestroyWindow(window);
}

}  // namespace
