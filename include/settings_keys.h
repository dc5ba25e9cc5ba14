// Registry keys and value names shared by the ASIO drivers, the control panel, the installer and the
// kernel drivers.
#pragma once

// Per-user settings under HKEY_CURRENT_USER, always in the 64-bit view.
inline constexpr char16_t kUserSettingsKey[] = u"SOFTWARE\\ORVANE\\ORVANE Vandrel";
inline constexpr char16_t kBufferSizeIndexValue[] = u"buffer_size_index";
inline constexpr char16_t kSamplingRateValue[] = u"sampling_rate";
inline constexpr char16_t kSelectedValue[] = u"selected";
inline constexpr char16_t kTransferModeValue[] = u"xfermode";

// Machine-wide transfer mode under HKEY_LOCAL_MACHINE: read by both kernel drivers at device start,
// written by the panel; user mode never creates the key.
inline constexpr char16_t kTransferModeKey[] =
    u"SYSTEM\\SOFTWARE\\ORVANE\\{8DBAD2C8-E07F-48D4-AECF-AF5DFBE24F07}";

// Where the installer names the control-panel program (HKEY_LOCAL_MACHINE, 64-bit view).
inline constexpr char16_t kControlPanelLocationKey[] = u"SOFTWARE\\ORVANE\\ORVANE Vandrel Setup";
inline constexpr char16_t kControlPanelValue[] = u"ControlPanel";

// Parts the registration code builds its key paths from.
inline constexpr char16_t kClsidKeyPart[] = u"CLSID";
inline constexpr char16_t kInprocServerKeyPart[] = u"InprocServer32";
inline constexpr char16_t kSoftwareKeyPart[] = u"SOFTWARE";
inline constexpr char16_t kMakerKeyPart[] = u"ORVANE";
inline constexpr char16_t kThreadingModelValue[] = u"ThreadingModel";
inline constexpr char16_t kDriverClsidValue[] = u"CLSID";
inline constexpr char16_t kDriverDescriptionValue[] = u"Description";

// Title of the panel's dialog and the name of its registered window message.
inline constexpr char16_t kControlPanelTitle[] = u"ORVANE Audio Driver Control Panel";
