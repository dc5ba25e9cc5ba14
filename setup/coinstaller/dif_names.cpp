/*
 * Turns an installation function code into its name by indexing a table whose positions are the
 * codes. Every code past the table's end, and every retired slot, yields the one shared unknown
 * text.
 */
#include "setup/coinstaller/dif_names.h"

#include <iterator>

namespace {

// One array is shared by all unnamed slots and by out-of-range codes, so every unknown code
// returns the same pointer.
constexpr char kUnknown[] = "Unknown DIF Code";

// Indexed by code; codes Windows retired (22, 31, 37, 40, 41) have no name.
constexpr const char* kNames[] = {
    kUnknown,
    "DIF_SELECTDEVICE",
    "DIF_INSTALLDEVICE",
    "DIF_ASSIGNRESOURCES",
    "DIF_PROPERTIES",
    "DIF_REMOVE",
    "DIF_FIRSTTIMESETUP",
    "DIF_FOUNDDEVICE",
    "DIF_SELECTCLASSDRIVERS",
    "DIF_VALIDATECLASSDRIVERS",
    "DIF_INSTALLCLASSDRIVERS",
    "DIF_CALCDISKSPACE",
    "DIF_DESTROYPRIVATEDATA",
    "DIF_VALIDATEDRIVER",
    "DIF_MOVEDEVICE",
    "DIF_DETECT",
    "DIF_INSTALLWIZARD",
    "DIF_DESTROYWIZARDDATA",
    "DIF_PROPERTYCHANGE",
    "DIF_ENABLECLASS",
    "DIF_DETECTVERIFY",
    "DIF_INSTALLDEVICEFILES",
    kUnknown,
    "DIF_SELECTBESTCOMPATDRV",
    "DIF_ALLOW_INSTALL",
    "DIF_REGISTERDEVICE",
    "DIF_NEWDEVICEWIZARD_PRESELECT",
    "DIF_NEWDEVICEWIZARD_SELECT",
    "DIF_NEWDEVICEWIZARD_PREANALYZE",
    "DIF_NEWDEVICEWIZARD_POSTANALYZE",
    "DIF_NEWDEVICEWIZARD_FINISHINSTALL",
    kUnknown,
    "DIF_INSTALLINTERFACES",
    "DIF_DETECTCANCEL",
    "DIF_REGISTER_COINSTALLERS",
    "DIF_ADDPROPERTYPAGE_ADVANCED",
    "DIF_ADDPROPERTYPAGE_BASIC",
    kUnknown,
    "DIF_TROUBLESHOOTER",
    "DIF_POWERMESSAGEWAKE",
    kUnknown,
    kUnknown,
    "DIF_FINISHINSTALL_ACTION",
};

}  // namespace

// The table holds 43 entries, codes 0 to 42. For example, 23 gives "DIF_SELECTBESTCOMPATDRV",
// while 22 and anything from 43 up give "Unknown DIF Code".
const char* DifName(DI_FUNCTION code) { return code < std::size(kNames) ? kNames[code] : kUnknown; }
