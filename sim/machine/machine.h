// The simulated Windows machine as a whole: boots with a registry (fresh, or from a state folder's .reg
// file), installs the package's driver services, plugs and unplugs USB devices under its host controller,
// and reports what the verifier saw. One machine per process: the platform's kernel, registry and PnP
// manager are process-wide.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "include/margin_formula.h"
#include "platform/km/verifier.h"
#include "platform/usb/host_controller.h"
#include "sim/machine/device_installer.h"

namespace sim::machine {

struct MachineOptions {
  // Folder holding the registry between runs ("machine.reg"); empty: an in-memory registry only.
  std::string stateDirectory;
  // Start from an empty registry even when the state folder holds one (it is overwritten at shutdown).
  bool freshState = false;
  // Windows version the kernel reports (RtlGetVersion); build 0 picks that version's release build.
  ULONG osMajor = 10;
  ULONG osMinor = 0;
  ULONG osBuild = 0;
  // Record verifier stops for the report instead of the default action (report and abort). Test programs
  // leave this off so that their own verifier handler fails the test.
  bool captureVerifierStops = false;
  // The packages register their co-installers with the device installer; off, Windows ranks the drivers
  // on its own.
  bool coInstallers = true;
};

// The bulk driver's service as the package installs it.
inline constexpr char16_t kBulkServiceName[] = u"orvane_audio_blk";

// The isochronous driver's service as the package installs it.
inline constexpr char16_t kIsoServiceName[] = u"orvane_audio_iso";

// Where the package's installer puts the control-panel program ("ControlPanel" names it).
inline constexpr char16_t kControlPanelProgramPath[] = u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe";

// Example latency-margin tables the package ships in the service's Parameters key.
const MarginFormulaTable& ExampleMarginFormulaSS();
const MarginFormulaTable& ExampleMarginFormulaHS();

// Path of the bulk driver library built with this program.
std::string DefaultBulkDriverPath();

// Hardware ids the bulk driver's service is installed for: the package's own devices.
std::vector<std::u16string> BulkDriverHardwareIds();

// Path of the isochronous driver library built with this program.
std::string DefaultIsoDriverPath();

// Ids the isochronous driver's service is installed for: the hardware ids of its vendor-class models and
// the compatible id of the standard audio class (a hardware id of another service outranks it).
std::vector<std::u16string> IsoDriverIds();

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();  // shuts down when the caller did not
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Sets the OS version, loads or creates the registry and brings up the USB host controller. `detail`
  // (optional) tells where the registry came from, or what went wrong.
  NTSTATUS Boot(std::string* detail = nullptr);

  // Installs the bulk driver's service from `libraryPath` for the package's hardware ids and any
  // `extraHardwareIds` (a device the user points the driver at), with the example margin tables in its
  // Parameters key unless the registry already holds tables there.
  NTSTATUS InstallBulkDriver(const std::string& libraryPath = DefaultBulkDriverPath(),
                             const std::vector<std::u16string>& extraHardwareIds = {});

  // Installs the isochronous driver's service from `libraryPath` for IsoDriverIds().
  NTSTATUS InstallIsoDriver(const std::string& libraryPath = DefaultIsoDriverPath());

  // The drivers reach devices through the device installer: each install above adds its package's
  // record to the driver store (and its co-installer unless options say otherwise) instead of mapping the
  // ids to the service directly. InstallPackage installs both drivers, the "ControlPanel" location and
  // the Control Panel applet; InstallGenericClassDriver, Windows' own signed class driver that competes
  // with them.
  // `extraBulkHardwareIds` as for InstallBulkDriver.
  NTSTATUS InstallPackage(const std::vector<std::u16string>& extraBulkHardwareIds = {});
  NTSTATUS InstallGenericClassDriver();
  // Every device installation since boot, in order.
  std::vector<DeviceInstallation> Installations() const;

  // Plugs a device under the root hub; the PnP manager loads its driver and starts it. Returns the PDO.
  PDEVICE_OBJECT Plug(std::shared_ptr<platform::usb::UsbDeviceModel> device,
                      platform::usb::PlugOptions options = {});
  void Unplug(const std::shared_ptr<platform::usb::UsbDeviceModel>& device);

  // Unplugs what is still plugged (drivers unload after their last device), saves the registry to the
  // state folder and ends the verifier capture. Returns the save's status.
  NTSTATUS Shutdown();

  platform::usb::HostController& Bus() { return *bus_; }
  const MachineOptions& Options() const { return options_; }

  // Verifier stops since boot (with their texts when captured).
  size_t VerifierStops() const;
  std::vector<platform::verifier::StopRecord> CapturedStops() const;

  std::string RegistryFile() const;  // empty without a state folder

 private:
  MachineOptions options_;
  std::unique_ptr<platform::verifier::ScopedCapture> capture_;
  std::vector<platform::verifier::StopRecord> stops_;  // what the capture held when it ended
  std::unique_ptr<platform::usb::HostController> bus_;
  std::vector<std::shared_ptr<platform::usb::UsbDeviceModel>> plugged_;
  size_t stopsAtBoot_ = 0;
  bool booted_ = false;
  std::shared_ptr<DeviceInstaller> installer_;
};

}  // namespace sim::machine
