/*
 * Looks up and selects devices of the list by position or by instance id; ids are compared without
 * case and the first match is used. Selecting marks both the device left and the device chosen as
 * touched. An index out of range changes nothing.
 */
#include "asio/devinfo/dev_info_list.h"

namespace {

bool SameIdIgnoringCase(const WCHAR* a, const WCHAR* b) { return platform::win32::EqualNoCase(a, b); }

}  // namespace

CDevInfo* CDevInfoList::getAt(int index) const {
  if (index < 0 || index >= static_cast<int>(devices.size())) return nullptr;
  return devices[static_cast<size_t>(index)].get();
}

int CDevInfoList::indexOf(const WCHAR* id) const {
  for (size_t i = 0; i < devices.size(); ++i)
    if (id && SameIdIgnoringCase(devices[i]->instanceId, id)) return static_cast<int>(i);
  return -1;
}

BOOL CDevInfoList::findByInstanceId(const WCHAR* id, std::uint32_t* touchedOut) const {
  int index = indexOf(id);
  if (index < 0) return FALSE;
  if (touchedOut) *touchedOut = devices[static_cast<size_t>(index)]->touched;
  return TRUE;
}

BOOL CDevInfoList::selectAt(int index) {
  CDevInfo* next = getAt(index);
  if (next == nullptr) return FALSE;
  if (CDevInfo* previous = getAt(current)) previous->touched = 1;
  next->touched = 1;
  current = index;
  return TRUE;
}

BOOL CDevInfoList::selectByInstanceId(const WCHAR* id) {
  int index = indexOf(id);
  return index < 0 ? FALSE : selectAt(index);
}
