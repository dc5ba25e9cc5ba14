// Kernel pool. Blocks come from the C heap with a 16-byte header and a 16-byte trailing guard; the block
// table (a map under one lock) is what decides whether a pointer is a live block, so a bad pointer is
// never read. Under AddressSanitizer the header and guard are poisoned, so an overrun stops at once.
#include "platform/km/pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/km/dpc.h"
#include "platform/km/irql.h"
#include "platform/km/module_owner.h"
#include "platform/km/poison.h"
#include "platform/km/timer.h"
#include "platform/km/verifier.h"

namespace platform::km::pool {
namespace {

using verifier::Stop;
using verifier::StopCode;

constexpr std::size_t kHeader = 16;
constexpr std::size_t kGuard = 16;
constexpr ULONG kHeaderMagic = 0x4C4F4F50;  // "POOL"
constexpr UCHAR kGuardByte = 0xFD;
constexpr UCHAR kFreshByte = 0xC3;  // pool memory is not zeroed
constexpr UCHAR kFreedByte = 0xDF;
constexpr std::size_t kFreedHistory = 8192;
// Freed blocks keep their memory (filled, and poisoned under AddressSanitizer) for a while, so a routine
// handed a pointer into one names the block instead of reading memory that serves another allocation.
constexpr std::size_t kQuarantineBlocks = 4096;
constexpr std::size_t kQuarantineBytes = std::size_t{16} << 20;

struct Header {
  ULONG magic;
  ULONG tag;
  SIZE_T size;
};
static_assert(sizeof(Header) == kHeader);

struct Module {
  detail::ModuleId id;
};

struct Live {
  SIZE_T size;
  ULONG tag;
  POOL_TYPE type;
  std::size_t module;  // index into modules
};

struct Rule {
  enum Kind { ByTag, BySize } kind;
  ULONG tag;
  SIZE_T minimum;
  SIZE_T maximum;
  ULONG remaining;
};

struct Quarantined {
  SIZE_T size;
  ULONG tag;
};

// How many quarantined blocks touch each page, kept by page number modulo the table: a range whose pages
// all count none holds no freed block, told without walking the ordered quarantine (dispatcher objects,
// MDLs and transfer buffers are checked many thousand times a second). A count may be another page's that
// shares its slot; the ordered lookup then decides.
constexpr unsigned kPageShift = 12;
constexpr std::size_t kPageSlots = std::size_t{1} << 16;

struct Pool {
  std::mutex lock;
  std::unordered_map<void*, Live> live;
  std::map<const unsigned char*, Quarantined> quarantine;  // by block address, for range lookups
  std::vector<std::uint32_t> quarantinePages = std::vector<std::uint32_t>(kPageSlots);
  std::deque<const unsigned char*> quarantineOrder;
  std::size_t quarantineBytes = 0;
  std::unordered_set<void*> freed;  // recently freed addresses, to tell a double free from a bad pointer
  std::deque<void*> freedOrder;
  std::vector<Module> modules;
  std::unordered_map<const void*, std::size_t> moduleByCaller;
  std::vector<Rule> rules;
  ULONG failNth = 0;  // 0: off
  ULONG injected = 0;
  Statistics stats{};
};

Pool& P() {
  static auto* pool = new Pool;  // never destroyed: threads may free during exit
  return *pool;
}

// The slots of the pages [first, first + bytes) touches, a block of no bytes its first page's; each slot
// once however long the range.
template <typename Visit>
void ForEachPageSlot(const unsigned char* first, std::size_t bytes, Visit visit) {
  const auto from = reinterpret_cast<std::uintptr_t>(first) >> kPageShift;
  const auto to = (reinterpret_cast<std::uintptr_t>(first) + (bytes != 0 ? bytes - 1 : 0)) >> kPageShift;
  for (std::uintptr_t page = from; page <= to && page - from < kPageSlots; ++page)
    if (!visit(page & (kPageSlots - 1))) return;
}

void CoverLocked(Pool& p, const unsigned char* block, std::size_t bytes, bool cover) {
  ForEachPageSlot(block, bytes, [&](std::size_t slot) {
    cover ? ++p.quarantinePages[slot] : --p.quarantinePages[slot];
    return true;
  });
}

bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string Describe(ULONG tag, SIZE_T size) {
  return "tag '" + TagText(tag) + "' (0x" +
         [tag] {
           char t[16];
           std::snprintf(t, sizeof t, "%08X", tag);
           return std::string(t);
         }() +
         "), " + std::to_string(size) + " bytes";
}

// With the lock held: the module table's index of `id`, added when new.
std::size_t ModuleIndexLocked(Pool& p, const detail::ModuleId& id) {
  for (std::size_t i = 0; i < p.modules.size(); ++i) {
    if (p.modules[i].id.base == id.base && p.modules[i].id.path == id.path) return i;
  }
  p.modules.push_back(Module{id});
  return p.modules.size() - 1;
}

// With the lock held: true when an armed rule makes this allocation fail.
bool ShouldFailLocked(Pool& p, SIZE_T bytes, ULONG tag) {
  bool fail = false;
  if (p.failNth != 0 && --p.failNth == 0) fail = true;
  for (auto it = p.rules.begin(); !fail && it != p.rules.end(); ++it) {
    bool match = it->kind == Rule::ByTag ? it->tag == tag : bytes >= it->minimum && bytes <= it->maximum;
    if (!match || it->remaining == 0) continue;
    if (it->remaining != kAlways) --it->remaining;
    fail = true;
  }
  if (fail) {
    ++p.injected;
    ++p.stats.failures;
  }
  return fail;
}

bool GuardsIntact(const unsigned char* raw, const Header& expected) {
  Header h;
  std::memcpy(&h, raw, sizeof h);
  if (h.magic != kHeaderMagic || h.tag != expected.tag || h.size != expected.size) return false;
  const unsigned char* guard = raw + kHeader + expected.size;
  for (std::size_t i = 0; i < kGuard; ++i)
    if (guard[i] != kGuardByte) return false;
  return true;
}

std::vector<Block> Collect(const std::function<bool(const detail::ModuleId&)>& match) {
  Pool& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  std::vector<Block> blocks;
  for (const auto& [address, info] : p.live) {
    const detail::ModuleId& owner = p.modules[info.module].id;
    if (match(owner)) blocks.push_back(Block{address, info.size, info.tag, info.type, owner.path});
  }
  return blocks;
}

}  // namespace

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

PVOID AllocateFor(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* caller) {
  KIRQL irql = KeGetCurrentIrql();
  if ((IsPaged(type) && irql > APC_LEVEL) || irql > DISPATCH_LEVEL) {
    Stop(StopCode::PoolIrql, "allocation of " + std::string(IsPaged(type) ? "paged" : "non-paged") +
                                 " pool at IRQL " + std::to_string(irql) + ", " + Describe(tag, bytes));
    return nullptr;
  }
  if (bytes == 0) Stop(StopCode::PoolZeroSize, "allocation of zero bytes, " + Describe(tag, bytes));
  if (bytes > (SIZE_T{1} << 40)) return nullptr;

  Pool& p = P();
  std::size_t module = 0;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (ShouldFailLocked(p, bytes, tag)) return nullptr;
    auto cached = p.moduleByCaller.find(caller);
    if (cached != p.moduleByCaller.end()) {
      module = cached->second;
      known = true;
    }
  }
  if (!known) {
    // The loader is asked outside the pool lock: a library being loaded may allocate from its constructors
    // while the loader holds its own lock.
    detail::ModuleId id = detail::ModuleOf(caller);
    std::lock_guard<std::mutex> guard(p.lock);
    module = ModuleIndexLocked(p, id);
    p.moduleByCaller.emplace(caller, module);
  }
  auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + bytes + kGuard));
  if (raw == nullptr) return nullptr;
  Header h{kHeaderMagic, tag, bytes};
  std::memcpy(raw, &h, sizeof h);
  std::memset(raw + kHeader, kFreshByte, bytes);
  std::memset(raw + kHeader + bytes, kGuardByte, kGuard);
  POISON(raw, kHeader);
  POISON(raw + kHeader + bytes, kGuard);
  void* block = raw + kHeader;
  std::lock_guard<std::mutex> guard(p.lock);
  p.live[block] = Live{bytes, tag, type, module};
  p.freed.erase(block);  // a reused address is no candidate for a double free any more
  ++p.stats.allocations;
  p.stats.bytesOutstanding += bytes;
  return block;
}

namespace {

// A block leaving the quarantine: its fill tells whether something wrote to it after its free.
void Release(const unsigned char* block, const Quarantined& q) {
  auto* raw = const_cast<unsigned char*>(block) - kHeader;
  UNPOISON(raw, kHeader + q.size + kGuard);
  // Compared a page at a time against the fill (blocks leave the quarantine at the rate they are freed);
  // the byte loop only names the first one written.
  static const auto* const fill = [] {
    auto* page = new std::array<unsigned char, 4096>;
    page->fill(kFreedByte);
    return page;
  }();
  for (SIZE_T at = 0; at < q.size; at += fill->size()) {
    const SIZE_T chunk = std::min<SIZE_T>(fill->size(), q.size - at);
    if (std::memcmp(block + at, fill->data(), chunk) == 0) continue;
    SIZE_T i = at;
    while (block[i] == kFreedByte) ++i;
    Stop(StopCode::UseAfterFree, "pool block " + Hex(block) + " written after its free (offset " +
                                     std::to_string(i) + "), " + Describe(q.tag, q.size));
    break;
  }
  std::free(raw);
}

void Free(PVOID block, ULONG tag, const char* what) {
  Pool& p = P();
  Live info{};
  bool known = false;
  bool twice = false;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.live.find(block);
    if (it != p.live.end()) {
      known = true;
      info = it->second;
    } else {
      twice = p.freed.count(block) != 0;
    }
  }
  if (!known) {
    Stop(twice ? StopCode::PoolDoubleFree : StopCode::PoolBadPointer,
         std::string(what) + " of " + Hex(block) +
             (twice ? ", a block already freed" : ", which is no pool block"));
    return;
  }
  KIRQL irql = KeGetCurrentIrql();
  if ((IsPaged(info.type) && irql > APC_LEVEL) || irql > DISPATCH_LEVEL) {
    Stop(StopCode::PoolIrql, std::string(what) + " of " +
                                 std::string(IsPaged(info.type) ? "paged" : "non-paged") + " pool at IRQL " +
                                 std::to_string(irql) + ", " + Describe(info.tag, info.size));
  }
  if (tag != kAnyTag && tag != info.tag) {
    Stop(StopCode::PoolTagMismatch, std::string(what) + " of " + Hex(block) + " with tag '" + TagText(tag) +
                                        "', block has " + Describe(info.tag, info.size));
  }
  // A block that still holds a set timer or a queued DPC is kept: freeing it would corrupt their queues.
  if (timers::RangeHoldsActiveTimer(block, info.size)) {
    Stop(StopCode::PoolFreeActiveTimer, std::string(what) + " of " + Hex(block) +
                                            " holding a timer still set, " + Describe(info.tag, info.size));
    return;
  }
  if (dpc::RangeHoldsQueuedDpc(block, info.size)) {
    Stop(StopCode::PoolFreeQueuedDpc,
         std::string(what) + " of " + Hex(block) + " holding a queued DPC, " + Describe(info.tag, info.size));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.live.erase(block) == 0) return;  // freed meanwhile by another thread: that free reported nothing
    p.freed.insert(block);
    p.freedOrder.push_back(block);
    while (p.freedOrder.size() > kFreedHistory) {
      p.freed.erase(p.freedOrder.front());
      p.freedOrder.pop_front();
    }
    ++p.stats.frees;
    p.stats.bytesOutstanding -= info.size;
  }
  auto* raw = static_cast<unsigned char*>(block) - kHeader;
  UNPOISON(raw, kHeader + info.size + kGuard);
  if (!GuardsIntact(raw, Header{kHeaderMagic, info.tag, info.size})) {
    Stop(StopCode::PoolCorruption, std::string(what) + " of " + Hex(block) +
                                       ": the guard around the block was overwritten, " +
                                       Describe(info.tag, info.size));
  }
  std::memset(block, kFreedByte, info.size);
  POISON(raw, kHeader + info.size + kGuard);
  std::vector<std::pair<const unsigned char*, Quarantined>> evicted;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.quarantine[static_cast<const unsigned char*>(block)] = Quarantined{info.size, info.tag};
    CoverLocked(p, static_cast<const unsigned char*>(block), info.size, true);
    p.quarantineOrder.push_back(static_cast<const unsigned char*>(block));
    p.quarantineBytes += info.size;
    while (p.quarantineOrder.size() > kQuarantineBlocks || p.quarantineBytes > kQuarantineBytes) {
      auto oldest = p.quarantine.find(p.quarantineOrder.front());
      p.quarantineOrder.pop_front();
      p.quarantineBytes -= oldest->second.size;
      evicted.emplace_back(*oldest);
      CoverLocked(p, oldest->first, oldest->second.size, false);
      p.quarantine.erase(oldest);
    }
  }
  for (const auto& [old, q] : evicted) Release(old, q);
}

}  // namespace

namespace {

// For the sanitizer's report on a driver's own access: the freed block holding `address`, if any. Never
// waits for the lock: the faulting thread may be inside the pool.
std::string DescribeFreed(const void* address) {
  Pool& p = P();
  std::unique_lock<std::mutex> guard(p.lock, std::try_to_lock);
  if (!guard.owns_lock()) return {};
  const auto* at = static_cast<const unsigned char*>(address);
  auto it = p.quarantine.upper_bound(at + kHeader);
  if (it == p.quarantine.begin()) return {};
  --it;
  // The header and guard around the block count as the block's.
  if (at + kHeader < it->first || at >= it->first + it->second.size + kGuard) return {};
  return "inside freed pool block " + Hex(it->first) + ", " + Describe(it->second.tag, it->second.size);
}

[[maybe_unused]] const bool kDescriberAdded = (verifier::AddFreedMemoryDescriber(DescribeFreed), true);

}  // namespace

bool CheckNotFreed(const void* address, std::size_t bytes, const char* what) {
  if (address == nullptr) return true;
  const auto* first = static_cast<const unsigned char*>(address);
  std::string text;
  {
    Pool& p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    if (p.quarantine.empty()) return true;
    bool touched = false;
    ForEachPageSlot(first, bytes, [&](std::size_t slot) {
      touched = p.quarantinePages[slot] != 0;
      return !touched;
    });
    if (!touched) return true;
    // The last freed block starting before the range's end: the only one that can overlap it.
    auto it = p.quarantine.lower_bound(first + (bytes ? bytes : 1));
    if (it == p.quarantine.begin()) return true;
    --it;
    if (it->first + it->second.size <= first) return true;
    text = std::string(what) + " on " + Hex(address) + ", inside freed pool block " + Hex(it->first) +
           " (offset " + std::to_string(first - it->first) + "), " + Describe(it->second.tag, it->second.size);
  }
  Stop(StopCode::UseAfterFree, text);
  return false;
}

std::vector<Block> Outstanding(void* moduleHandle) {
  detail::ModuleId wanted = detail::ModuleOfHandle(moduleHandle);
  if (wanted.path.empty() && wanted.base == nullptr) return {};
  return Collect([&](const detail::ModuleId& owner) { return detail::SameModule(owner, wanted); });
}

std::vector<Block> Outstanding(const std::string& modulePath) {
  detail::ModuleId wanted{nullptr, modulePath};
  return Collect([&](const detail::ModuleId& owner) { return detail::SameModule(owner, wanted); });
}

std::vector<Block> OutstandingAt(const void* addressInModule) {
  detail::ModuleId wanted = detail::ModuleOf(addressInModule);
  return Collect([&](const detail::ModuleId& owner) { return detail::SameModule(owner, wanted); });
}

std::vector<Block> OutstandingAll() {
  return Collect([](const detail::ModuleId&) { return true; });
}

std::size_t VerifyNoLeaks(void* moduleHandle, const std::string& who) {
  std::vector<Block> leaked = Outstanding(moduleHandle);
  if (leaked.empty()) return 0;
  std::string text = who + " unloaded with " + std::to_string(leaked.size()) + " pool block(s) outstanding:";
  for (const Block& b : leaked) text += "\n    " + Hex(b.address) + " " + Describe(b.tag, b.size);
  Stop(StopCode::PoolLeak, text);
  return leaked.size();
}

void ForgetModuleCache() {
  detail::ForgetModuleCache();
  Pool& p = P();
  std::lock_guard<std::mutex> guard(p.lock);
  p.moduleByCaller.clear();
}

void FailByTag(ULONG tag, ULONG times) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().rules.push_back(Rule{Rule::ByTag, tag, 0, 0, times});
}

void FailBySize(SIZE_T minimumBytes, SIZE_T maximumBytes, ULONG times) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().rules.push_back(Rule{Rule::BySize, 0, minimumBytes, maximumBytes, times});
}

void FailNth(ULONG n) {
  std::lock_guard<std::mutex> guard(P().lock);
  P().failNth = n;
}

void ClearFailures() {
  std::lock_guard<std::mutex> guard(P().lock);
  P().rules.clear();
  P().failNth = 0;
  P().injected = 0;
}

ULONG FailuresInjected() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().injected;
}

Statistics GetStatistics() {
  std::lock_guard<std::mutex> guard(P().lock);
  return P().stats;
}

}  // namespace platform::km::pool

__attribute__((noinline)) PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return platform::km::pool::AllocateFor(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { platform::km::pool::Free(P, Tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID P) { platform::km::pool::Free(P, platform::km::pool::kAnyTag, "ExFreePool"); }
