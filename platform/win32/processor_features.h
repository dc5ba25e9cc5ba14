// IsProcessorFeaturePresent: user mode's view of the kernel's processor-feature probe
// (platform/km/processor_features.h), with the same feature numbers.
#pragma once

#include "platform/km/processor_features.h"
#include "platform/win32/win_types.h"

BOOL IsProcessorFeaturePresent(DWORD ProcessorFeature);
