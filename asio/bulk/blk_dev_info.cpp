/*
 * Finds the present audio device interfaces served by the bulk kernel driver and turns each into a
 * BlkDeviceRecord that holds the path of its private "\asio" channel, its description, instance
 * id, bus speed and serial-number string. Each device query opens the channel with
 * openChannelSync, sends one I/O control and closes it again, so no handle outlives a call.
 * CBlkDevInfo keeps the records in records_, and makeActiveDeviceList sorts them by serial string.
 * The select methods then mark one instance id and set current_, which getCurrent and getAt index
 * into.
 */
#include "asio/bulk/blk_dev_info.h"

#include <algorithm>
#include <cstring>

#include "include/bulk_channel.h"
#include "include/device_io_control.h"
#include "include/wave_subdevice.h"
#include "platform/ks/ksmedia.h"
#include "platform/setupapi/setupapi.h"

namespace {

constexpr char16_t kWaveReference[] = u"\\" WAVE_SUBDEVICE_REFERENCE;

// A registry property as text, at most `chars` characters with the terminator.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property, WCHAR* text, DWORD chars) {
  // The first call only learns the size. A property that is missing or empty leaves `needed` at 0
  // and counts as a failure.
  DWORD needed = 0;
  SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, nullptr, 0, &needed);
  if (needed == 0) return false;
  // One zeroed WCHAR more than the property needs, so REG_SZ data without its own terminator still
  // ends before the copy reads past it.
  std::vector<BYTE> buffer(needed + sizeof(WCHAR), 0);
  if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, buffer.data(), needed, nullptr))
    return false;
  return StringCchCopyW(text, chars, reinterpret_cast<const WCHAR*>(buffer.data())) >= 0;
}

}  // namespace

HANDLE openChannelSync(const WCHAR* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

bool queryStreamFormatsSync(HANDLE handle, std::uint32_t direction, std::vector<StreamFormatRecord>* records) {
  if (records == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Only the low byte of `direction` goes to the driver, for example 0x101 is sent as 1 (capture).
  DWORD selector = direction & 0xFF;
  DWORD count = 0;
  DWORD bytes = 0;
  if (!DeviceIoControl(handle, IOCTL_BLK_GET_FORMAT_COUNT, &selector, sizeof selector, &count, sizeof count,
                       &bytes, nullptr))
    return false;
  // A count that SizeFormatRecords refuses is reported as ERROR_INVALID_DATA.
  if (!SizeFormatRecords(count, records)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (count != 0 &&
      !DeviceIoControl(handle, IOCTL_BLK_GET_FORMATS, &selector, sizeof selector, records->data(),
                       count * static_cast<DWORD>(sizeof(StreamFormatRecord)), &bytes, nullptr))
    return false;
  // Only what the device filled counts.
  records->resize(std::min<size_t>(count, bytes / sizeof(StreamFormatRecord)));
  // Success clears the last error, so callers never see a stale code from the first request.
  SetLastError(0);
  return true;
}

// The three strings are stored before any device access, so a record that fails still carries its
// path and names. Bus speed and serial string come from two separate opens of the channel.
bool BlkDeviceRecord::readFromDevice(const WCHAR* path, const WCHAR* desc, const WCHAR* id) {
  StringCchCopyW(channelPath, MAX_PATH, path);
  StringCchCopyW(description, 128, desc);
  StringCchCopyW(instanceId, MAX_PATH, id);
  HANDLE h = openChannelSync(channelPath);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD speed = 0, bytes = 0;
  const BOOL gotSpeed = DeviceIoControl(h, IOCTL_BLK_GET_BUS_SPEED, nullptr, 0, &speed, sizeof speed, &bytes, nullptr);
  CloseHandle(h);
  if (!gotSpeed) return false;
  // Values other than 3 and 2 collapse to 1; for example a reported 4 or 0 is stored as 1.
  busSpeed = speed == 3 || speed == 2 ? speed : 1;
  // The serial field is cleared before each read, so a shorter answer leaves no old text behind.
  std::memset(deviceString, 0, sizeof deviceString);
  h = openChannelSync(channelPath);
  if (h == INVALID_HANDLE_VALUE) return false;
  // One character short of the field, so the text stays terminated whatever the device answers.
  const BOOL gotString = DeviceIoControl(h, IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, deviceString,
                                         sizeof deviceString - sizeof(WCHAR), &bytes, nullptr);
  CloseHandle(h);
  return gotString != FALSE;
}

bool BlkDeviceRecord::getFormatSummary(std::uint32_t direction, std::uint32_t rate,
                                       StreamFormatRecord* summary) const {
  // The minimum fields start at 0xFFFFFFFF and the maximum fields at 0, so the first matching
  // record sets all of them. When nothing matches, these start values are returned with true.
  if (summary == nullptr) return false;
  *summary = StreamFormatRecord{};
  summary->minimumSampleFrequency = 0xFFFFFFFF;
  summary->minimumBitsPerSample = 0xFFFFFFFF;
  HANDLE h = openChannelSync(channelPath);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<StreamFormatRecord> records;
  const bool ok = queryStreamFormatsSync(h, direction, &records);
  CloseHandle(h);
  if (!ok) return false;
  for (const auto& r : records) {
    // With rate 48000, a record covering 44100 to 48000 counts and one covering 88200 to 192000 is
    // skipped.
    if (rate != 0 && (rate < r.minimumSampleFrequency || rate > r.maximumSampleFrequency)) continue;
    summary->minimumSampleFrequency = std::min(summary->minimumSampleFrequency, r.minimumSampleFrequency);
    summary->minimumBitsPerSample = std::min(summary->minimumBitsPerSample, r.minimumBitsPerSample);
    summary->maximumSampleFrequency = std::max(summary->maximumSampleFrequency, r.maximumSampleFrequency);
    summary->maximumBitsPerSample = std::max(summary->maximumBitsPerSample, r.maximumBitsPerSample);
    summary->maximumChannels = std::max(summary->maximumChannels, r.maximumChannels);
  }
  return true;
}

bool CBlkDevInfo::enumerateDevices() {
  records_.clear();
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  // The loop ends at the first index the enumeration refuses. Interfaces whose details, service,
  // path or strings fail are skipped, not fatal.
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &itf)) break;
    alignas(8) BYTE detailBuffer[528] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer);
    detail->cbSize = 8;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof detailBuffer, nullptr, &info)) continue;
    WCHAR service[MAX_PATH] = {};
    // The service name compares exactly: another case is another service.
    if (!ReadProperty(set, &info, SPDRP_SERVICE, service, MAX_PATH) || lstrcmpW(service, kBulkServiceName) != 0)
      continue;
    WCHAR path[MAX_PATH] = {};
    StringCchCopyW(path, MAX_PATH, detail->DevicePath);
    // The path is uppercased before the case-sensitive search for kWaveReference.
    CharUpperW(path);
    // The wave subdevice's interface (any rate suffix) leads to the private channel; the MIDI filter's
    // has no such reference and is skipped.
    std::u16string text(path);
    const size_t at = text.find(kWaveReference);
    if (at == std::u16string::npos) continue;
    // Everything from the wave reference on is replaced by "\asio". Paths that would not fit
    // MAX_PATH with their terminator are skipped.
    text.resize(at);
    text += u"\\asio";
    if (text.size() >= MAX_PATH) continue;
    WCHAR description[128] = {};
    if (!ReadProperty(set, &info, SPDRP_DEVICEDESC, description, 128)) continue;
    WCHAR instance[MAX_PATH] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &info, instance, MAX_PATH, nullptr)) continue;
    BlkDeviceRecord record;
    // Only devices that answer both channel queries are listed.
    if (record.readFromDevice(text.c_str(), description, instance)) records_.push_back(record);
  }
  SetupDiDestroyDeviceInfoList(set);
  // Returns true even when no device was found; count() tells the caller how many.
  return true;
}

bool CBlkDevInfo::makeActiveDeviceList() {
  records_.clear();
  enumerateDevices();
  // Case-insensitive order of serial strings; the stable sort keeps enumeration order for equal
  // strings. The result of enumerateDevices is ignored, so the list may be empty.
  std::stable_sort(records_.begin(), records_.end(), [](const BlkDeviceRecord& a, const BlkDeviceRecord& b) {
    return _wcsicmp(a.deviceString, b.deviceString) < 0;
  });
  return true;
}

// Every record whose instance id matches, ignoring case, gets selected = 1 and all others 0, and
// current_ becomes the first match. With no match all flags are cleared, current_ is kept and
// false is returned; a null id or empty list changes nothing.
bool CBlkDevInfo::selectByInstanceId(const WCHAR* id) {
  if (id == nullptr || records_.empty()) return false;
  int found = -1;
  for (size_t i = 0; i < records_.size(); ++i) {
    const bool match = _wcsicmp(records_[i].instanceId, id) == 0;
    records_[i].selected = match ? 1 : 0;
    if (match && found < 0) found = static_cast<int>(i);
  }
  if (found < 0) return false;
  current_ = found;
  return true;
}

bool CBlkDevInfo::selectAt(int index) {
  BlkDeviceRecord* r = getAt(index);
  if (r == nullptr) return false;
  WCHAR id[MAX_PATH];
  // Selects by the record's id, so other records with the same id are selected too and current_
  // may end on an earlier one.
  StringCchCopyW(id, MAX_PATH, r->instanceId);
  return selectByInstanceId(id);
}

BlkDeviceRecord* CBlkDevInfo::getCurrent() { return getAt(current_); }

BlkDeviceRecord* CBlkDevInfo::getAt(int index) {
  // current_ starts at -1, so getCurrent returns nullptr until a selection succeeds.
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) return nullptr;
  return &records_[static_cast<size_t>(index)];
}

// Each device gets its own open and request. The first failure returns false, with the devices
// before it already switched to the new rate.
bool CBlkDevInfo::setSampleRateAll(std::uint32_t rate) {
  if (records_.empty()) return false;
  for (auto& r : records_) {
    HANDLE h = openChannelSync(r.channelPath);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0, &bytes, nullptr);
    CloseHandle(h);
    if (!ok) return false;
  }
  return true;
}
