// Resource and control identifiers of the control-panel program.
#pragma once

// Dialog template, icon and logo bitmap resources.
inline constexpr int IDD_CONTROL_PANEL = 102;
inline constexpr int IDI_PROGRAM_ICON = 128;
inline constexpr int IDB_FIRST_LOGO = 133;
inline constexpr int IDB_SECOND_LOGO = 135;

// Child-window IDs inside the dialog, looked up with GetDlgItem.
inline constexpr int IDC_DEVICE_LIST = 1000;
inline constexpr int IDC_BUFFER_SLIDER = 1001;
inline constexpr int IDC_SETTING_GROUP = 1002;
inline constexpr int IDC_LATENCY_LABEL = 1004;
inline constexpr int IDC_LATENCY_TEXT = 1005;
inline constexpr int IDC_RATE_COMBO = 1006;
inline constexpr int IDC_FIRST_LOGO = 1008;
inline constexpr int IDC_ABOUT_TEXT = 1009;
// Label beside the rate combo; enabled and disabled together with it.
inline constexpr int IDC_RATE_LABEL = 1010;
inline constexpr int IDC_MODE_COMBO = 1016;
inline constexpr int IDC_MODE_LABEL = 1017;
inline constexpr int IDC_SECOND_LOGO = 1018;
inline constexpr int IDC_CREDIT_LINE = 1022;
