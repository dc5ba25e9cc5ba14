// The registry's text form: the .reg export format ("Windows Registry Editor Version 5.00"), so the
// machine's registry can be kept in a state folder between runs and read by a person.
//
// Export writes UTF-8 (no byte-order mark), keys under HKEY_LOCAL_MACHINE and HKEY_USERS in tree order,
// every key (empty ones too) so that an import recreates the tree exactly. Values: REG_SZ as a quoted string
// when it is a well-formed terminated string without control characters, REG_DWORD of four bytes as
// dword:, REG_BINARY as hex:, everything else as hex(<type>): with the raw bytes.
//
// Import reads UTF-8 or UTF-16LE (with its byte-order mark), accepts every Win32 root name and short form
// (HKEY_CURRENT_USER maps to the given user's SID), `[-key]` deletes a key with its subtree and
// `"name"=-` a value. It is all or nothing: a text that does not parse changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/km/registry_roots.h"
#include "platform/km/registry_tree.h"

namespace platform::registry {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// `skipped` (optional) receives the kernel paths of keys and values the format cannot carry: keys outside
// \Registry\Machine and \Registry\User, and names holding line breaks or broken UTF-16.
std::string ExportReg(const RegistryTree& tree, std::vector<std::u16string>* skipped = nullptr);

// On failure `error` (optional) holds "line N: what".
NTSTATUS ImportReg(RegistryTree& tree, std::string_view text, std::string* error = nullptr,
                   std::u16string_view sid = kDefaultUserSid);

// File forms. The export replaces the file atomically (a temporary file renamed over it), so a crash
// never leaves half a registry behind.
NTSTATUS ExportRegFile(const RegistryTree& tree, const std::string& path);
NTSTATUS ImportRegFile(RegistryTree& tree, const std::string& path, std::string* error = nullptr,
                       std::u16string_view sid = kDefaultUserSid);

// UTF-16 <-> UTF-8; false on broken input (unpaired surrogates, invalid UTF-8).
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

}  // namespace platform::registry
