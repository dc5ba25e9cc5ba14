// ASIO hosts find the unified driver by its name under HKLM "SOFTWARE\ASIO" and stream through it to the
// device-specific driver it loaded, with the same checks as when they open that driver directly.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/km/registry_tree.h"
#include "platform/win32/windows.h"
#include "sim/hosts/asio_driver_lookup.h"
#include "sim/hosts/asio_host.h"
#include "tests/asio/common/fake_driver_ids.h"
#include "tests/unified_asio/host_fixture.h"
#include "unified_asio/filter_ids.h"

namespace {

using unified_test::SetText;

// Registers the loopback test driver and the unified driver. Each library is unloaded again, so
// only their registry entries remain for the lookups.
class HostLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    platform::win32::CreateBaseKeys();
    for (const char* path : {ORVANE_TEST_ASIO, ORVANE_UNIFIED_ASIO}) {
      HMODULE m = LoadLibraryW(platform::win32::Widen(path).c_str());
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))(), S_OK);
      FreeLibrary(m);
    }
  }
  void TearDown() override { platform::registry::ResetTree(); }
};

// Entries whose CLSID has no class key, has a server path to a missing file, is malformed, or is
// absent are all dropped. Only Loopback and the unified driver's name remain, in that order.
TEST_F(HostLookup, KeepsEntriesWhoseClassHasAServerFile) {
  const std::u16string fake = kFakeClsidText;
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Loopback", u"CLSID", fake);
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\No File", u"CLSID", u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B099}");
  SetText(HKEY_CLASSES_ROOT, u"CLSID\\{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B099}\\InprocServer32", nullptr,
          u"C:\\Missing\\gone.dll");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\No Class", u"CLSID", u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B098}");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Bad Clsid", u"CLSID", u"{not-a-clsid}");
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\No Value", u"Description", u"x");

  std::vector<std::u16string> names;
  for (const auto& d : sim::hosts::InstalledAsioDrivers()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Loopback", u"ORVANE ASIO Device"}));
  CLSID found{};
  // The name lookup matches regardless of case.
  ASSERT_TRUE(sim::hosts::FindAsioDriver(u"orvane asio device", &found));
  EXPECT_TRUE(IsEqualGUID(found, CLSID_AsioFilter));
  // Listed under ASIO with a class entry, but its server file does not exist, so it cannot be
  // found.
  EXPECT_FALSE(sim::hosts::FindAsioDriver(u"No File", &found));
}

// The bulk device key points at the loopback driver's class, so the unified driver loads that
// driver.
TEST_F(HostLookup, AHostStreamsThroughTheUnifiedDriver) {
  // The loopback test driver stands in for the bulk device's driver.
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\ORVANE ASIO Device (Bulk)", u"CLSID", kFakeClsidText);
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\ORVANE ASIO Device (Bulk)", u"Description",
          u"ORVANE ASIO Device (Bulk)");
  // Leaving the CLSID unset makes the host search by its default name, which has to resolve to the
  // unified driver.
  sim::hosts::AsioHostOptions options;  // no CLSID: found by the default name
  options.profile = sim::hosts::AsioHostProfile::PortAudio;
  platform::win32::Process::Options p;
  p.imagePath = u"C:\\Program Files\\Host\\host.exe";
  sim::hosts::AsioHost host(platform::win32::Process::Create(p), options);
  ASSERT_TRUE(host.Open()) << host.Report().errorMessage;
  ASSERT_TRUE(host.Start());
  ASSERT_TRUE(host.WaitForCallbacks(12));
  EXPECT_TRUE(host.Stop());
  host.Close();

  auto r = host.Report();
  EXPECT_TRUE(IsEqualGUID(r.clsid, CLSID_AsioFilter));
  EXPECT_EQ(r.driverName, "ORVANE Fake ASIO") << "the loaded driver's name, forwarded";
  EXPECT_GE(r.callbacks, 12u);
  EXPECT_GT(r.timeInfoCallbacks, 0u) << "time info passes through the filter's callbacks";
  // Every callback but the first must have had both halves of its buffer checked. For example, 12
  // callbacks with a buffer of 256 require at least 11 × 2 × 256 = 5632 samples.
  EXPECT_GE(r.samplesChecked, (r.callbacks - 1) * 2 * static_cast<std::uint64_t>(r.bufferSize));
  EXPECT_EQ(r.dataErrors, 0u);
  EXPECT_EQ(r.positionErrors, 0u);
  EXPECT_EQ(r.callbacksAfterStop, 0u);
  // The host's own selector query has to reach it through the filter's asioMessage.
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(), kAsioSelectorSupported), r.messages.end());
}

// No device key is written, so creation succeeds but init fails. The unified driver's own error
// text reaches the host.
TEST_F(HostLookup, WithoutADeviceDriverTheHostIsToldNoDeviceWasFound) {
  sim::hosts::AsioHostOptions options;
  options.profile = sim::hosts::AsioHostProfile::PortAudio;
  sim::hosts::AsioHost host(platform::win32::Process::Create({}), options);
  EXPECT_FALSE(host.Open());
  auto r = host.Report();
  EXPECT_TRUE(r.created);
  EXPECT_FALSE(r.initialized);
  EXPECT_EQ(r.errorMessage, "No device found.");
  host.Close();
}

}  // namespace
