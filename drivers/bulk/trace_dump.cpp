/*
 * Writes each field of an audio data range or a wave format to the trace at verbose level, one
 * trace point per field; a null pointer writes nothing.
 */
#include "drivers/bulk/trace_dump.h"

#include "drivers/bulk/trace.h"

namespace drivers::bulk {

void DumpDataRange(const KSDATARANGE_AUDIO* dataRange) {
  if (dataRange == nullptr) return;
  // Each BlkTrace uses its own line number as its trace-point number, so moving these lines
  // renumbers the points.
  BlkTrace(TRACE_LEVEL_VERBOSE, "DataRange.FormatSize %u", dataRange->DataRange.FormatSize);
  BlkTrace(TRACE_LEVEL_VERBOSE, "MaximumChannels %u", dataRange->MaximumChannels);
  BlkTrace(TRACE_LEVEL_VERBOSE, "MinimumBitsPerSample %u", dataRange->MinimumBitsPerSample);
  BlkTrace(TRACE_LEVEL_VERBOSE, "MaximumBitsPerSample %u", dataRange->MaximumBitsPerSample);
  BlkTrace(TRACE_LEVEL_VERBOSE, "MinimumSampleFrequency %u", dataRange->MinimumSampleFrequency);
  BlkTrace(TRACE_LEVEL_VERBOSE, "MaximumSampleFrequency %u", dataRange->MaximumSampleFrequency);
}

void DumpWaveFormat(const WAVEFORMATEX* waveFormat) {
  if (waveFormat == nullptr) return;
  // The tag prints as four hex digits; every other field prints as an unsigned decimal.
  BlkTrace(TRACE_LEVEL_VERBOSE, "wFormatTag 0x%04x", waveFormat->wFormatTag);
  BlkTrace(TRACE_LEVEL_VERBOSE, "nChannels %u", waveFormat->nChannels);
  BlkTrace(TRACE_LEVEL_VERBOSE, "nSamplesPerSec %u", waveFormat->nSamplesPerSec);
  BlkTrace(TRACE_LEVEL_VERBOSE, "nAvgBytesPerSec %u", waveFormat->nAvgBytesPerSec);
  BlkTrace(TRACE_LEVEL_VERBOSE, "nBlockAlign %u", waveFormat->nBlockAlign);
  BlkTrace(TRACE_LEVEL_VERBOSE, "wBitsPerSample %u", waveFormat->wBitsPerSample);
  BlkTrace(TRACE_LEVEL_VERBOSE, "cbSize %u", waveFormat->cbSize);
}

}  // namespace drivers::bulk
