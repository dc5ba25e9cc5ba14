/*
 * Installs a driver for one device instance as a separate installer process does. Inside a process
 * created with kInstallerImage, it builds the compatible-driver list, loads the class
 * co-installers and calls each of them for every step of kInstallSequence. After the selection
 * step it records the ranked candidates and the chosen node. At the install step it writes the
 * chosen driver into the device's enum key. Each run yields a DeviceInstallation report, kept
 * under a lock for later reading.
 */
#include "sim/machine/device_installer.h"

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/setupapi/installation_records.h"
#include "platform/win32/windows.h"

namespace sim::machine {

namespace {

namespace reg = platform::registry;

constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The text form of kMediaClass, used to look up the class co-installers and stored as the device's
// ClassGUID.
constexpr char16_t kMediaClassText[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
constexpr char16_t kInstallerImage[] = u"C:\\Windows\\System32\\drvinst.exe";

// The steps of an installation, in the order Windows sends them to the class's co-installers.
constexpr DI_FUNCTION kInstallSequence[] = {
    DIF_SELECTBESTCOMPATDRV,           DIF_ALLOW_INSTALL,     DIF_INSTALLDEVICEFILES,
    DIF_REGISTER_COINSTALLERS,         DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
    DIF_NEWDEVICEWIZARD_FINISHINSTALL,
};

struct CoInstaller {
  std::u16string entry;
  HMODULE module = nullptr;
  CoInstallerProc proc = nullptr;
};

std::vector<CoInstaller> LoadCoInstallers() {
  std::vector<CoInstaller> loaded;
  for (const std::u16string& entry : platform::setupapi::ClassCoInstallers(kMediaClassText)) {
    // Entries take the form library,export; the last comma splits them, and an entry without a
    // comma is skipped.
    const size_t comma = entry.rfind(u',');
    if (comma == std::u16string::npos) continue;
    const std::u16string library = entry.substr(0, comma);
    const std::string name = platform::win32::Narrow(entry.substr(comma + 1));
    HMODULE module = LoadLibraryW(library.c_str());
    if (module == nullptr) continue;  // Windows skips a co-installer it cannot load
    auto proc = reinterpret_cast<CoInstallerProc>(GetProcAddress(module, name.c_str()));
    // A library that lacks the named export is released and skipped.
    if (proc == nullptr) {
      FreeLibrary(module);
      continue;
    }
    loaded.push_back({entry, module, proc});
  }
  return loaded;
}

std::vector<CandidateNode> Candidates(HDEVINFO set, SP_DEVINFO_DATA* device) {
  const auto records = platform::setupapi::InstallationRecords();
  std::vector<CandidateNode> nodes;
  SP_DRVINFO_DATA_W info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDriverInfoW(set, device, SPDIT_COMPATDRIVER, i, &info); ++i) {
    SP_DRVINSTALL_PARAMS params{};
    params.cbSize = sizeof params;
    SetupDiGetDriverInstallParamsW(set, device, &info, &params);
    // Rank comes from the driver's install parameters, and service stays empty unless an
    // installation record matches.
    CandidateNode node{info.Description, info.MfgName, {}, params.Rank};
    // When several records match on description and manufacturer, the last one wins.
    for (const auto& r : records)
      if (r.description == node.description && r.manufacturer == node.manufacturer) node.service = r.service;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void SetString(const reg::Key& key, std::u16string_view name, const std::u16string& text) {
  // The size includes the terminating null character.
  reg::Tree().SetValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// The class installer's own part of DIF_INSTALLDEVICE: the selected node becomes the device's driver.
void RecordDriver(std::u16string_view instanceId, const CandidateNode& chosen) {
  reg::Key key;
  std::u16string path(platform::km::pnp::kEnumPath);
  path += u"\\";
  path += instanceId;
  // If the instance has no enum key, nothing is written.
  if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, path, &key))) return;
  SetString(key, u"Service", chosen.service);
  SetString(key, u"Mfg", chosen.manufacturer);
  SetString(key, u"DeviceDesc", chosen.description);
  SetString(key, u"ClassGUID", kMediaClassText);
  ULONG flags = 0;
  reg::Tree().SetValue(key, u"ConfigFlags", REG_DWORD, &flags, sizeof flags);
}

DeviceInstallation RunInstallation(std::u16string_view instanceId) {
  DeviceInstallation report;
  report.instanceId.assign(instanceId);
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) return report;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  const std::u16string id(instanceId);
  if (!SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &device) ||
      !SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER)) {
    SetupDiDestroyDeviceInfoList(set);
    return report;
  }
  // Captured before any co-installer runs, so comparing it with after shows what the co-installers
  // changed.
  report.before = Candidates(set, &device);
  std::vector<CoInstaller> coInstallers = LoadCoInstallers();
  size_t chosen = 0;
  for (const auto& c : coInstallers) report.coInstallers.push_back(c.entry);
  for (DI_FUNCTION step : kInstallSequence) {
    for (const auto& c : coInstallers) {
      COINSTALLER_CONTEXT_DATA context{};
      // Each call gets a fresh context and its result is ignored; every co-installer sees every
      // step, in list order.
      c.proc(step, set, &device, &context);
    }
    if (step == DIF_SELECTBESTCOMPATDRV) {
      report.after = Candidates(set, &device);
      // Breaking here skips DIF_INSTALLDEVICE, so no driver values are written, while the cleanup
      // below still runs.
      if (!SetupDiSelectBestCompatDrv(set, &device)) break;  // no driver: the device stays without one
      SP_DRVINFO_DATA_W selected{};
      selected.cbSize = sizeof selected;
      SetupDiGetSelectedDriverW(set, &device, &selected);
      // The selected node's Reserved field, less one, is taken as its index into report.after.
      chosen = selected.Reserved - 1;
      report.chosenDescription = report.after[chosen].description;
      report.chosenService = report.after[chosen].service;
    } else if (step == DIF_INSTALLDEVICE) {
      RecordDriver(instanceId, report.after[chosen]);
    }
  }
  // Modules are freed only after the last step, since the proc pointers point into them.
  for (const auto& c : coInstallers) FreeLibrary(c.module);
  SetupDiDestroyDeviceInfoList(set);
  return report;
}

}  // namespace

void DeviceInstaller::Install(std::u16string_view instanceId) {
  platform::win32::Process::Options options;
  options.imagePath = kInstallerImage;
  options.commandLine = kInstallerImage;
  auto process = platform::win32::Process::Create(options);
  DeviceInstallation report;
  // The installation runs on the created process's side through Call; the report is captured by
  // reference and filled before Exit.
  process->Call([&] { report = RunInstallation(instanceId); });
  process->Exit(0);
  // Reports are appended under lock_, so Installations can copy them from another thread.
  std::lock_guard guard(lock_);
  installations_.push_back(std::move(report));
}

std::vector<DeviceInstallation> DeviceInstaller::Installations() const {
  std::lock_guard guard(lock_);
  return installations_;
}

}  // namespace sim::machine
