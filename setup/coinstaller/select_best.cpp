/*
 * Walks a device's candidate driver nodes in order, logs each node's path, names, date, version,
 * rank and flags, and hands the node with its install parameters to a callback. The co-installer
 * walks twice. In the first walk markOwnDriverFound sets the caller's flag when a node matches the
 * build's own manufacturer and description. The second walk runs only when that flag is set, and
 * there demoteForeignDriverNode writes the worst rank into every node that is neither the own node
 * nor the sibling's. A node is recognised only by exact text equality with the width-selected
 * tables.
 */
#include "setup/coinstaller/select_best.h"

#include "setup/coinstaller/debug_line.h"

namespace {

// Each text gets 128 characters; when a format call returns 0 its text is emptied rather than
// printed.
constexpr int kDateChars = 128;

// The node's date in the user's long date format and its time in the user's time format; empty texts
// when the date cannot be converted.
void DriverDateText(const FILETIME& date, TCHAR (&day)[kDateChars], TCHAR (&time)[kDateChars]) {
  // Both texts are cleared first, so every early return leaves two empty, terminated texts for
  // WriteNode to print.
  day[0] = 0;
  time[0] = 0;
  SYSTEMTIME calendar;
  if (!FileTimeToSystemTime(&date, &calendar)) return;
  if (GetDateFormatT(LOCALE_USER_DEFAULT, DATE_LONGDATE, &calendar, nullptr, day, kDateChars) == 0)
    day[0] = 0;
  if (GetTimeFormatT(LOCALE_USER_DEFAULT, 0, &calendar, nullptr, time, kDateChars) == 0) time[0] = 0;
}

void WriteNode(DWORD index, const SP_DEVINSTALL_PARAMS_T& device, const SP_DRVINFO_DATA_T& node) {
  TCHAR day[kDateChars];
  TCHAR time[kDateChars];
  DriverDateText(node.DriverDate, day, time);
  // The version packs four 16-bit parts, most significant first. For example, 0x0006000100020003
  // prints as 6.1.2.3.
  const ULONGLONG version = node.DriverVersion;
  DebugLine("  [%lu]===================================", static_cast<unsigned long>(index));
  // DriverPath comes from the device's install parameters rather than from the node, so one walk
  // prints the same value for every node.
  DebugLine("     DriverPath: " COINST_STR, device.DriverPath);
  DebugLine("    Description: " COINST_STR, node.Description);
  DebugLine("        MfgName: " COINST_STR, node.MfgName);
  DebugLine("   ProviderName: " COINST_STR, node.ProviderName);
  DebugLine("     DriverDate: " COINST_STR " " COINST_STR, day, time);
  DebugLine("  DriverVersion: %u.%u.%u.%u", static_cast<unsigned>(version >> 48 & 0xFFFF),
            static_cast<unsigned>(version >> 32 & 0xFFFF), static_cast<unsigned>(version >> 16 & 0xFFFF),
            static_cast<unsigned>(version & 0xFFFF));
}

}  // namespace

DWORD DoSelectBestCompatDrv(HDEVINFO set, PSP_DEVINFO_DATA element, DriverNodeCallback callback,
                            PVOID context) {
  DebugLine("++ DoSelectBestCompatDrv(%p, %p, %p)", set, static_cast<void*>(element), context);
  // With no element, the class driver list is walked in place of the compatible list.
  const DWORD listType = element != nullptr ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
  DWORD result = 0;
  // The loop ends only by break. Running out of nodes with ERROR_NO_MORE_ITEMS, an enumeration
  // error and a failed device-parameter lookup are all only logged, and result keeps what earlier
  // callbacks returned.
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_T node = {};
    node.cbSize = sizeof node;
    if (!SetupDiEnumDriverInfoT(set, element, listType, index, &node)) {
      const DWORD error = GetLastError();
      if (error == static_cast<DWORD>(ERROR_NO_MORE_ITEMS))
        DebugLine("no more items");
      else
        DebugLine("SetupDiEnumDriverInfo failed.(0x%lx)", static_cast<unsigned long>(error));
      break;
    }
    SP_DEVINSTALL_PARAMS_T device = {};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInstallParamsT(set, element, &device)) {
      DebugLine("SetupDiGetDeviceInstallParams failed.(0x%lx)", static_cast<unsigned long>(GetLastError()));
      break;
    }
    WriteNode(index, device, node);
    SP_DRVINSTALL_PARAMS params = {};
    params.cbSize = sizeof params;
    // Only this failure replaces result with its own error, overriding any callback answer.
    if (!SetupDiGetDriverInstallParamsT(set, element, &node, &params)) {
      // Later nodes keep their rank: the walk ends here.
      result = GetLastError();
      DebugLine("SetupDiGetDriverInstallParams failed.(0x%lx)", static_cast<unsigned long>(result));
      break;
    }
    DebugLine("           Rank: 0x%08lx", static_cast<unsigned long>(params.Rank));
    DebugLine("          Flags: 0x%08lx", static_cast<unsigned long>(params.Flags));
    // A non-zero answer overwrites result and the walk goes on, so the last non-zero answer wins.
    // For example, answers 5, 0, 7, 0 return 7.
    if (const DWORD answer = callback(set, element, &node, &params, context); answer != 0) result = answer;
  }
  DebugLine("  ===================================");
  DebugLine("-- DoSelectBestCompatDrv");
  return result;
}

DWORD markOwnDriverFound(HDEVINFO, PSP_DEVINFO_DATA, SP_DRVINFO_DATA_T* node, PSP_DRVINSTALL_PARAMS,
                         PVOID context) {
  // With a null context every node answers this error, so the walk returns it while the flag stays
  // untouched.
  if (context == nullptr) return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  // The flag is only ever set here, never cleared, so the caller resets it before the walk.
  if (isOwnDriverNode(node)) {
    DebugLine("match!!!\n");
    *static_cast<int*>(context) = 1;
  }
  return 0;
}

DWORD demoteForeignDriverNode(HDEVINFO set, PSP_DEVINFO_DATA element, SP_DRVINFO_DATA_T* node,
                              PSP_DRVINSTALL_PARAMS params, PVOID) {
  // Own and sibling nodes keep their rank, and nothing is written back for them.
  if (isOwnDriverNode(node) || isSiblingDriverNode(node)) {
    DebugLine(" Rank = 0x%08lx\n", static_cast<unsigned long>(params->Rank));
    return 0;
  }
  // params is the walk's own copy; Windows ranks lower as better, and the new rank takes effect
  // only once SetupDiSetDriverInstallParams stores it.
  params->Rank = kWorstRank;
  DebugLine(" Rank = 0x%08lx\n", static_cast<unsigned long>(params->Rank));
  if (!SetupDiSetDriverInstallParamsT(set, element, node, params)) {
    const DWORD error = GetLastError();
    DebugLine("SetupDiSetDriverInstallParams failed.(0x%lx)", static_cast<unsigned long>(error));
    // The walk records this error as its result and still visits the nodes after this one.
    return error;
  }
  DebugLine("**** modify Rank to 0x%08lx", static_cast<unsigned long>(params->Rank));
  return 0;
}

namespace {

// The manufacturer must match exactly first, then any description in the nullptr-terminated list.
// With one entry per list, a node matches only when both texts equal the pair exactly, case
// included.
BOOL NodeIs(const SP_DRVINFO_DATA_T* node, const TCHAR* manufacturer, const TCHAR* const* descriptions) {
  if (!SameText(node->MfgName, manufacturer)) return FALSE;
  for (const TCHAR* const* description = descriptions; *description != nullptr; ++description)
    if (SameText(node->Description, *description)) return TRUE;
  return FALSE;
}

}  // namespace

// The UNICODE build treats the bulk pair as its own and the ANSI build the isochronous pair;
// isSiblingDriverNode takes the other pair.
BOOL isOwnDriverNode(const SP_DRVINFO_DATA_T* node) { return NodeIs(node, kOwnManufacturer, kOwnDescriptions); }

BOOL isSiblingDriverNode(const SP_DRVINFO_DATA_T* node) {
  return NodeIs(node, kSiblingManufacturer, kSiblingDescriptions);
}
