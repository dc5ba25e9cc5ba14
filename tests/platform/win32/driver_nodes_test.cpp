// The installation side of the device-installation interface: which stored drivers become a device's
// candidates and with what rank, how ranks change and which node wins, and the failure knobs.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/win32/driver_store_fixture.h"

using namespace testing_driver_store;
using platform::setupapi::AddInstallationRecord;
using platform::setupapi::InstallCall;

namespace {

// The expected ranks follow each record's best match against the device's id lists.
// USB\VID_3A7D&PID_0101 is the device's second hardware id and expects 0x0001. USB\Class_01 is the
// third of its compatible ids and expects 0x2002. An unsigned record adds 0x00FF0000 to the same
// match.
TEST_F(DriverStore, CandidatesAreRankedByTheKindOfMatchAndTheSignature) {
  const struct {
    const char* what;
    std::vector<std::u16string> ids;
    bool isSigned;
    DWORD rank;
  } cases[] = {
      {"own hardware id, signed", {u"USB\\VID_3A7D&PID_0101"}, true, 0x0001},
      {"full hardware id, signed", {u"USB\\VID_3A7D&PID_0101&REV_0100"}, true, 0x0000},
      {"own hardware id, unsigned", {u"USB\\VID_3A7D&PID_0101"}, false, 0x00FF0001},
      {"class id, signed", {u"USB\\Class_01"}, true, 0x2002},
      {"class id, unsigned", {u"USB\\Class_01"}, false, 0x00FF2002},
      {"both: the better match counts", {u"USB\\Class_01", u"usb\\vid_3a7d&pid_0101"}, true, 0x0001},
  };
  for (const auto& c : cases) {
    // A record's first id becomes its hardware id and any further ids become its compatible ids;
    // only the last case has more than one.
    auto record = Record(u"M", u"D", {c.ids[0]}, c.isSigned);
    record.compatibleIds.assign(c.ids.begin() + 1, c.ids.end());
    // The second id of the last case sits in the model's compatible list: a compatible-to-hardware match.
    AddInstallationRecord(record);
  }
  // This record's id appears in neither of the device's lists, so it must not become a candidate.
  AddInstallationRecord(Record(u"M", u"Other device", {u"USB\\VID_0000&PID_0001"}, true));
  Open();
  const auto nodes = Nodes();
  ASSERT_EQ(nodes.size(), std::size(cases));  // the other device's driver is no candidate
  // Node i belongs to cases[i]'s record, because nodes keep the order in which records were added.
  // The last record matches twice: its hardware id USB\Class_01 against the device's compatible
  // list, and its lowercase compatible id against the device's second hardware id. The lower rank,
  // 0x1001, is kept, which also shows that matching ignores case.
  const DWORD expected[] = {0x0001, 0x0000, 0x00FF0001, 0x2002, 0x00FF2002, 0x1001};
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].rank, expected[i]) << cases[i].what;
}

// The unsigned own driver ranks 0x00FF0001 and the signed class driver 0x2002. Selection takes the
// lowest rank, so the class driver wins at first.
TEST_F(DriverStore, ASignedClassDriverBeatsAnUnsignedOwnDriverUntilItsRankIsRaised) {
  AddInstallationRecord(Record(u"KESTRELON", u"Own", {u"USB\\VID_3A7D&PID_0101"}, false));
  AddInstallationRecord(Record(u"Windows", u"Generic", {u"USB\\Class_01"}, true));
  Open();
  EXPECT_EQ(Selected(), u"Generic");

  SP_DRVINFO_DATA_W generic{};
  generic.cbSize = sizeof generic;
  // Index 1 is the class driver, since it was the second record added.
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set_, &device_, SPDIT_COMPATDRIVER, 1, &generic));
  SP_DRVINSTALL_PARAMS params{};
  params.cbSize = sizeof params;
  ASSERT_TRUE(SetupDiGetDriverInstallParamsW(set_, &device_, &generic, &params));
  // At 0xFFFFFFFF the class driver now ranks above 0x00FF0001, so the next selection picks the own
  // driver. The new rank stays on the node and is not recomputed when the list is enumerated.
  params.Rank = 0xFFFFFFFF;
  ASSERT_TRUE(SetupDiSetDriverInstallParamsW(set_, &device_, &generic, &params));
  EXPECT_EQ(Nodes()[1].rank, 0xFFFFFFFFu);  // the next enumeration sees it
  EXPECT_EQ(Selected(), u"Own");
}

// Both records rank 0x2002 through USB\Class_01, and the tie goes to the record added first.
TEST_F(DriverStore, EqualRanksKeepTheStoreOrderAndNoCandidateSelectsNothing) {
  AddInstallationRecord(Record(u"A", u"First", {u"USB\\Class_01"}, true));
  AddInstallationRecord(Record(u"B", u"Second", {u"USB\\Class_01"}, true));
  Open();
  EXPECT_EQ(Selected(), u"First");

  // Rebuilding after the store is emptied still succeeds, leaving an empty list; only the
  // selection fails.
  platform::setupapi::ClearInstallationRecords();
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device_, SPDIT_COMPATDRIVER));
  EXPECT_FALSE(SetupDiSelectBestCompatDrv(set_, &device_));
  EXPECT_EQ(GetLastError(), ERROR_NO_COMPAT_DRIVERS);
}

// Each call accepts only the cbSize of its own width's structure. The wide and narrow structures
// differ in size, so swapping them is refused just like zero.
TEST_F(DriverStore, RecordsAreRefusedWhenTheirSizeIsNotTheirWidths) {
  AddInstallationRecord(Record(u"M", u"D", {u"USB\\Class_01"}, true));
  Open();
  SP_DRVINFO_DATA_W wide{};
  SP_DRVINFO_DATA_A narrow{};
  const struct {
    const char* what;
    DWORD wideSize;
    DWORD narrowSize;
    bool ok;
  } cases[] = {
      {"each its own size", sizeof wide, sizeof narrow, true},
      {"the other width's size", sizeof narrow, sizeof wide, false},
      {"zero", 0, 0, false},
  };
  for (const auto& c : cases) {
    wide.cbSize = c.wideSize;
    narrow.cbSize = c.narrowSize;
    EXPECT_EQ(SetupDiEnumDriverInfoW(set_, &device_, SPDIT_COMPATDRIVER, 0, &wide), c.ok ? TRUE : FALSE)
        << c.what;
    EXPECT_EQ(SetupDiEnumDriverInfoA(set_, &device_, SPDIT_COMPATDRIVER, 0, &narrow), c.ok ? TRUE : FALSE)
        << c.what;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER)) << c.what;
    }
  }
  // These fields come from the first, successful case. DriverVersion is the version that Record
  // gives every record.
  EXPECT_STREQ(narrow.Description, "D");
  EXPECT_STREQ(narrow.MfgName, "M");
  EXPECT_EQ(narrow.DriverVersion, 0x0001000200030004ull);
  SP_DRVINSTALL_PARAMS params{};
  // A size four bytes short of the structure is refused with the same error as a wrong record
  // size.
  params.cbSize = sizeof params - 4;
  EXPECT_FALSE(SetupDiGetDriverInstallParamsA(set_, &device_, &narrow, &params));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

  SP_DEVINSTALL_PARAMS_A device{};
  device.cbSize = sizeof device;
  ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set_, &device_, &device));
  EXPECT_STREQ(device.DriverPath, "C:\\Windows\\System32\\DriverStore\\FileRepository");
}

// FailInstallCall plans one error for one call on one node; every other call and node must keep
// succeeding.
TEST_F(DriverStore, PlannedFailuresHitTheirCallAndNodeOnly) {
  AddInstallationRecord(Record(u"A", u"First", {u"USB\\Class_01"}, true));
  AddInstallationRecord(Record(u"B", u"Second", {u"USB\\Class_01"}, true));
  Open();
  const struct {
    InstallCall call;
    DWORD node;
  } cases[] = {
      {InstallCall::EnumDriverInfo, 1},
      {InstallCall::GetDriverInstallParams, 1},
      {InstallCall::SetDriverInstallParams, 0},
      {InstallCall::GetDeviceInstallParams, platform::setupapi::kAnyNode},
  };
  constexpr DWORD kError = 0xE0000219;
  for (const auto& c : cases) {
    // Plans are cleared at the start of each case, so only this case's plan is active.
    platform::setupapi::ClearInstallCallFailures();
    platform::setupapi::FailInstallCall(c.call, c.node, kError);
    for (DWORD node = 0; node < 2; ++node) {
      SP_DRVINFO_DATA_W info{};
      info.cbSize = sizeof info;
      const BOOL listed = SetupDiEnumDriverInfoW(set_, &device_, SPDIT_COMPATDRIVER, node, &info);
      // Only the planned node's enumeration fails. Its info is then left unfilled, so the
      // remaining calls for that node are skipped.
      const bool enumFails = c.call == InstallCall::EnumDriverInfo && node == c.node;
      ASSERT_EQ(listed, enumFails ? FALSE : TRUE);
      if (enumFails) {
        EXPECT_EQ(GetLastError(), kError);
        continue;
      }
      SP_DRVINSTALL_PARAMS params{};
      params.cbSize = sizeof params;
      EXPECT_EQ(SetupDiGetDriverInstallParamsW(set_, &device_, &info, &params),
                c.call == InstallCall::GetDriverInstallParams && node == c.node ? FALSE : TRUE);
      params.cbSize = sizeof params;
      EXPECT_EQ(SetupDiSetDriverInstallParamsW(set_, &device_, &info, &params),
                c.call == InstallCall::SetDriverInstallParams && node == c.node ? FALSE : TRUE);
      SP_DEVINSTALL_PARAMS_W device{};
      device.cbSize = sizeof device;
      // Device install params belong to the device rather than a node. A plan made with kAnyNode
      // therefore fails them on both passes.
      EXPECT_EQ(SetupDiGetDeviceInstallParamsW(set_, &device_, &device),
                c.call == InstallCall::GetDeviceInstallParams ? FALSE : TRUE);
    }
  }
}

// The class list is built without a device and takes every record of the set's class, whatever its
// ids. The Audio record's hardware id matches nothing on the device, yet it is listed. The record
// given another class GUID is not listed.
TEST_F(DriverStore, TheClassListHoldsEveryDriverOfTheSetsClass) {
  AddInstallationRecord(Record(u"A", u"Audio", {u"USB\\VID_0000&PID_0001"}, true));
  auto other = Record(u"B", u"Other class", {u"USB\\Class_01"}, true);
  other.setupClass = u"{36fc9e60-c465-11cf-8056-444553540000}";
  AddInstallationRecord(other);
  set_ = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, nullptr, SPDIT_CLASSDRIVER));
  SP_DRVINFO_DATA_W info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set_, nullptr, SPDIT_CLASSDRIVER, 0, &info));
  EXPECT_EQ(std::u16string(info.Description), u"Audio");
  EXPECT_FALSE(SetupDiEnumDriverInfoW(set_, nullptr, SPDIT_CLASSDRIVER, 1, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  // Without a device there is no compatible list.
  EXPECT_FALSE(SetupDiEnumDriverInfoW(set_, nullptr, SPDIT_COMPATDRIVER, 0, &info));
}

// Registering an entry already in the class's list still returns STATUS_SUCCESS but adds nothing.
// The repeated a.dll entry therefore appears once, in first-registration order.
TEST_F(DriverStore, ClassCoInstallersAreRegisteredOnceInOrder) {
  using platform::setupapi::ClassCoInstallers;
  using platform::setupapi::RegisterClassCoInstaller;
  const std::u16string media = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
  EXPECT_TRUE(ClassCoInstallers(media).empty());
  for (const char16_t* entry :
       {u"a.dll,CoInstallerEntryPoint", u"b.dll,CoInstallerEntryPoint", u"a.dll,CoInstallerEntryPoint"})
    EXPECT_EQ(RegisterClassCoInstaller(media, entry), STATUS_SUCCESS);
  EXPECT_EQ(ClassCoInstallers(media),
            (std::vector<std::u16string>{u"a.dll,CoInstallerEntryPoint", u"b.dll,CoInstallerEntryPoint"}));
}

}  // namespace
