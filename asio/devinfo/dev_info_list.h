// The device list: every present device of the accepted kernel-driver services, in the order the system
// enumerates their audio interfaces, with a current device and the "touched" marks of selection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "asio/devinfo/dev_info.h"
#include "platform/setupapi/setupapi.h"

inline constexpr char16_t kIsoServiceName[] = u"orvane_audio_iso";
inline constexpr char16_t kBulkServiceName[] = u"orvane_audio_blk";

// The private channel of a device interface: the path upper-cased and cut where the wave subdevice's
// reference string begins, then "\asio". Empty when the path carries no such reference string.
std::u16string privateChannelPath(const WCHAR* interfacePath);

class CDevInfoList {
 public:
  CDevInfoList() { devices.reserve(8); }

  void addServiceName(const WCHAR* name) { serviceNames.emplace_back(name); }
  // Rebuilds the list; `current` stays as it was. FALSE when the interface set cannot be had or memory runs
  // out.
  BOOL enumerateDevices();
  BOOL findByInstanceId(const WCHAR* id, std::uint32_t* touchedOut) const;
  CDevInfo* getCurrent() const { return getAt(current); }
  int getCurrentIndex() const { return current; }
  CDevInfo* getAt(int index) const;
  BOOL selectAt(int index);
  BOOL selectByInstanceId(const WCHAR* id);
  // The device object for an interface whose service is accepted (exact case), of the class its service
  // names (any case); null otherwise.
  std::unique_ptr<CDevInfo> createDeviceForService(HDEVINFO set, SP_DEVINFO_DATA* device) const;

  int current = -1;
  std::vector<std::unique_ptr<CDevInfo>> devices;
  std::vector<std::u16string> serviceNames;

 private:
  int indexOf(const WCHAR* id) const;
};
