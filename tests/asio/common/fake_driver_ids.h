// Identity of the test ASIO driver library.
#pragma once

#include "platform/km/nt_types.h"

// {6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B001}
inline constexpr CLSID CLSID_FakeAsio = {
    0x6A1C0F3E, 0x5B77, 0x4C1D, {0x9E, 0x2A, 0x8F, 0x00, 0xD1, 0xA5, 0xB0, 0x01}};
// Must spell the same GUID as CLSID_FakeAsio above; nothing derives one from the other.
inline constexpr char16_t kFakeClsidText[] = u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B001}";
inline constexpr char16_t kFakeModuleName[] = u"orvane_test_asio.dll";
inline constexpr char16_t kFakeDescription[] = u"ORVANE ASIO Device (Test)";
// The fake driver's init creates this mutex, and fails when it already exists, so a second host in
// any session is refused.
inline constexpr char16_t kFakeHostLockName[] = u"Global\\orvane-test-asio-host";
