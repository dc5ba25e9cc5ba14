/*
 * A scripted WDM function driver that the device-information tests install in place of the real
 * drivers. AddDevice attaches the FDO, reads the device's script rate, and registers a wave
 * interface whose reference carries that rate, plus a "midi" interface; start enables both, and
 * remove frees and detaches them. DispatchControl looks up the device's script by instance id
 * under the shared lock. It answers the shared rate and transfer-mode codes first, then the
 * isochronous or bulk codes according to the script's bulk flag, and passes every other code, plus
 * all reads and writes, to the optional extra handler. A script must be set before its device is
 * plugged, because AddDevice reads the rate at that point; an unknown id gets a default script
 * from the map lookup.
 */
#include "tests/asio/devinfo/channel_device_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "include/bulk_channel.h"
#include "include/iso_channel.h"
#include "include/wave_subdevice.h"
#include "platform/km/device_interface.h"
#include "platform/ks/ksmedia.h"
#include "tests/platform/io/fake_bus.h"

namespace testing_devinfo {

namespace {

// Built by placement new in the FDO's extension and destroyed by hand on remove; wave and midi
// hold the symbolic links that IoRegisterDeviceInterface fills in.
struct Extension {
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT lower;
  std::u16string instanceId;
  UNICODE_STRING wave{};
  UNICODE_STRING midi{};
};

struct State {
  std::mutex lock;
  // Keyed by instance id; operator[] inserts a default script for an id that was never set.
  std::map<std::u16string, DeviceScript> scripts;
  // Rate and transfer-mode requests as text, in arrival order, for Requests().
  std::vector<std::string> requests;
};
// Atomic because it is set from the test thread and loaded by dispatch; null means requests the
// scripts do not answer are refused.
std::atomic<ExtraDispatch> extraDispatch{nullptr};

State& S() {
  // Created on first use and never destroyed.
  static auto* s = new State();
  return *s;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  // On failure Information is forced to 0, so a failed request never reports bytes returned.
  irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void RegisterInterface(Extension* ext, const std::u16string& reference, UNICODE_STRING* link) {
  std::u16string ref = reference;
  // Both lengths are byte counts, two per char16_t; the buffer carries no terminating null.
  UNICODE_STRING r{static_cast<USHORT>(ref.size() * 2), static_cast<USHORT>(ref.size() * 2), ref.data()};
  IoRegisterDeviceInterface(ext->pdo, &KSCATEGORY_AUDIO, &r, link);
}

// For example, rate 44100 gives kWaveSubdeviceReference followed by "_44100"; the ASCII digits are
// widened one by one.
std::u16string WaveReference(std::uint32_t rate) {
  std::string digits = std::to_string(rate);
  return std::u16string(kWaveSubdeviceReference) + u"_" + std::u16string(digits.begin(), digits.end());
}

// The wave subdevice moves to the new rate's reference string.
void MoveWave(Extension* ext, std::uint32_t rate) {
  // The old link is disabled and freed before the new reference is registered and enabled, so the
  // device shows one wave interface at a time, old suffix gone and new one present.
  IoSetDeviceInterfaceState(&ext->wave, FALSE);
  RtlFreeUnicodeString(&ext->wave);
  RegisterInterface(ext, WaveReference(rate), &ext->wave);
  IoSetDeviceInterfaceState(&ext->wave, TRUE);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Length is in bytes, so it is halved to characters; a null buffer reads as empty.
  std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / 2);
  // Lowercases ASCII letters only, so "\ASIO" opens as well as "\asio"; any other name, including
  // the empty one, gets STATUS_OBJECT_NAME_NOT_FOUND.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; });
  return Complete(irp, name == u"\\asio" ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS DispatchSimple(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS Answer(PIRP irp, const void* data, ULONG bytes, ULONG outLength) {
  // Refuses an output buffer shorter than the answer. Otherwise it copies exactly bytes and
  // reports that count, which may be less than the caller wanted: a rateBytes of 2 returns half
  // the rate.
  if (outLength < bytes) return Complete(irp, STATUS_INVALID_PARAMETER);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, data, bytes);
  return Complete(irp, STATUS_SUCCESS, bytes);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  std::uint32_t input = 0;
  // The 4-byte input is read only when present; each code that needs it checks the length itself.
  if (in >= 4) std::memcpy(&input, irp->AssociatedIrp.SystemBuffer, 4);
  // The lock is held for the script lookup and released before MoveWave or the extra handler runs.
  std::unique_lock guard(S().lock);
  DeviceScript& d = S().scripts[ext->instanceId];
  if (code == IOCTL_SET_SAMPLE_RATE) {
    if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER);
    S().requests.push_back("rate " + std::to_string(input));
    // The rate is stored before the interface moves, so a later rate query answers the new rate.
    d.rate = input;
    guard.unlock();
    MoveWave(ext, input);
    return Complete(irp, STATUS_SUCCESS);
  }
  if (code == IOCTL_SET_TRANSFER_MODE) {
    if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER);
    // Logged whatever status the script then returns, so a refused mode still shows in Requests.
    S().requests.push_back("mode " + std::to_string(input));
    return Complete(irp, d.transferModeStatus);
  }
  // The shared codes are handled before the protocol split, so both kinds of device answer them.
  if (code == IOCTL_QUERY_TRANSFER_MODE) return Complete(irp, d.queryTransferStatus);
  if (!d.bulk) {
    switch (code) {
      case IOCTL_ISO_GET_RATE_RANGE: {
        const std::uint32_t range[2] = {d.lowest, d.highest};
        // The answer is capped at 8 bytes, so a script can report a short range; with 4 bytes only
        // the lowest rate goes out.
        return Answer(irp, range, std::min<ULONG>(d.rateRangeBytes, 8), out);
      }
      case IOCTL_ISO_GET_DSD_SUPPORT:
        return Answer(irp, &d.dsd, 4, out);
      case IOCTL_ISO_GET_SAMPLE_RATE:
        return Answer(irp, &d.rate, d.rateBytes, out);
      default: {
        guard.unlock();
        const ExtraDispatch extra = extraDispatch.load();
        return extra != nullptr ? extra(ext->instanceId, irp) : Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
    }
  }
  switch (code) {
    case IOCTL_BLK_GET_FORMAT_COUNT:
      // Requires 4 input bytes even though the input value is not used.
      if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER);
      return Answer(irp, &d.claimedCount, 4, out);
    case IOCTL_BLK_GET_FORMATS: {
      if (in < 4) return Complete(irp, STATUS_INVALID_PARAMETER);
      // Returns as many records as both exist and fit in the output buffer; a script that claims 3
      // but holds 1 returns one record.
      const size_t n = std::min<size_t>(d.records.size(), out / sizeof(StreamFormatRecord));
      return Answer(irp, d.records.data(), static_cast<ULONG>(n * sizeof(StreamFormatRecord)), out);
    }
    case IOCTL_BLK_GET_DSD_SUPPORT:
      return Answer(irp, &d.dsd, 4, out);
    case IOCTL_BLK_GET_SAMPLE_RATE:
      return Answer(irp, &d.rate, d.rateBytes, out);
    default: {
      guard.unlock();
      const ExtraDispatch extra = extraDispatch.load();
      return extra != nullptr ? extra(ext->instanceId, irp) : Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }
}

NTSTATUS DispatchTransfer(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  const ExtraDispatch extra = extraDispatch.load();
  return extra != nullptr ? extra(ext->instanceId, irp) : Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // The lower driver must finish the start first; the interfaces are enabled only if it succeeded.
  if (s->MinorFunction == IRP_MN_START_DEVICE) {
    NTSTATUS status = testing_bus::PassDownAndWait(ext->lower, irp);
    if (NT_SUCCESS(status)) {
      IoSetDeviceInterfaceState(&ext->wave, TRUE);
      IoSetDeviceInterfaceState(&ext->midi, TRUE);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // Passes removal down first, then frees both links, detaches, and runs the extension's
  // destructor by hand, because IoDeleteDevice releases the extension memory without running it.
  if (s->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    RtlFreeUnicodeString(&ext->wave);
    RtlFreeUnicodeString(&ext->midi);
    IoDetachDevice(ext->lower);
    ext->~Extension();
    IoDeleteDevice(fdo);
    return status;
  }
  // Surprise removal and query-remove are accepted by setting success before passing them down.
  if (s->MinorFunction == IRP_MN_SURPRISE_REMOVAL || s->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
    irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS s = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  // The extension is raw memory of sizeof(Extension), so placement new constructs the string
  // members in it.
  auto* ext = new (fdo->DeviceExtension) Extension();
  ext->pdo = pdo;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  ext->instanceId = platform::km::io::InstanceIdOf(pdo);
  std::uint32_t rate;
  {
    std::lock_guard guard(S().lock);
    // The wave reference starts at the script's rate, or 44100 when no script was set.
    rate = S().scripts[ext->instanceId].rate;
  }
  RegisterInterface(ext, WaveReference(rate), &ext->wave);
  RegisterInterface(ext, u"midi", &ext->midi);
  // Clearing DO_DEVICE_INITIALIZING lets the device be opened; DO_DIRECT_IO selects direct I/O for
  // reads and writes.
  fdo->Flags = (fdo->Flags & ~DO_DEVICE_INITIALIZING) | DO_DIRECT_IO;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchSimple;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSimple;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
  return STATUS_SUCCESS;
}

void SetScript(const std::u16string& instanceId, DeviceScript script) {
  std::lock_guard guard(S().lock);
  S().scripts[instanceId] = std::move(script);
}

// Devices still present fall back to default scripts on their next lookup.
void ClearScripts() {
  std::lock_guard guard(S().lock);
  S().scripts.clear();
  S().requests.clear();
}

std::vector<std::string> Requests() {
  std::lock_guard guard(S().lock);
  // Returns a copy taken under the lock.
  return S().requests;
}

void SetExtraDispatch(ExtraDispatch handler) { extraDispatch = handler; }

StreamFormatRecord FormatRecord(std::uint32_t lowest, std::uint32_t highest) {
  // Only size, channel count, bit depths and the two rates are set; all other fields stay zero.
  StreamFormatRecord r{};
  r.formatSize = 84;
  r.maximumChannels = 2;
  r.minimumBitsPerSample = 16;
  r.maximumBitsPerSample = 32;
  r.minimumSampleFrequency = lowest;
  r.maximumSampleFrequency = highest;
  return r;
}

}  // namespace testing_devinfo
