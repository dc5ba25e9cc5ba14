// Common ground of the adapter's tests: the driver installed as a service with its white-box entry point,
// a USB Audio Class device model plugged under the host controller, the PnP manager starting the driver
// on it (adapter, power registration, wave subdevice with the driver's WaveRT miniport), and readers for
// the adapter, the wire, the subdevices, the wave filter and the registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/bulk/adapter.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_builder.h"
#include "tests/bulk/driver/installed_driver.h"

using namespace drivers::bulk;

namespace adapter_test {

using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using platform::usb::WireRecord;
using sim::uac::UacDevice;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;
namespace models = sim::uac::models;

inline constexpr char16_t kWaveReference[] = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}";
std::u16string WaveName(ULONG rate);  // the bare reference for 0

// A device from a function builder under the generic vendor id and product (the plain device class).
std::shared_ptr<UacDevice> Assemble(const UacFunctionBuilder& function, UsbSpeed speed,
                                    USHORT vendorId = models::kVendorGeneric,
                                    USHORT productId = models::kProductUac2Stereo);

// Setup packets the adapter sends.
SetupPacket TransferModeRequest(USHORT mode);
SetupPacket InterfaceModeRequest(USHORT mode, UCHAR interfaceNumber);
SetupPacket SetInterfaceRequest(UCHAR interfaceNumber, UCHAR alternateSetting);

class AdapterTest : public blk_test::InstalledDriverTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Values to find in the device key when the next Start plugs the device (each Start begins from an
  // empty device key).
  void SetDeviceValue(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data);
  void SetDeviceDword(const std::u16string& name, ULONG value);
  // "xfermode" under the transfer-mode key; nullopt removes the key.
  void SetStoredTransferMode(std::optional<ULONG> mode, ULONG type = REG_DWORD);

  // Plugs the device; the PnP manager loads the driver and starts it. Returns the start status.
  NTSTATUS Start(std::shared_ptr<UacDevice> device);
  // Pulls the device (surprise removal, removal, unload).
  void Stop();

  CUSBAudioAdapter* Adapter();  // null unless the start succeeded
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  PDEVICE_OBJECT Fdo() const;
  UacDevice& Device() { return *device_; }
  sim::uac::UacFunction& Function() { return *device_->Function(); }

  std::vector<SetupPacket> Wire();
  std::vector<WireRecord> Records();
  void ClearWire();
  // Reference strings of the registered subdevices.
  std::vector<std::u16string> Subdevices();
  // The wave subdevice's port, and the filter descriptor it took from the driver's miniport; null without
  // a wave subdevice.
  PUNKNOWN WavePort();
  const PCFILTER_DESCRIPTOR* WaveFilter();
  // A device-key value as the driver left it.
  std::optional<ULONG> DeviceDword(const std::u16string& name);

  std::shared_ptr<UacDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  struct PendingValue {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
  };
  std::vector<PendingValue> pending_;
  std::u16string instancePath_;  // "USB\VID_xxxx&PID_xxxx\<instance>" of the started device
};

}  // namespace adapter_test
