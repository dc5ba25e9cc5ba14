// CUSBModelAudioAdapter: the adapter of the one per-model device whose device frame is a fixed number of
// 32-bit channel slots, fewer at high speed from kModelHighRate on. Everything else is CUSBAudioAdapter's.
#pragma once

#include "drivers/bulk/adapter.h"

namespace drivers::bulk {

// Bytes of one device frame by bus speed, and at high speed by rate.
inline constexpr ULONG kModelFrameBytesSuper = 128;
inline constexpr ULONG kModelFrameBytesHighLowRate = 128;
inline constexpr ULONG kModelFrameBytesHighHighRate = 64;
inline constexpr ULONG kModelFrameBytesFull = 8;

class CUSBModelAudioAdapter : public CUSBAudioAdapter {
 public:
  explicit CUSBModelAudioAdapter(PUNKNOWN outerUnknown) : CUSBAudioAdapter(outerUnknown) {}

  STDMETHODIMP_(ULONG) GetFrameBytes(UCHAR direction) override;
};

}  // namespace drivers::bulk
