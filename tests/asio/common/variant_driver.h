// The test ASIO driver's scripted variants: three classes registered under the names the unified driver
// looks for, each with its own CLSID. They stream nothing; every call is recorded with its arguments, every
// result and out value is one the test can recognise, and the callbacks a driver makes are fired on demand.
// How init behaves comes from the variant's driver key ("Init", REG_DWORD): 0 succeeds, 1 fails, 2
// succeeds only the first time on the machine (the count is kept there too, as "Inits").
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/km/nt_types.h"

enum class VariantInit : unsigned { Succeeds = 0, Fails = 1, SucceedsOnce = 2 };

struct VariantIdentity {
  const char16_t* description;
  CLSID clsid;
  const char16_t* clsidText;
};

// {6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B010} .. B012
inline constexpr VariantIdentity kVariants[] = {
    {u"ORVANE ASIO Device (old)",
     {0x6A1C0F3E, 0x5B77, 0x4C1D, {0x9E, 0x2A, 0x8F, 0x00, 0xD1, 0xA5, 0xB0, 0x10}},
     u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B010}"},
    {u"ORVANE ASIO Device (Bulk)",
     {0x6A1C0F3E, 0x5B77, 0x4C1D, {0x9E, 0x2A, 0x8F, 0x00, 0xD1, 0xA5, 0xB0, 0x11}},
     u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B011}"},
    {u"ORVANE ASIO Device (Isoch)",
     {0x6A1C0F3E, 0x5B77, 0x4C1D, {0x9E, 0x2A, 0x8F, 0x00, 0xD1, 0xA5, 0xB0, 0x12}},
     u"{6A1C0F3E-5B77-4C1D-9E2A-8F00D1A5B012}"},
};
inline constexpr int kVariantOld = 0;
inline constexpr int kVariantBulk = 1;
inline constexpr int kVariantIsoch = 2;
inline constexpr char16_t kVariantModuleName[] = u"orvane_test_asio_variants.dll";

// One recorded call: which variant object (0-2), and the slot with its arguments as text.
struct VariantCall {
  int variant;
  std::string text;
  bool operator==(const VariantCall&) const = default;
};

// A recorded call's text: the slot name, then each argument.
inline std::string CallText(const char* slot) { return slot; }
template <typename... Args>
std::string CallText(const char* slot, Args... args) {
  std::string out = slot;
  auto add = [&out](auto v) {
    char buffer[64];
    if constexpr (std::is_pointer_v<decltype(v)> || std::is_null_pointer_v<decltype(v)>)
      std::snprintf(buffer, sizeof buffer, " %p", static_cast<const void*>(v));
    else if constexpr (std::is_floating_point_v<decltype(v)>)
      std::snprintf(buffer, sizeof buffer, " %.17g", v);
    else
      std::snprintf(buffer, sizeof buffer, " %lld", static_cast<long long>(v));
    out += buffer;
  };
  (add(args), ...);
  return out;
}

// What a slot of variant `v` returns: distinct per slot and variant, so a forwarded result is recognised.
constexpr ASIOError VariantResult(int v, int slot) { return 1000 * (v + 1) + slot; }

// The library copy's journal, reached in the process that loaded it through its exported
// OrvaneVariantControl.
struct VariantControl {
  std::mutex lock;
  std::vector<VariantCall> calls;
  // Objects created, destroyed, and the callbacks the last createBuffers passed (what a driver calls).
  int created[3] = {};
  int destroyed[3] = {};
  ASIOCallbacks* callbacks = nullptr;

  std::vector<VariantCall> Calls() {
    std::lock_guard guard(lock);
    return calls;
  }
  void Record(int v, std::string text) {
    std::lock_guard guard(lock);
    calls.push_back({v, std::move(text)});
  }
};
using VariantControlFunction = VariantControl* (*)();
