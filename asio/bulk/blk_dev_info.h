// The bulk ASIO driver's list of present devices of the bulk kernel driver, sorted by serial-number
// string, and the synchronous one-request-per-open queries it makes on their private channels.
#pragma once

#include <cstdint>
#include <vector>

#include "include/bulk_stream_format.h"
#include "platform/win32/windows.h"

inline constexpr char16_t kBulkServiceName[] = u"orvane_audio_blk";

struct BlkDeviceRecord {
  std::uint32_t busSpeed = 1;  // 3 super, 2 high, 1 any other
  WCHAR description[128] = {};
  std::uint32_t selected = 0;
  WCHAR channelPath[MAX_PATH] = {};
  WCHAR instanceId[MAX_PATH] = {};
  WCHAR deviceString[256] = {};  // the serial-number text; a descriptor holds at most 126 characters

  bool readFromDevice(const WCHAR* path, const WCHAR* description, const WCHAR* instanceId);
  // Summary over the direction's format records whose range holds `rate` (0: all of them).
  bool getFormatSummary(std::uint32_t direction, std::uint32_t rate, StreamFormatRecord* summary) const;
};

class CBlkDevInfo {
 public:
  CBlkDevInfo() { records_.reserve(8); }

  bool enumerateDevices();
  bool makeActiveDeviceList();
  bool selectByInstanceId(const WCHAR* id);
  bool selectAt(int index);
  BlkDeviceRecord* getCurrent();
  BlkDeviceRecord* getAt(int index);
  bool setSampleRateAll(std::uint32_t rate);
  std::uint32_t count() const { return static_cast<std::uint32_t>(records_.size()); }
  int currentIndex() const { return current_; }

 private:
  int current_ = -1;
  std::vector<BlkDeviceRecord> records_;
};

// Opens a channel path for one synchronous request.
HANDLE openChannelSync(const WCHAR* path);
// IOCTL_BLK_GET_FORMAT_COUNT then IOCTL_BLK_GET_FORMATS; the records go to `records`.
bool queryStreamFormatsSync(HANDLE handle, std::uint32_t direction, std::vector<StreamFormatRecord>* records);
