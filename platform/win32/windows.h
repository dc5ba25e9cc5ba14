// What user-mode code of the package includes in place of the Windows headers.
#pragma once

#include "platform/km/dispatcher.h"
#include "platform/win32/critical_section.h"
#include "platform/win32/file_names.h"
#include "platform/win32/last_error.h"
#include "platform/win32/messages.h"
#include "platform/win32/modules.h"
#include "platform/win32/objects.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/security.h"
#include "platform/win32/strings.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait.h"
#include "platform/win32/win_time.h"
#include "platform/win32/win_types.h"
