/*
 * Fills audio data-range records and looks up subformat GUIDs in tables, by format bits or by
 * class tag, returning kNoSubformat when no row matches.
 */
#include "drivers/common/data_range_image.h"

#include "platform/km/kernel.h"

// True on Windows 8.1 and later, where the data ranges are followed by an attribute list.
bool DataRangeAttributesInUse() { return RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE) != FALSE; }

KSDATARANGE_AUDIO MakeDataRangeRecord(const GUID& subformat, ULONG channels, ULONG bits, ULONG minimumRate,
                                      ULONG maximumRate) {
  KSDATARANGE_AUDIO record;
  // Zeroing leaves every field not set below, such as Flags and SampleSize, at zero.
  RtlZeroMemory(&record, sizeof(record));
  record.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  record.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  record.DataRange.SubFormat = subformat;
  record.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  record.MaximumChannels = channels;
  record.MinimumBitsPerSample = bits;
  record.MaximumBitsPerSample = bits;
  record.MinimumSampleFrequency = minimumRate;
  record.MaximumSampleFrequency = maximumRate;
  return record;
}

const GUID& SubformatOfBits(ULONG formats) {
  // The first row sharing any bit wins, so when several bits are set the table's order decides.
  for (const FormatBitRow& row : kFormatBitSubformats)
    if ((formats & row.bits) != 0) return *row.subformat;
  return kNoSubformat;
}

const GUID& SubformatOfTag(USHORT classTag) {
  for (const FormatTagRow& row : kFormatTags)
    if (row.classTag == classTag) return *row.subformat;
  return kNoSubformat;
}
