/*
 * Implements the device record for both drivers. Each query goes through deviceIoControl, which
 * opens the private channel with a synchronous handle, sends one request and closes the handle
 * again. queryU32 narrows that to a single u32 answer, and transferModeRequest to one optional u32
 * input. initialize stores the strings and then runs the virtual rate-range and DSD queries. A
 * CDevInfoVandrel object therefore answers them with the bulk driver's codes and format records
 * instead of the isochronous driver's.
 */
#include "asio/devinfo/dev_info.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/bulk_channel.h"
#include "include/bulk_stream_format.h"
#include "include/iso_channel.h"

namespace {

// Copies at most chars - 1 characters and always ends with a terminator, so chars must be at least
// 1; a null source gives an empty string.
void CopyCut(WCHAR* to, size_t chars, const WCHAR* from) {
  size_t n = 0;
  if (from)
    for (; n + 1 < chars && from[n]; ++n) to[n] = from[n];
  to[n] = 0;
}

}  // namespace

BOOL CDevInfo::deviceIoControl(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                               DWORD* bytesReturned) const {
  HANDLE channel = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (channel == INVALID_HANDLE_VALUE || channel == nullptr) return FALSE;
  // A synchronous request without a byte counter is not allowed: every request gets one.
  DWORD ignored = 0;
  BOOL ok = DeviceIoControl(channel, code, const_cast<void*>(input), inputSize, output, outputSize,
                            bytesReturned ? bytesReturned : &ignored, nullptr);
  // CloseHandle may change the thread's last error, so the request's own error is saved and put
  // back for callers such as transferModeRequest.
  const DWORD error = GetLastError();
  CloseHandle(channel);
  SetLastError(error);
  return ok;
}

BOOL CDevInfo::initialize(const WCHAR* newPath, const WCHAR* newDescription, const WCHAR* newInstanceId) {
  CopyCut(path, kDevInfoPathChars, newPath);
  CopyCut(description, kDevInfoDescriptionChars, newDescription);
  CopyCut(instanceId, kDevInfoPathChars, newInstanceId);
  BOOL result = queryRateRange();
  // Both queries are virtual calls, so each class uses its own driver's requests; the DSD query
  // runs only when the range query succeeded.
  if (result) result = queryDsdSupport(&dsdSupported);
  return result;
}

BOOL CDevInfo::queryU32(DWORD code, std::uint32_t* value, bool exactSize) const {
  std::uint32_t answer = 0;
  DWORD bytes = 0;
  // With exactSize false, any successful request counts; the answer then stays 0 when the driver
  // wrote fewer than four bytes.
  BOOL ok = deviceIoControl(code, nullptr, 0, &answer, sizeof answer, &bytes) &&
            (!exactSize || bytes == sizeof answer);
  *value = ok ? answer : 0;
  return ok;
}

BOOL CDevInfo::transferModeRequest(DWORD code, const std::uint32_t* mode) const {
  DWORD bytes = 0;
  // A null mode sends an empty input buffer, which is how the support query asks.
  return deviceIoControl(code, mode, mode ? sizeof *mode : 0, nullptr, 0, &bytes);
}

BOOL CDevInfo::queryRateRange() {
  std::uint32_t range[2] = {};
  DWORD bytes = 0;
  // The range counts only when both u32 values come back; on failure lowestRate and highestRate
  // keep their old values.
  if (!deviceIoControl(IOCTL_ISO_GET_RATE_RANGE, nullptr, 0, range, sizeof range, &bytes) || bytes != sizeof range)
    return FALSE;
  lowestRate = range[0];
  highestRate = range[1];
  return TRUE;
}

BOOL CDevInfo::queryDsdSupport(std::uint32_t* supported) {
  return queryU32(IOCTL_ISO_GET_DSD_SUPPORT, supported, true);
}

std::uint32_t CDevInfo::getSampleRate() {
  std::uint32_t rate = 0;
  return queryU32(IOCTL_ISO_GET_SAMPLE_RATE, &rate, true) ? rate : 0;
}

BOOL CDevInfo::setSampleRate(std::uint32_t rate) {
  DWORD bytes = 0;
  return deviceIoControl(IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, nullptr, 0, &bytes);
}

BOOL CDevInfo::setTransferMode(std::uint32_t mode) { return transferModeRequest(IOCTL_SET_TRANSFER_MODE, &mode); }

BOOL CDevInfo::isTransferModeSupported() { return transferModeRequest(IOCTL_QUERY_TRANSFER_MODE, nullptr); }

// The rates of render's formats; a device without render (no render formats) has its capture's.
BOOL CDevInfoVandrel::queryRateRange() {
  for (const std::uint32_t direction : {0u, 1u}) {
    std::uint32_t count = 0;
    DWORD bytes = 0;
    if (!deviceIoControl(IOCTL_BLK_GET_FORMAT_COUNT, &direction, sizeof direction, &count, sizeof count, &bytes))
      return FALSE;
    // The first direction that has any formats decides. A failed count request ends the search at
    // once, and two empty directions give FALSE.
    if (count != 0) return queryRateRange(direction, count);
  }
  return FALSE;
}

BOOL CDevInfoVandrel::queryRateRange(std::uint32_t direction, std::uint32_t count) {
  DWORD bytes = 0;
  std::vector<StreamFormatRecord> records;
  if (!SizeFormatRecords(count, &records)) return FALSE;
  if (!deviceIoControl(IOCTL_BLK_GET_FORMATS, &direction, sizeof direction, records.data(),
                       static_cast<DWORD>(records.size() * sizeof(StreamFormatRecord)), &bytes))
    return FALSE;
  // Only the records the device actually returned count.
  const size_t returned = std::min<size_t>(bytes / sizeof(StreamFormatRecord), count);
  if (returned == 0) return FALSE;
  // The range spans every returned record: records of 44100 to 96000 and 32000 to 48000 Hz give
  // 32000 and 96000.
  std::uint32_t lowest = records[0].minimumSampleFrequency, highest = records[0].maximumSampleFrequency;
  for (size_t i = 1; i < returned; ++i) {
    lowest = std::min(lowest, records[i].minimumSampleFrequency);
    highest = std::max(highest, records[i].maximumSampleFrequency);
  }
  lowestRate = lowest;
  highestRate = highest;
  return TRUE;
}

BOOL CDevInfoVandrel::queryDsdSupport(std::uint32_t* supported) {
  return queryU32(IOCTL_BLK_GET_DSD_SUPPORT, supported, true);
}

// The bulk driver's answer counts whatever its byte count says.
std::uint32_t CDevInfoVandrel::getSampleRate() {
  std::uint32_t rate = 0;
  return queryU32(IOCTL_BLK_GET_SAMPLE_RATE, &rate, false) ? rate : 0;
}
