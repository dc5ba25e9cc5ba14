/*
 * Builds the driver test machine and keeps the shared host record pointing at the one live driver
 * object. Create registers a new driver and its reset-reason source under the host lock, and
 * Release clears them only while they still name that driver, then drops its reference. The wait
 * helpers block on the host's condition variable under the same lock until the host's counters
 * reach the target.
 */
#include "tests/asio/iso/driver_fixture.h"

#include "asio/common/settings_store.h"
#include "tests/asio/common/hang_guard.h"
#include "platform/win32/windows.h"

namespace testing_iso {

void DriverMachine::SetUp() {
  IsoMachine::SetUp();
  CRegUtil2 settings;
  // Default settings are written before the host record is reset, so each test starts from the
  // same stored settings.
  settings.createDefaults();
  ResetHost();
}

void DriverMachine::TearDown() {
  if (driver_ != nullptr) Release(driver_);
  // Cleared so that no later switch runs a callback that refers to the finished test's state.
  Host().onSwitch = nullptr;
  IsoMachine::TearDown();
}

CZolAsioDriver* DriverMachine::Create() {
  HRESULT hr = S_OK;
  CUnknown* unknown = CZolAsioDriver::CreateInstance(nullptr, &hr);
  if (unknown == nullptr) return nullptr;
  void* object = nullptr;
  unknown->NonDelegatingQueryInterface(CLSID_OrvaneAsioIso, &object);
  // The queried pointer is the IASIO interface, so it is cast to IASIO* first and only then down
  // to the driver class.
  auto* driver = static_cast<CZolAsioDriver*>(static_cast<IASIO*>(object));
  std::lock_guard g(Host().lock);
  Host().driver = driver;
  // The lambda holds the raw driver pointer, so Release must clear it before the object goes.
  Host().resetReason = [driver] { return driver->resetReason(); };
  return driver;
}

void DriverMachine::Release(CZolAsioDriver*& driver) {
  {
    std::lock_guard g(Host().lock);
    // A driver that is no longer the registered one leaves the registration untouched.
    if (Host().driver == driver) {
      Host().driver = nullptr;
      Host().resetReason = nullptr;
    }
  }
  driver->Release();
  driver = nullptr;
}

ASIOError DriverMachine::CreateBuffers(CZolAsioDriver* driver, std::vector<int> inputs,
                                       std::vector<int> outputs, ASIOlong frames) {
  LayOutBuffers(infos_, inputs, outputs, frames);
  // infos_ is a member so the channel infos, whose buffer pointers the driver fills, stay around
  // after this call.
  return driver->createBuffers(infos_.data(), static_cast<ASIOlong>(infos_.size()), frames, HostCallbacks());
}

void DriverMachine::WriteSettings(std::uint32_t rate, std::uint32_t index) {
  CRegUtil2 settings;
  settings.setSamplingRate(rate);
  settings.setBufferSizeIndex(index);
}

std::uint32_t DriverMachine::StoredRate() { return CRegUtil2().getSamplingRate(); }

void DriverMachine::WaitSwitches(int n) {
  std::unique_lock g(Host().lock);
  asio_test::WaitOrReportHang(Host().changed, g, [&] { return Host().switches.load() >= n; }, "the next switch");
}

void DriverMachine::WaitResets(std::size_t n) {
  std::unique_lock g(Host().lock);
  asio_test::WaitOrReportHang(Host().changed, g, [&] { return Host().resetReasons.size() >= n; },
                              "a reset request");
}

}  // namespace testing_iso
