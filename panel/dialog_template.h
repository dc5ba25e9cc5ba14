// Dialog template 102: the control panel's window and its controls in tab order, in dialog units.
#pragma once

#include "platform/ui/dialog.h"

extern const platform::ui::DialogTemplate kControlPanelTemplate;
