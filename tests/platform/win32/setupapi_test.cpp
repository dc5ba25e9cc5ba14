/*
 * Tests SetupAPI device-interface listing against devices plugged into the channel fixture. List
 * opens a set of present interfaces of the test class and walks them by index until
 * ERROR_NO_MORE_ITEMS. For the detail path and the service property it uses two calls: a size
 * query that must fail with ERROR_INSUFFICIENT_BUFFER, then a read into a buffer of exactly that
 * size. The tests check paths, instance ids and services, that unplugged devices drop out, and the
 * size rules and refusals of each call, including use of a destroyed set.
 */
#include "platform/setupapi/setupapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/windows.h"
#include "tests/platform/win32/channel_fixture.h"

using namespace testing_channel;
namespace reg = platform::registry;

namespace {

class SetupApi : public ChannelMachine {
 protected:
  // One listed interface: its device path, the instance id of the device that owns it, and that
  // device's SPDRP_SERVICE value.
  struct Listed {
    std::u16string path;
    std::u16string instanceId;
    std::u16string service;
  };
  // Every interface of the test class in a present-device set, read the way the device lists read them.
  std::vector<Listed> List() {
    HDEVINFO set =
        SetupDiGetClassDevsW(&kTestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<Listed> out;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    // The loop stops at the first failed enumeration, and the check after the loop requires that
    // failure to be ERROR_NO_MORE_ITEMS rather than another error.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterfaceClass, i, &data); ++i) {
      DWORD needed = 0;
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      std::vector<BYTE> buffer(needed);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
      // cbSize must hold the size of the fixed structure, not the buffer's size.
      // SizeRulesAndRefusals shows the buffer's size being refused.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SP_DEVINFO_DATA device{};
      device.cbSize = sizeof(SP_DEVINFO_DATA);
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device));
      Listed l;
      l.path = reinterpret_cast<const char16_t*>(detail->DevicePath);
      WCHAR id[261];
      EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 261, nullptr));
      l.instanceId = reinterpret_cast<const char16_t*>(id);
      DWORD size = 0;
      EXPECT_FALSE(
          SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, nullptr, 0, &size));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      std::vector<BYTE> value(size);
      DWORD type = 0;
      EXPECT_TRUE(
          SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type, value.data(), size, nullptr));
      EXPECT_EQ(type, REG_SZ);
      l.service = reinterpret_cast<const char16_t*>(value.data());
      out.push_back(l);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return out;
  }
};

// Plugging a second device gives two devices with two interfaces each, so four entries: the wave
// interface, then midi, for SER1 and then for SER2.
TEST_F(SetupApi, PresentInterfacesComeWithPathsInstanceIdsAndService) {
  PDEVICE_OBJECT second = Plug(u"SER2");
  auto listed = List();
  const std::u16string base1 = u"\\\\?\\usb#vid_0ace&pid_0001#ser1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";
  const std::u16string base2 = u"\\\\?\\usb#vid_0ace&pid_0001#ser2#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].path, base1 + kWaveReference);  // the reference string keeps its case
  EXPECT_EQ(listed[1].path, base1 + u"midi");
  EXPECT_EQ(listed[2].path, base2 + kWaveReference);
  EXPECT_EQ(listed[0].instanceId, u"USB\\VID_0ACE&PID_0001\\SER1");
  EXPECT_EQ(listed[3].instanceId, u"USB\\VID_0ACE&PID_0001\\SER2");
  for (const auto& l : listed) EXPECT_EQ(l.service, kServiceName);
  // The path opens the device; cut before the reference string it opens the channel.
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>((base2.substr(0, base2.size() - 1) + u"\\asio").c_str()),
                         GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A device gone is no longer listed.
  Unplug(second);
  // Only the remaining device's two interfaces are still listed.
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(SetupApi, SizeRulesAndRefusals) {
  HDEVINFO set =
      SetupDiGetClassDevsW(&kTestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterfaceClass, 0, &data));
  std::vector<BYTE> buffer(528);
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(SP_DEVINFO_DATA);
  struct DetailCase {
    DWORD cbSize;
    DWORD size;
    BOOL ok;
    DWORD error;
  };
  // Cases give the cbSize in the header, the buffer size passed, and the expected result. With
  // cbSize 8, a 528-byte buffer succeeds but 20 bytes is too small for the path.
  const DetailCase details[] = {
      {8, 528, TRUE, ERROR_SUCCESS},
      {6, 528, FALSE, ERROR_INVALID_USER_BUFFER},    // the header must carry the fixed part's size
      {528, 528, FALSE, ERROR_INVALID_USER_BUFFER},  // not the buffer's
      {8, 20, FALSE, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : details) {
    detail->cbSize = c.cbSize;
    DWORD needed = 0;
    EXPECT_EQ(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, c.size, &needed, &device), c.ok)
        << c.cbSize;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.cbSize;
    }
  }
  // Properties: the description only once the record has one; unknown properties are refused.
  DWORD size = 0;
  // The device record has no DeviceDesc value yet, so the property is refused with
  // ERROR_INVALID_DATA.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  reg::Key key;
  std::u16string path(platform::km::pnp::kEnumPath);  // appended: GCC 12 warns falsely on the operator+ form
  path.append(u"\\USB\\VID_0ACE&PID_0001\\SER1");
  ASSERT_EQ(reg::Tree().OpenKey(nullptr, path, &key), STATUS_SUCCESS);
  std::u16string desc = u"Test Audio";  // stored without its terminator
  // Ten characters are stored as 20 bytes with no terminator. The size query below reports 22, so
  // the property read adds the terminator.
  reg::Tree().SetValue(key, u"DeviceDesc", REG_SZ, desc.data(), desc.size() * 2);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size));
  EXPECT_EQ(size, 22u);
  std::vector<BYTE> value(size);
  EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, value.data(), size,
                                                nullptr));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.data())), desc);
  // An unknown property code is refused with ERROR_INVALID_REG_PROPERTY.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, 0x7777, nullptr, value.data(), size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_REG_PROPERTY);
  // Instance id: size in characters with the terminator.
  DWORD chars = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &chars));
  // USB\VID_0ACE&PID_0001\SER1 is 26 characters, plus 1 for the terminator, making 27.
  EXPECT_EQ(chars, 27u);
  // Past the end, another class, a destroyed set.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterfaceClass, 2, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  const GUID other{1, 2, 3, {4}};
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &data));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Destroying the set a second time fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Without DIGCF_DEVICEINTERFACE, the interface class GUID is refused and no set is returned.
  EXPECT_EQ(SetupDiGetClassDevsW(&kTestInterfaceClass, nullptr, nullptr, DIGCF_PRESENT),
            INVALID_HANDLE_VALUE);
}

}  // namespace
