// The driver store, its rank table and the class co-installer registrations.
#include "platform/setupapi/installation_records.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/km/registry_tree.h"
#include "platform/win32/strings.h"

namespace platform::setupapi {

namespace {

namespace reg = platform::registry;

// Each setup class is a REG_MULTI_SZ value under this key, named by the class string. Writes
// create the key when it is missing, while reads open it and treat a missing key as no
// co-installers.
constexpr char16_t kCoInstallersPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\CoDeviceInstallers";

// Base rank per kind of match, Windows' ranges: a hardware id beats a compatible one on either side.
constexpr struct {
  IdMatch match;
  DWORD base;
} kRankBases[] = {
    {IdMatch::HardwareToHardware, 0x0000},
    {IdMatch::CompatibleToHardware, 0x1000},
    {IdMatch::HardwareToCompatible, 0x2000},
    {IdMatch::CompatibleToCompatible, 0x3000},
};
// An unsigned driver ranks behind every signed one.
constexpr DWORD kUnsignedPenalty = 0x00FF0000;

// Records and planned failures share one mutex. A failure is keyed by (call, node index), and a
// later FailInstallCall for the same pair replaces the earlier error.
struct Store {
  std::mutex lock;
  std::vector<InstallationRecord> records;
  std::map<std::pair<InstallCall, DWORD>, DWORD> failures;
};
Store& TheStore() {
  // The store is allocated and never deleted, so it is not destroyed at program exit.
  static auto* store = new Store();
  return *store;
}

// Comparison ignores case, so device and record ids differing only in letter case still match.
bool Contains(const std::vector<std::u16string>& ids, const std::u16string& id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::u16string& own) { return win32::EqualNoCase(own, id); });
}

}  // namespace

void AddInstallationRecord(InstallationRecord record) {
  std::lock_guard guard(TheStore().lock);
  TheStore().records.push_back(std::move(record));
}

// Returns a copy taken under the lock, so callers iterate it without holding the lock.
std::vector<InstallationRecord> InstallationRecords() {
  std::lock_guard guard(TheStore().lock);
  return TheStore().records;
}

void ClearInstallationRecords() {
  std::lock_guard guard(TheStore().lock);
  TheStore().records.clear();
}

namespace {

// Rewrites the whole value from `entries`: each string gets its own terminator, plus one more at
// the end. For example, {"a.dll,E"} becomes "a.dll,E\0\0", and an empty list becomes a lone "\0",
// which MultiStringValue reads back as no strings.
NTSTATUS WriteClassCoInstallers(std::u16string_view setupClass, const std::vector<std::u16string>& entries) {
  reg::Key key;
  NTSTATUS status = reg::Tree().CreateKey(nullptr, kCoInstallersPath, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  // The byte count covers every terminator, including the final one.
  return reg::Tree().SetValue(key, setupClass, REG_MULTI_SZ, block.data(), block.size() * sizeof(char16_t));
}

}  // namespace

// This read-modify-write holds no lock. The duplicate check is an exact, case-sensitive
// comparison, unlike the id matching in Contains.
NTSTATUS RegisterClassCoInstaller(std::u16string_view setupClass, std::u16string_view entry) {
  std::vector<std::u16string> entries = ClassCoInstallers(setupClass);
  if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return STATUS_SUCCESS;
  entries.emplace_back(entry);
  return WriteClassCoInstallers(setupClass, entries);
}

NTSTATUS UnregisterClassCoInstaller(std::u16string_view setupClass, std::u16string_view entry) {
  std::vector<std::u16string> entries = ClassCoInstallers(setupClass);
  // std::remove moves the kept entries forward in their order. When nothing matched, `kept` is
  // end() and no write happens.
  const auto kept = std::remove(entries.begin(), entries.end(), entry);
  if (kept == entries.end()) return STATUS_SUCCESS;
  entries.erase(kept, entries.end());
  return WriteClassCoInstallers(setupClass, entries);
}

std::vector<std::u16string> MultiStringValue(const reg::Key& key, std::u16string_view name) {
  std::vector<std::u16string> list;
  reg::Value value;
  // A failed query or a value of another type yields an empty list.
  if (!NT_SUCCESS(reg::Tree().QueryValue(key, name, &value)) || value.type != REG_MULTI_SZ) return list;
  std::u16string block(reinterpret_cast<const char16_t*>(value.data.data()),
                       value.data.size() / sizeof(char16_t));
  // Splits at each NUL and stops at the first empty string, so anything after a double terminator
  // is dropped. A block with no final terminator still yields its last string, because the npos
  // from find is clamped to the size.
  for (size_t at = 0; at < block.size();) {
    const size_t end = std::min(block.find(u'\0', at), block.size());
    if (end == at) break;
    list.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return list;
}

std::vector<std::u16string> ClassCoInstallers(std::u16string_view setupClass) {
  reg::Key key;
  if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, kCoInstallersPath, &key))) return {};
  return MultiStringValue(key, setupClass);
}

// An unknown match leaves base 0. For example, CompatibleToHardware at device position 3,
// unsigned, gives 0x1000 + 3 + 0x00FF0000 = 0x00FF1003. Position 5000 is capped to 0xFFF.
DWORD InitialRank(IdMatch match, size_t devicePosition, bool isSigned) {
  DWORD base = 0;
  for (const auto& row : kRankBases)
    if (row.match == match) base = row.base;
  // The place within the range is capped so that it never reaches the next kind's range.
  return base + static_cast<DWORD>(std::min<size_t>(devicePosition, 0xFFF)) +
         (isSigned ? 0 : kUnsignedPenalty);
}

bool MatchRecord(const InstallationRecord& record, const std::vector<std::u16string>& deviceHardwareIds,
                 const std::vector<std::u16string>& deviceCompatibleIds, DWORD* rank) {
  bool found = false;
  DWORD best = 0;
  const struct {
    const std::vector<std::u16string>& deviceIds;
    const std::vector<std::u16string>& recordIds;
    IdMatch match;
  } pairs[] = {
      {deviceHardwareIds, record.hardwareIds, IdMatch::HardwareToHardware},
      {deviceHardwareIds, record.compatibleIds, IdMatch::CompatibleToHardware},
      {deviceCompatibleIds, record.hardwareIds, IdMatch::HardwareToCompatible},
      {deviceCompatibleIds, record.compatibleIds, IdMatch::CompatibleToCompatible},
  };
  // Tries all four pairings and keeps the lowest rank. `i` is the position in the device's list,
  // so an earlier device id ranks better.
  for (const auto& pair : pairs)
    for (size_t i = 0; i < pair.deviceIds.size(); ++i) {
      if (!Contains(pair.recordIds, pair.deviceIds[i])) continue;
      const DWORD candidate = InitialRank(pair.match, i, record.isSigned);
      if (!found || candidate < best) best = candidate;
      found = true;
    }
  // `*rank` is left untouched when nothing matched or when `rank` is null.
  if (found && rank) *rank = best;
  return found;
}

void FailInstallCall(InstallCall call, DWORD nodeIndex, DWORD error) {
  std::lock_guard guard(TheStore().lock);
  TheStore().failures[{call, nodeIndex}] = error;
}

void ClearInstallCallFailures() {
  std::lock_guard guard(TheStore().lock);
  TheStore().failures.clear();
}

DWORD PlannedFailure(InstallCall call, DWORD nodeIndex) {
  std::lock_guard guard(TheStore().lock);
  const auto& failures = TheStore().failures;
  // The exact node is checked before kAnyNode, so a node-specific error takes precedence. With
  // neither present, the result is 0.
  for (DWORD key : {nodeIndex, kAnyNode})
    if (auto it = failures.find({call, key}); it != failures.end()) return it->second;
  return 0;
}

}  // namespace platform::setupapi
