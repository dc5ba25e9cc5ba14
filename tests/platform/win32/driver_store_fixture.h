// A device being installed with a few candidate drivers in the machine's driver store: one device record
// under Enum, the records, and an installation set with the device's compatible list built.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/setupapi/installation_records.h"
#include "platform/win32/windows.h"

namespace testing_driver_store {

// The class GUID that every installation set in these tests is created with.
inline constexpr GUID kMediaClass = {
    0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The instance id of the one device, whose key SetUp creates under the Enum path.
inline constexpr char16_t kInstance[] = u"USB\\VID_3A7D&PID_0101\\5&0&0&1";

// Order matters, because a match's rank follows the position of the matched id; the full id with
// its revision comes first.
inline const std::vector<std::u16string>& DeviceHardwareIds() {
  static const std::vector<std::u16string> ids = {u"USB\\VID_3A7D&PID_0101&REV_0100",
                                                  u"USB\\VID_3A7D&PID_0101"};
  return ids;
}
inline const std::vector<std::u16string>& DeviceCompatibleIds() {
  static const std::vector<std::u16string> ids = {u"USB\\Class_01&SubClass_01&Prot_20",
                                                  u"USB\\Class_01&SubClass_01", u"USB\\Class_01"};
  return ids;
}

// 2024-03-05 14:07:09 UTC
inline constexpr FILETIME kDate = {0x696BA480u, 0x01DA6F06u};

inline platform::setupapi::InstallationRecord Record(std::u16string manufacturer, std::u16string description,
                                                     std::vector<std::u16string> hardwareIds, bool isSigned,
                                                     std::u16string service = u"svc") {
  platform::setupapi::InstallationRecord r;
  r.manufacturer = std::move(manufacturer);
  r.description = std::move(description);
  r.provider = u"Provider";
  r.date = kDate;
  r.version = 0x0001000200030004ull;
  r.hardwareIds = std::move(hardwareIds);
  r.service = std::move(service);
  r.isSigned = isSigned;
  return r;
}

// Builds the REG_MULTI_SZ layout: each string followed by a NUL, then one more NUL to close the
// list. For example, {"A","BC"} becomes A\0BC\0\0, which is six char16_t and is passed as 12
// bytes.
inline void WriteMultiString(const platform::registry::Key& key, std::u16string_view name,
                             const std::vector<std::u16string>& list) {
  std::u16string block;
  for (const auto& s : list) {
    block += s;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  platform::registry::Tree().SetValue(key, name, REG_MULTI_SZ, block.data(), block.size() * sizeof(char16_t));
}

class DriverStore : public ::testing::Test {
 protected:
  // The registry tree, the store and the failure plans are cleared before anything is written, so
  // no test sees another test's records. The device key then gets both id lists that the rank
  // tests match against.
  void SetUp() override {
    platform::registry::ResetTree();
    platform::setupapi::ClearInstallationRecords();
    platform::setupapi::ClearInstallCallFailures();
    platform::registry::Key key;
    std::u16string path(platform::km::pnp::kEnumPath);
    path += u"\\";
    path += kInstance;
    ASSERT_EQ(platform::registry::Tree().CreateKey(nullptr, path, &key), STATUS_SUCCESS);
    WriteMultiString(key, u"HardwareID", DeviceHardwareIds());
    WriteMultiString(key, u"CompatibleIDs", DeviceCompatibleIds());
  }
  void TearDown() override {
    // Tests that never create a set leave set_ invalid, and nothing is destroyed.
    if (set_ != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    }
    platform::setupapi::ClearInstallationRecords();
    platform::setupapi::ClearInstallCallFailures();
  }

  // Opens the device in a new installation set and builds its compatible list from the store.
  void Open() {
    set_ = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
    ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    // cbSize must be set before the open call fills in the structure.
    device_.cbSize = sizeof device_;
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set_, kInstance, nullptr, 0, &device_));
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set_, &device_, SPDIT_COMPATDRIVER));
  }

  struct Node {
    std::u16string description;
    DWORD rank;
  };
  // Every node of the compatible list with the rank it has now.
  std::vector<Node> Nodes() {
    std::vector<Node> nodes;
    SP_DRVINFO_DATA_W info{};
    info.cbSize = sizeof info;
    // Enumeration stops at the first failing index. The check after the loop makes sure that
    // failure was the end of the list and not some other error.
    for (DWORD i = 0; SetupDiEnumDriverInfoW(set_, &device_, SPDIT_COMPATDRIVER, i, &info); ++i) {
      SP_DRVINSTALL_PARAMS params{};
      params.cbSize = sizeof params;
      EXPECT_TRUE(SetupDiGetDriverInstallParamsW(set_, &device_, &info, &params));
      nodes.push_back({info.Description, params.Rank});
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return nodes;
  }

  std::u16string Selected() {
    // Returns an empty string when nothing can be selected, for example when the compatible list
    // is empty.
    if (!SetupDiSelectBestCompatDrv(set_, &device_)) return {};
    SP_DRVINFO_DATA_W info{};
    info.cbSize = sizeof info;
    EXPECT_TRUE(SetupDiGetSelectedDriverW(set_, &device_, &info));
    return info.Description;
  }

  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device_{};
};

}  // namespace testing_driver_store
