// The names the co-installer writes for the installation function codes it is called with.
#pragma once

#include "platform/setupapi/setupapi.h"

// The code's name, or "Unknown DIF Code" for a code without one.
const char* DifName(DI_FUNCTION code);
