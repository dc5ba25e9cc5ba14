// The program's compiled-in resources: the dialog template, the logos (PNG) and the
// program icon (a group icon).
#pragma once

#include "platform/ui/resources.h"

// The module whose resources hold the program's pictures (this image).
HMODULE panelResourceModule();
