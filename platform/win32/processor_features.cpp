/*
 * Forwards feature queries to the kernel probe as TRUE or FALSE.
 */
#include "platform/win32/processor_features.h"

BOOL IsProcessorFeaturePresent(DWORD ProcessorFeature) {
  return ExIsProcessorFeaturePresent(ProcessorFeature) ? TRUE : FALSE;
}
