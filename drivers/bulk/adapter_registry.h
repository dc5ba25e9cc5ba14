// The device's hardware registry key ("Device Parameters") as the adapter reads and writes it, and the
// machine-wide transfer-mode setting.
#pragma once

#include "platform/km/wdm.h"

// Value names in the device key.
inline constexpr WCHAR kInitialSampleRateValue[] = u"InitialSampleRate";
inline constexpr WCHAR kDsdNativeModeSupportedValue[] = u"DSDNativeModeSupported";
inline constexpr WCHAR kDumpCaptureValue[] = u"gDumpCapture";
inline constexpr WCHAR kRenderStopCopyMilliSecValue[] = u"RenderStopCopyMilliSec";
inline constexpr WCHAR kWdmAudioMarginFsValue[] = u"WdmAudioMargin.FS";
inline constexpr WCHAR kWdmAudioMarginHsValue[] = u"WdmAudioMargin.HS";
inline constexpr WCHAR kWdmAudioMarginSsValue[] = u"WdmAudioMargin.SS";

// The first four bytes of a value, whatever its type. Fails (the value counts as absent) unless the value
// exists and carries at least four bytes.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, PULONG value);
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, ULONG value);
NTSTATUS DeleteDeviceRegistryValue(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName);

// "xfermode" under the transfer-mode key; a missing key or value, or one that is not a REG_DWORD, reads 0.
ULONG ReadTransferModeSetting();
