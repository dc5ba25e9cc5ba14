// Identity of the unified ASIO driver: the one class hosts create, its name, and its library's file name.
#pragma once

#include "platform/km/nt_types.h"

// {ADCFAAC9-9AE4-427A-B487-CF2D984CE680}
inline constexpr CLSID CLSID_AsioFilter = {
    0xADCFAAC9, 0x9AE4, 0x427A, {0xB4, 0x87, 0xCF, 0x2D, 0x98, 0x4C, 0xE6, 0x80}};
inline constexpr char kFilterDriverName[] = "ORVANE ASIO Device";
inline constexpr char kFilterModuleName[] = "orvane_unified_asio.dll";
// {C030D5F1-1DA5-4C4D-AA9E-E8E6C8B10842}
inline constexpr GUID kFilterTraceProvider = {
    0xC030D5F1, 0x1DA5, 0x4C4D, {0xAA, 0x9E, 0xE8, 0xE6, 0xC8, 0xB1, 0x08, 0x42}};
