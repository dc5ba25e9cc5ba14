// Best-driver selection: two walks over the candidate driver nodes, the first to find the package's own
// node, the second to give every foreign node the worst rank.
#pragma once

#include "setup/coinstaller/build_width.h"

// Called per node with its install parameters and the walk's context; a Win32 error, 0 for success.
using DriverNodeCallback = DWORD (*)(HDEVINFO set, PSP_DEVINFO_DATA element, SP_DRVINFO_DATA_T* node,
                                     PSP_DRVINSTALL_PARAMS params, PVOID context);

inline constexpr DWORD kWorstRank = 0xFFFFFFFF;

// Walks the compatible list of `element` (the class list without one); returns the last non-zero callback
// result or the error of a failed driver-install-parameters lookup, else 0.
DWORD DoSelectBestCompatDrv(HDEVINFO set, PSP_DEVINFO_DATA element, DriverNodeCallback callback,
                            PVOID context);
// First walk: sets *(int*)context when the node is the package's own.
DWORD markOwnDriverFound(HDEVINFO set, PSP_DEVINFO_DATA element, SP_DRVINFO_DATA_T* node,
                         PSP_DRVINSTALL_PARAMS params, PVOID context);
// Second walk: every node but the own one and the sibling package's gets kWorstRank.
DWORD demoteForeignDriverNode(HDEVINFO set, PSP_DEVINFO_DATA element, SP_DRVINFO_DATA_T* node,
                              PSP_DRVINSTALL_PARAMS params, PVOID context);
BOOL isOwnDriverNode(const SP_DRVINFO_DATA_T* node);
// The other transfer scheme's package of the same family.
BOOL isSiblingDriverNode(const SP_DRVINFO_DATA_T* node);
