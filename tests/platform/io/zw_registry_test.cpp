/*
 * Tests the registry tree through the Zw and Rtl calls, with the tree reset before and after each
 * test. The fixture creates the key at kPath with full access in SetUp and closes it in TearDown.
 * Create, Open and Set build UNICODE_STRING and OBJECT_ATTRIBUTES from std::u16string, so each
 * test can pass paths and names as literals. The tests cover value query layouts and the sizes
 * they report, access checks per handle, create disposition and name rules, enumeration order,
 * RtlQueryRegistryValues defaults and required entries, and refusal of closed handles.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"

namespace {

// Lengths are in bytes, two per UTF-16 unit, and MaximumLength equals Length, so no terminator is
// counted. The result borrows s's buffer, so s must outlive it, which is why callers keep a named
// u16string rather than a temporary.
UNICODE_STRING Str(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<WCHAR*>(s.data())};
}

class ZwRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    // ASSERT ends the test here if the key cannot be created; Set writes through key.
    ASSERT_EQ(Create(kPath, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  }
  void TearDown() override {
    // key is still null if SetUp failed before creating it.
    if (key) ZwClose(key);
    platform::registry::ResetTree();
  }
  static NTSTATUS Create(const std::u16string& path, ACCESS_MASK access, HANDLE* h,
                         ULONG* disposition = nullptr) {
    UNICODE_STRING name = Str(path);
    OBJECT_ATTRIBUTES oa;
    // With no root directory, the path must be absolute.
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(h, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
  }
  static NTSTATUS Open(const std::u16string& path, ACCESS_MASK access, HANDLE* h, HANDLE root = nullptr) {
    UNICODE_STRING name = Str(path);
    OBJECT_ATTRIBUTES oa;
    // A non-null root makes the name relative to that open key; unlike Create, this omits
    // OBJ_KERNEL_HANDLE.
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return ZwOpenKey(h, access, &oa);
  }
  NTSTATUS Set(const std::u16string& name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n = Str(name);
    // Always writes to the fixture's key; the const_cast is needed only because ZwSetValueKey
    // takes a non-const pointer.
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
  }
  static constexpr const char16_t* kPath =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbAudio\\Parameters";
  HANDLE key = nullptr;
};

TEST_F(ZwRegistry, QueryValueFillsEachLayoutAndReportsTheSizeItNeeds) {
  const std::u16string name = u"Margin Formula SS";  // 34 bytes of name
  std::vector<UCHAR> data(192);
  // Bytes 0 to 191 in order, so a misplaced or short copy shows up in the memcmp.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i);
  ASSERT_EQ(Set(name, REG_BINARY, data.data(), 192), STATUS_SUCCESS);
  // Full: 20-byte fixed part, the name, data at the next 4-byte boundary (56): 248 bytes in all.
  struct Case {
    // Each row gives the buffer length and the status and size expected back. A buffer smaller
    // than the fixed part (20 bytes for full, 12 for partial and basic) gives
    // STATUS_BUFFER_TOO_SMALL. From the fixed part up to one byte short of the total it gives
    // STATUS_BUFFER_OVERFLOW. result is always the full need: partial is 12 + 192 = 204, basic is
    // 12 + 34 = 46, and 192 + 34 + 24 = 250 covers the 248 that full needs.
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
    ULONG result;
  } cases[] = {
      {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 248},
      {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 248},
      {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 248},
      {KeyValueFullInformation, 247, STATUS_BUFFER_OVERFLOW, 248},
      {KeyValueFullInformation, 248, STATUS_SUCCESS, 248},
      {KeyValueFullInformation, 192 + 34 + 24, STATUS_SUCCESS, 248},  // the size the driver asks with
      {KeyValueFullInformationAlign64, 256, STATUS_SUCCESS, 56 + 192},
      {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 204},
      {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 204},
      {KeyValuePartialInformation, 204, STATUS_SUCCESS, 204},
      {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 46},
      {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 46},
      {KeyValueBasicInformation, 46, STATUS_SUCCESS, 46},
  };
  UNICODE_STRING n = Str(name);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << c.cls << " length " << c.length);
    // Eight guard bytes of 0xEE past the length detect any write beyond what the call was told it
    // had.
    std::vector<UCHAR> buffer(c.length + 8, 0xEE);
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &n, c.cls, buffer.data(), c.length, &result), c.status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(buffer[c.length], 0xEE) << "wrote past the buffer";
    // A buffer too small for the fixed part leaves nothing to inspect.
    if (c.status == STATUS_BUFFER_TOO_SMALL) continue;
    // The fixed part is there whenever it fits.
    if (c.cls == KeyValueFullInformation) {
      auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
      EXPECT_EQ(full->Type, REG_BINARY);
      // 20-byte fixed part plus 34 bytes of name is 54, rounded up to the 4-byte boundary at 56.
      EXPECT_EQ(full->DataOffset, 56u);
      EXPECT_EQ(full->DataLength, 192u);
      EXPECT_EQ(full->NameLength, 34u);
      if (c.status == STATUS_SUCCESS) {
        // 17 UTF-16 units are the 34 bytes of NameLength; the name is not terminated.
        EXPECT_EQ(std::u16string(full->Name, 17), name);
        EXPECT_EQ(0, std::memcmp(buffer.data() + full->DataOffset, data.data(), 192));
      }
    } else if (c.cls == KeyValuePartialInformation) {
      auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
      EXPECT_EQ(partial->Type, REG_BINARY);
      EXPECT_EQ(partial->DataLength, 192u);
      if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(0, std::memcmp(partial->Data, data.data(), 192));
      }
    } else if (c.cls == KeyValueBasicInformation) {
      auto* basic = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer.data());
      EXPECT_EQ(basic->NameLength, 34u);
    }
  }
  ULONG result = 0;
  // Same length as the stored name but a different name, so only the lookup itself can fail.
  const std::u16string missingName = u"Margin Formula XX";
  UNICODE_STRING missing = Str(missingName);
  UCHAR small[64];
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, small, sizeof small, &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ZwRegistry, AccessIsCheckedAgainstWhatTheHandleWasOpenedFor) {
  ULONG v = 7;
  ASSERT_EQ(Set(u"v", REG_DWORD, &v, 4), STATUS_SUCCESS);
  HANDLE readOnly;
  // KEY_READ allows queries but not setting or deleting values, or deleting the key.
  ASSERT_EQ(Open(kPath, KEY_READ, &readOnly), STATUS_SUCCESS);
  const std::u16string vName = u"v";
  UNICODE_STRING n = Str(vName);
  UCHAR buffer[32];
  ULONG result;
  EXPECT_EQ(ZwQueryValueKey(readOnly, &n, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(readOnly, &n, 0, REG_DWORD, &v, 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteValueKey(readOnly, &n), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
  ZwClose(readOnly);
  HANDLE writeOnly;
  // KEY_SET_VALUE alone does not include the right to query.
  ASSERT_EQ(Open(kPath, KEY_SET_VALUE, &writeOnly), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(writeOnly, &n, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            STATUS_ACCESS_DENIED);
  ZwClose(writeOnly);
  HANDLE generic;
  // GENERIC_READ is mapped to the key read rights, so querying succeeds.
  ASSERT_EQ(Open(kPath, GENERIC_READ, &generic), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(generic, &n, KeyValuePartialInformation, buffer, sizeof buffer, &result),
            STATUS_SUCCESS);
  ZwClose(generic);
}

TEST_F(ZwRegistry, CreateReportsWhetherTheKeyIsNewAndOpenNeedsItToExist) {
  HANDLE h;
  ULONG disposition = 0;
  ASSERT_EQ(Create(u"\\Registry\\Machine\\Software\\Orvane", KEY_ALL_ACCESS, &h, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ZwClose(h);
  // A differently cased spelling of the same path opens the existing key because the name is
  // matched case-insensitively.
  ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\software\\orvane", KEY_ALL_ACCESS, &h, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  HANDLE child;
  // A relative name is resolved under h, which has no such child.
  EXPECT_EQ(Open(u"Missing", KEY_READ, &child, h), STATUS_OBJECT_NAME_NOT_FOUND);
  // A name starting with a backslash is refused when a root handle is given.
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Software\\Orvane", KEY_READ, &child, h), STATUS_OBJECT_NAME_INVALID);
  // Without a root, the name must start with a backslash.
  EXPECT_EQ(Open(u"Registry\\Machine", KEY_READ, &child),
            STATUS_OBJECT_NAME_INVALID);  // absolute needs the '\'
  ZwClose(h);
}

// Subkeys are created in the order b, A, c and values in the order second, first; enumeration must
// return subkeys sorted by name and values in insertion order.
TEST_F(ZwRegistry, EnumerationWalksSubkeysAndValuesInOrder) {
  for (auto n : {u"b", u"A", u"c"}) {
    HANDLE h;
    ASSERT_EQ(Create(std::u16string(kPath) + u"\\" + n, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    ZwClose(h);
  }
  ULONG one = 1;
  Set(u"second", REG_DWORD, &one, 4);
  Set(u"first", REG_DWORD, &one, 4);
  std::vector<std::u16string> keys, values;
  UCHAR buffer[128];
  ULONG result;
  // Indexes run from 0 until STATUS_NO_MORE_ENTRIES; any other status ends the test.
  for (ULONG i = 0;; ++i) {
    NTSTATUS s = ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &result);
    if (s == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(s, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    // NameLength is in bytes and the name is not terminated, so the length halved gives the number
    // of units.
    keys.emplace_back(info->Name, info->NameLength / 2);
  }
  for (ULONG i = 0;; ++i) {
    NTSTATUS s = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof buffer, &result);
    if (s == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(s, STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
    values.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"second", u"first"}));
  ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
  auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
  EXPECT_EQ(full->SubKeys, 3u);
  EXPECT_EQ(full->Values, 2u);
  // The longest value name, "second", is 6 units, which is 12 bytes.
  EXPECT_EQ(full->MaxValueNameLen, 12u);
}

TEST_F(ZwRegistry, QueryRegistryValuesReadsDirectValuesWithDefaults) {
  ULONG present = 3, stored = 0x1234;
  Set(u"present", REG_DWORD, &stored, 4);
  ULONG missing = 0;
  ULONG fallback = 99;
  // Zero-initialised, so table[2] stays all zero and ends the table.
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"present"), &present, REG_DWORD, &fallback, 4};
  table[1] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"missing"), &missing, REG_DWORD, &fallback, 4};
  ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kPath, table, nullptr, nullptr), STATUS_SUCCESS);
  // The stored value replaces the 3 the variable started with.
  EXPECT_EQ(present, 0x1234u);
  // The absent value takes the default, 99 from fallback.
  EXPECT_EQ(missing, 99u);
  // REQUIRED with no default makes an absent value fail the whole call; RTL_REGISTRY_SERVICES with
  // this relative path names the same key as kPath.
  RTL_QUERY_REGISTRY_TABLE required[2] = {};
  required[0] = {nullptr,
                 RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED,
                 const_cast<PWSTR>(u"missing"),
                 &missing,
                 REG_NONE,
                 nullptr,
                 0};
  EXPECT_EQ(
      RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"UsbAudio\\Parameters", required, nullptr, nullptr),
      STATUS_OBJECT_NAME_NOT_FOUND);
  // RTL_REGISTRY_OPTIONAL turns an absent key into success rather than failure.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                   u"\\Registry\\Machine\\Nowhere", table, nullptr, nullptr),
            STATUS_SUCCESS);
}

TEST_F(ZwRegistry, ClosedHandlesAreRefused) {
  HANDLE h;
  ASSERT_EQ(Open(kPath, KEY_READ, &h), STATUS_SUCCESS);
  ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
  const std::u16string vName = u"v";
  UNICODE_STRING n = Str(vName);
  UCHAR b[16];
  ULONG r;
  // A handle refused after ZwClose reports STATUS_INVALID_HANDLE instead of reaching a key.
  EXPECT_EQ(ZwQueryValueKey(h, &n, KeyValuePartialInformation, b, sizeof b, &r), STATUS_INVALID_HANDLE);
}

}  // namespace
