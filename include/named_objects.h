// Names of the mutexes and events through which the isochronous ASIO driver and the control panel
// coordinate. "Global\" objects are shared by every session; the two settings events carry no prefix and
// so live in the creating session's local namespace.
#pragma once

// The identifier every name below is built from.
#define ORVANE_OBJECT_ID u"{375CF3DE-FCB7-4C96-94A2-4A8256E9E7BC}"

// Manual reset, not signalled: exists while an isochronous ASIO driver's settings thread listens.
inline constexpr char16_t kSettingsListenerEventName[] = ORVANE_OBJECT_ID u"1";
// Auto reset, not signalled: set by the panel after each successful settings write.
inline constexpr char16_t kSettingsChangedEventName[] = ORVANE_OBJECT_ID u"2";
// Created owned by the running panel; a second panel finding it hands over and ends.
inline constexpr char16_t kControlPanelInstanceMutexName[] = u"Global\\" ORVANE_OBJECT_ID u"3";
// Created owned by the ASIO driver's window thread; existing already means another host holds the driver.
inline constexpr char16_t kAsioHostMutexName[] = u"Global\\" ORVANE_OBJECT_ID u"4";
// Not owned; serialises every settings read-modify-write of the drivers and the panel.
inline constexpr char16_t kSettingsLockMutexName[] = u"Global\\" ORVANE_OBJECT_ID u"5";
// Held by the driver's window thread for the driver's whole life.
inline constexpr char16_t kAsioSessionMutexName[] = u"Global\\" ORVANE_OBJECT_ID u"6";
// Manual reset: set while an ASIO host holds the driver.
inline constexpr char16_t kAsioSessionEventName[] = u"Global\\" ORVANE_OBJECT_ID u"7";

// The bulk ASIO driver's own family: no other program opens these, so it never contends with the
// isochronous driver or the panel.
#define ORVANE_BULK_OBJECT_ID u"{378B1359-4E12-4776-9E6D-003950151A06}"

// Created owned at init; existing already means another host holds the bulk driver.
inline constexpr char16_t kBulkAsioHostMutexName[] = u"Global\\" ORVANE_BULK_OBJECT_ID u"4";
// Not owned; guards the bulk driver's settings and configuration calls.
inline constexpr char16_t kBulkSettingsLockMutexName[] = u"Global\\" ORVANE_BULK_OBJECT_ID u"5";
// Held by the bulk driver's window thread for the driver's life.
inline constexpr char16_t kBulkAsioSessionMutexName[] = u"Global\\" ORVANE_BULK_OBJECT_ID u"6";
// Manual reset: set while the bulk driver's window thread runs.
inline constexpr char16_t kBulkAsioSessionEventName[] = u"Global\\" ORVANE_BULK_OBJECT_ID u"7";
// Session-local, manual reset: set while the bulk driver streams.
inline constexpr char16_t kBulkStreamingEventName[] = ORVANE_BULK_OBJECT_ID u"0";
// Session-local, manual reset: set while the bulk driver's settings thread runs.
inline constexpr char16_t kBulkSettingsListenerEventName[] = ORVANE_BULK_OBJECT_ID u"1";
// Session-local, auto reset: waited for by the bulk driver's settings thread.
inline constexpr char16_t kBulkSettingsChangedEventName[] = ORVANE_BULK_OBJECT_ID u"2";
