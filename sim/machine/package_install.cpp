// What the package's setup information files and installer put on the machine besides the driver
// services: the driver records, the co-installers, the "ControlPanel" location and the applet.
#include "sim/machine/package_install.h"

#include "include/settings_keys.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/win32/strings.h"
#include "sim/machine/generic_class_driver.h"
#include "sim/machine/machine.h"

namespace sim::machine {

namespace {

namespace reg = platform::registry;
using platform::setupapi::InstallationRecord;

// Joined to the co-installer path as "path,CoInstallerEntryPoint", which is the form of the entry
// that AddPackageDriver registers or removes for the Media class.
constexpr char16_t kCoInstallerEntry[] = u"CoInstallerEntryPoint";
// The setup class under which AddPackageDriver registers and unregisters co-installers.
constexpr char16_t kMediaClass[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
// Prefix that turns relative key paths, such as the Control Panel keys and the transfer-mode key,
// into absolute paths under the machine hive.
constexpr char16_t kMachineRoot[] = u"\\Registry\\Machine\\";
// Where Control Panel finds the applets installed besides its own.
constexpr char16_t kControlPanelApplets[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";
// The value name under Cpls whose data is the applet's path.
constexpr char16_t kAppletName[] = u"orvane_asio";

// Splits a 64-bit tick count into FILETIME halves: the low 32 bits go into the first member and
// the high 32 bits into the second.
FILETIME Date(ULONGLONG ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// Packs four 16-bit parts into one driver version, most significant first. For example, Version(6,
// 0, 1, 0) gives 0x0006000000010000. A part wider than 16 bits spills into its neighbour.
constexpr ULONGLONG Version(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) {
  return a << 48 | b << 32 | c << 16 | d;
}

// Both package records share the provider, date and unsigned state; only the manufacturer,
// description, service, ids and version differ between them.
InstallationRecord PackageRecord(std::u16string manufacturer, std::u16string description,
                                 std::u16string service, const std::vector<std::u16string>& ids,
                                 ULONGLONG version) {
  InstallationRecord r;
  r.manufacturer = std::move(manufacturer);
  r.description = std::move(description);
  r.provider = u"ORVANE";
  r.date = Date(0x01DAAA48A85EC000ull);  // 2024-05-20
  r.version = version;
  r.hardwareIds = ids;
  r.service = std::move(service);
  r.isSigned = false;  // the package ships without a signature the machine trusts
  return r;
}

// Every device instance below Enum (bus\device\instance) whose ids the record matches.
void MarkForReinstall(const InstallationRecord& record) {
  reg::Key root;
  // If Enum cannot be opened, nothing is marked and no error reaches the caller.
  if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, platform::km::pnp::kEnumPath, &root))) return;
  std::u16string bus, device, instance;
  // Walks bus, device and instance keys by index until enumeration fails. A subkey that fails to
  // open is skipped without ending the walk at that level.
  for (ULONG b = 0; NT_SUCCESS(reg::Tree().EnumerateKey(root, b, &bus)); ++b) {
    reg::Key busKey;
    if (!NT_SUCCESS(reg::Tree().OpenKey(root, bus, &busKey))) continue;
    for (ULONG d = 0; NT_SUCCESS(reg::Tree().EnumerateKey(busKey, d, &device)); ++d) {
      reg::Key deviceKey;
      if (!NT_SUCCESS(reg::Tree().OpenKey(busKey, device, &deviceKey))) continue;
      for (ULONG i = 0; NT_SUCCESS(reg::Tree().EnumerateKey(deviceKey, i, &instance)); ++i) {
        reg::Key key;
        if (!NT_SUCCESS(reg::Tree().OpenKey(deviceKey, instance, &key))) continue;
        // The instance's HardwareID and CompatibleIDs multi-strings are matched against the
        // record, and an instance that does not match keeps its flags.
        if (!platform::setupapi::MatchRecord(record, platform::setupapi::MultiStringValue(key, u"HardwareID"),
                                             platform::setupapi::MultiStringValue(key, u"CompatibleIDs"),
                                             nullptr))
          continue;
        // ConfigFlags is overwritten with just the reinstall flag, so the instance's other flags
        // are dropped. The write's status is ignored.
        ULONG flags = platform::km::pnp::CONFIGFLAG_REINSTALL;
        reg::Tree().SetValue(key, u"ConfigFlags", REG_DWORD, &flags, sizeof flags);
      }
    }
  }
}

// Creates the key if needed, then writes only when the value is absent. A value already present,
// of any type, is kept, and the call still succeeds.
NTSTATUS SetStringIfAbsent(std::u16string_view keyPath, std::u16string_view name,
                           const std::u16string& text) {
  reg::Key key;
  NTSTATUS status =
      reg::Tree().CreateKey(nullptr, std::u16string(kMachineRoot) + std::u16string(keyPath), &key);
  if (!NT_SUCCESS(status)) return status;
  reg::Value existing;
  if (NT_SUCCESS(reg::Tree().QueryValue(key, name, &existing))) return STATUS_SUCCESS;
  // The size in bytes includes the terminating null, so a 10-character path writes 22 bytes.
  return reg::Tree().SetValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

}  // namespace

InstallationRecord BulkPackageRecord(const std::vector<std::u16string>& ids) {
  return PackageRecord(u"KESTRELON", u"ORVANE Q-77v (Bulk)", kBulkServiceName, ids, Version(6, 0, 1, 0));
}

InstallationRecord IsoPackageRecord(const std::vector<std::u16string>& ids) {
  return PackageRecord(u"ORVANE", u"ORVANE Q-77v (Isoch)", kIsoServiceName, ids, Version(6, 0, 2, 0));
}

// The rival record is signed where the package records are not, and its version, 10.0.19041.1, is
// above both package versions of 6.0.x.
InstallationRecord GenericClassRecord() {
  InstallationRecord r;
  r.manufacturer = u"(Generic USB Audio)";
  r.description = kGenericDescription;
  r.provider = u"Microsoft";
  r.date = Date(0x01C694C5A38C8000ull);  // 2006-06-21, the date Windows gives its inbox drivers
  r.version = Version(10, 0, 19041, 1);
  // The audio class, and here also the vendor-class AudioControl function of the maker's bulk devices, so
  // that every device the package serves meets a better-ranked rival.
  r.hardwareIds = {u"USB\\Class_01", u"USB\\Class_FF&SubClass_01"};
  r.service = kGenericServiceName;
  r.isSigned = true;
  return r;
}

std::string BulkCoInstallerPath() { return ORVANE_BLK_COINST_PATH; }
std::string IsoCoInstallerPath() { return ORVANE_ISO_COINST_PATH; }
std::string AppletPath() { return ORVANE_APPLET_PATH; }

NTSTATUS AddPackageDriver(const InstallationRecord& record, const std::string& coInstallerPath,
                          bool withCoInstaller) {
  platform::setupapi::AddInstallationRecord(record);
  MarkForReinstall(record);
  // With an empty path, as for the generic class driver, the record is still added and matching
  // devices are marked, but no co-installer registration is touched.
  if (coInstallerPath.empty()) return STATUS_SUCCESS;
  std::u16string entry = platform::win32::Widen(coInstallerPath);
  entry += u",";
  entry += kCoInstallerEntry;
  // Removal passes the entry built exactly as for registration, from the same path and entry-point
  // name.
  if (!withCoInstaller) return platform::setupapi::UnregisterClassCoInstaller(kMediaClass, entry);
  return platform::setupapi::RegisterClassCoInstaller(kMediaClass, entry);
}

void StartDeviceInstallation(const std::shared_ptr<DeviceInstaller>& installer) {
  // Empties the driver store and any queued install-call failures, so records added before this
  // call are lost and packages must be added after it.
  platform::setupapi::ClearInstallationRecords();
  platform::setupapi::ClearInstallCallFailures();
  // The lambda holds its own copy of the shared_ptr, which keeps the installer alive for as long
  // as the PnP manager keeps the callback.
  platform::km::pnp::SetDeviceInstaller(
      [installer](std::u16string_view instanceId) { installer->Install(instanceId); });
}

NTSTATUS Machine::InstallGenericClassDriver() {
  platform::km::pnp::DriverImage image;
  image.entry = GenericClassDriverEntry;
  // The service is installed before its record is added; if the service install fails, the
  // function returns before adding the record.
  NTSTATUS status = platform::km::pnp::InstallService(kGenericServiceName, image, {});
  if (!NT_SUCCESS(status)) return status;
  return AddPackageDriver(GenericClassRecord(), "");
}

// The steps run in order and stop at the first failure, returning that status. Later steps are
// skipped, and earlier ones are not undone.
NTSTATUS Machine::InstallPackage(const std::vector<std::u16string>& extraBulkHardwareIds) {
  NTSTATUS status = InstallBulkDriver(DefaultBulkDriverPath(), extraBulkHardwareIds);
  if (NT_SUCCESS(status)) status = InstallIsoDriver();
  if (NT_SUCCESS(status))
    status = SetStringIfAbsent(kControlPanelLocationKey, kControlPanelValue, kControlPanelProgramPath);
  if (NT_SUCCESS(status))
    status = SetStringIfAbsent(kControlPanelApplets, kAppletName, platform::win32::Widen(AppletPath()));
  if (NT_SUCCESS(status)) {
    // The machine-wide transfer-mode key: the panel writes "xfermode" into it but never creates it.
    reg::Key key;
    // CreateKey also opens a key that already exists, so repeating this step succeeds. The key
    // itself is not used afterwards.
    status = reg::Tree().CreateKey(nullptr, std::u16string(kMachineRoot) + kTransferModeKey, &key);
  }
  return status;
}

}  // namespace sim::machine
