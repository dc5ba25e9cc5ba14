// The values of the device's hardware registry key ("Device Parameters") the bulk adapter reads and writes.
#pragma once

// The value operations and the transfer-mode setting are both drivers'.
#include "drivers/common/device_registry.h"
#include "platform/km/wdm.h"

namespace drivers::bulk {

// Value names in the device key.
inline constexpr WCHAR kInitialSampleRateValue[] = u"InitialSampleRate";
inline constexpr WCHAR kDsdNativeModeSupportedValue[] = u"DSDNativeModeSupported";
inline constexpr WCHAR kDumpCaptureValue[] = u"gDumpCapture";
inline constexpr WCHAR kRenderStopCopyMilliSecValue[] = u"RenderStopCopyMilliSec";
inline constexpr WCHAR kWdmAudioMarginFsValue[] = u"WdmAudioMargin.FS";
inline constexpr WCHAR kWdmAudioMarginHsValue[] = u"WdmAudioMargin.HS";
inline constexpr WCHAR kWdmAudioMarginSsValue[] = u"WdmAudioMargin.SS";

}  // namespace drivers::bulk
