// The co-installer's entry point: during best-driver selection it makes Windows prefer the package's own
// driver node; every other installation step is only logged.
#include "platform/win32/windows.h"
#include "setup/coinstaller/debug_line.h"
#include "setup/coinstaller/dif_names.h"
#include "setup/coinstaller/select_best.h"

namespace {

// One flag for the process, reset at each selection.
int gOwnDriverFound = 0;

}  // namespace

extern "C" DWORD CoInstallerEntryPoint(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet,
                                       PSP_DEVINFO_DATA deviceInfoData, PCOINSTALLER_CONTEXT_DATA context) {
  (void)context;  // no post-processing is asked for
  DebugLine("%s", DifName(installFunction));
  if (installFunction == DIF_SELECTBESTCOMPATDRV) {
    gOwnDriverFound = 0;
    DoSelectBestCompatDrv(deviceInfoSet, deviceInfoData, markOwnDriverFound, &gOwnDriverFound);
    if (gOwnDriverFound != 0)
      DoSelectBestCompatDrv(deviceInfoSet, deviceInfoData, demoteForeignDriverNode, nullptr);
  }
  // The installation goes on whatever the walks met.
  return NO_ERROR;
}

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH)
    DebugLine("DLL_PROCESS_ATTACH\n");
  else if (reason == DLL_PROCESS_DETACH)
    DebugLine("DLL_PROCESS_DETACH\n");
  return TRUE;
}
