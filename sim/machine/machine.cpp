/*
 * Drives one simulated machine's life: Boot resets the process-wide kernel, PnP, registry and
 * trace state, sets up a device installer, optionally loads the registry from a state folder and
 * creates the host controller. The Install calls add services and package records, Plug and Unplug
 * go through the bus while plugged_ keeps each plugged device alive, and Shutdown unplugs
 * everything, clears the PnP installer, saves the registry and keeps the verifier stops. booted_
 * gates these steps, so Plug and Unplug do nothing before Boot or after Shutdown.
 */
#include "sim/machine/machine.h"

#include <algorithm>
#include <filesystem>

#include "platform/km/pnp.h"
#include "platform/km/reg_file.h"
#include "platform/km/registry_tree.h"
#include "platform/km/version.h"
#include "platform/trace/trace_sink.h"
#include "sim/machine/package_install.h"

namespace sim::machine {

namespace {

constexpr char kRegistryFileName[] = "machine.reg";

std::u16string ServiceKeyPath() {
  return std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + kBulkServiceName;
}

}  // namespace

Machine::Machine(MachineOptions options) : options_(std::move(options)) {}

Machine::~Machine() {
  if (booted_) Shutdown();
}

std::string Machine::RegistryFile() const {
  // An empty result means no state folder, which Boot and Shutdown take as an in-memory registry
  // only.
  if (options_.stateDirectory.empty()) return {};
  return (std::filesystem::path(options_.stateDirectory) / kRegistryFileName).string();
}

NTSTATUS Machine::Boot(std::string* detail) {
  if (booted_) return STATUS_INVALID_DEVICE_STATE;
  // The capture starts before the stop count is sampled; that count lets VerifierStops report only
  // stops since this Boot.
  if (options_.captureVerifierStops) capture_ = std::make_unique<platform::verifier::ScopedCapture>();
  stopsAtBoot_ = platform::verifier::TotalStops();
  platform::km::SetOsVersion(options_.osMajor, options_.osMinor, options_.osBuild);
  platform::km::pnp::Reset();
  platform::registry::ResetTree();
  platform::trace::Clear();
  installer_ = std::make_shared<DeviceInstaller>();
  StartDeviceInstallation(installer_);

  std::string where = "fresh registry";
  const std::string file = RegistryFile();
  if (!file.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options_.stateDirectory, error);
    // A failed Boot returns before booted_ is set, so the destructor skips Shutdown and Plug
    // returns nullptr, though the platform state has already been reset.
    if (error) {
      if (detail)
        *detail = "cannot create the state folder " + options_.stateDirectory + ": " + error.message();
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // With freshState or no saved file the registry starts empty but is still written to the file
    // at Shutdown.
    if (!options_.freshState && std::filesystem::exists(file)) {
      std::string why;
      const NTSTATUS status = platform::registry::ImportRegFile(platform::registry::Tree(), file, &why);
      if (!NT_SUCCESS(status)) {
        if (detail) *detail = file + ": " + why;
        return status;
      }
      where = "registry from " + file;
    } else {
      where = "fresh registry, kept in " + file;
    }
  }
  bus_ = std::make_unique<platform::usb::HostController>();
  booted_ = true;
  if (detail) *detail = where;
  return STATUS_SUCCESS;
}

NTSTATUS Machine::InstallBulkDriver(const std::string& libraryPath,
                                    const std::vector<std::u16string>& extraHardwareIds) {
  platform::km::pnp::DriverImage image;
  image.libraryPath = libraryPath;
  std::vector<std::u16string> ids = BulkDriverHardwareIds();
  // Extra ids already in the list are skipped, so each id appears once, at its first position.
  for (const auto& id : extraHardwareIds)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  NTSTATUS status = platform::km::pnp::InstallService(kBulkServiceName, image, {});
  if (!NT_SUCCESS(status)) return status;
  status = AddPackageDriver(BulkPackageRecord(ids), BulkCoInstallerPath(), options_.coInstallers);
  if (!NT_SUCCESS(status)) return status;

  auto& tree = platform::registry::Tree();
  platform::registry::Key parameters;
  status = tree.CreateKey(nullptr, ServiceKeyPath() + u"\\Parameters", &parameters);
  if (!NT_SUCCESS(status)) return status;
  // Tables already in the registry (a person may have edited the state file) are kept.
  const struct {
    const char16_t* name;
    const MarginFormulaTable& table;
  } values[] = {{MARGIN_FORMULA_SS_VALUE, ExampleMarginFormulaSS()},
                {MARGIN_FORMULA_HS_VALUE, ExampleMarginFormulaHS()}};
  for (const auto& value : values) {
    platform::registry::Value existing;
    // An existing value of either name is left untouched; only missing tables get the example
    // bytes.
    if (NT_SUCCESS(tree.QueryValue(parameters, value.name, &existing))) continue;
    status = tree.SetValue(parameters, value.name, REG_BINARY, &value.table, sizeof(value.table));
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Machine::InstallIsoDriver(const std::string& libraryPath) {
  platform::km::pnp::DriverImage image;
  image.libraryPath = libraryPath;
  NTSTATUS status = platform::km::pnp::InstallService(kIsoServiceName, image, {});
  if (!NT_SUCCESS(status)) return status;
  return AddPackageDriver(IsoPackageRecord(IsoDriverIds()), IsoCoInstallerPath(), options_.coInstallers);
}

std::vector<DeviceInstallation> Machine::Installations() const {
  // Before the first Boot there is no installer, so the list is empty.
  return installer_ ? installer_->Installations() : std::vector<DeviceInstallation>{};
}

PDEVICE_OBJECT Machine::Plug(std::shared_ptr<platform::usb::UsbDeviceModel> device,
                             platform::usb::PlugOptions options) {
  if (!booted_ || !device) return nullptr;
  PDEVICE_OBJECT pdo = bus_->Plug(device, options);
  // Only devices the bus accepted are kept, so Shutdown unplugs exactly those.
  if (pdo != nullptr) plugged_.push_back(std::move(device));
  return pdo;
}

void Machine::Unplug(const std::shared_ptr<platform::usb::UsbDeviceModel>& device) {
  if (!booted_) return;
  bus_->Unplug(device);
  std::erase(plugged_, device);
}

NTSTATUS Machine::Shutdown() {
  if (!booted_) return STATUS_SUCCESS;
  while (!plugged_.empty()) Unplug(plugged_.back());
  bus_.reset();
  platform::km::pnp::SetDeviceInstaller(nullptr);
  booted_ = false;
  NTSTATUS status = STATUS_SUCCESS;
  const std::string file = RegistryFile();
  // The registry is saved after every device is unplugged and the bus is destroyed.
  if (!file.empty()) status = platform::registry::ExportRegFile(platform::registry::Tree(), file);
  if (capture_) {
    // The stops are copied out before the capture ends so CapturedStops still reports them after
    // Shutdown.
    stops_ = capture_->Stops();
    capture_.reset();
  }
  return status;
}

// Counts against the total sampled at Boot, so stops from earlier machines in the same process are
// excluded.
size_t Machine::VerifierStops() const { return platform::verifier::TotalStops() - stopsAtBoot_; }

std::vector<platform::verifier::StopRecord> Machine::CapturedStops() const {
  return capture_ ? capture_->Stops() : stops_;
}

}  // namespace sim::machine
