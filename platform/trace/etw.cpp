// Provider registrations, each accounted to the module whose code registered it.
#include "platform/trace/etw.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/km/module_owner.h"
#include "platform/km/rtl_string.h"
#include "platform/km/verifier.h"
#include "platform/trace/trace_sink.h"

namespace {

// One registration's state. Notify sets enabled, level and keywords, and `module` is the module
// whose code called EtwRegister.
struct Provider {
  GUID id;
  PETWENABLECALLBACK callback;
  PVOID context;
  platform::km::detail::ModuleId module;
  bool enabled;
  UCHAR level;
  ULONGLONG keywords;
};

struct Registry {
  std::mutex lock;
  std::map<REGHANDLE, Provider> providers;
  // Handles start at 1 and only increase, so an unregistered handle is never reused and 0 is never
  // handed out.
  REGHANDLE next = 1;
};

Registry& R() {
  // The registry is never deleted, so it outlives static destruction.
  static auto* registry = new Registry;
  return *registry;
}

std::string GuidText(const GUID& g) {
  char text[40];
  // Uppercase, braced text. The 40-byte buffer fits the 38 characters plus a terminator.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

std::vector<platform::trace::Registration> Matching(const platform::km::detail::ModuleId& wanted) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<platform::trace::Registration> found;
  for (const auto& [handle, p] : r.providers) {
    if (platform::km::detail::SameModule(p.module, wanted)) found.push_back({p.id, handle, p.module.path});
  }
  return found;
}

void Notify(const GUID& provider, bool enable, UCHAR level, ULONGLONG keywords) {
  // Every registration with the same GUID is updated, and each handle gets its own callback.
  // Providers are copied so the callbacks use a snapshot after the lock is released.
  std::vector<std::pair<Provider, REGHANDLE>> toCall;
  {
    Registry& r = R();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto& [handle, p] : r.providers) {
      if (!(p.id == provider)) continue;
      p.enabled = enable;
      p.level = level;
      p.keywords = keywords;
      toCall.emplace_back(p, handle);
    }
  }
  // Callbacks run outside the lock: they may trace.
  for (auto& [p, handle] : toCall) {
    if (p.callback != nullptr) {
      p.callback(&p.id, enable ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                 level, keywords, 0, nullptr, p.context);
    }
  }
}

}  // namespace

// noinline keeps the return address inside the caller, so ModuleOf attributes the registration to
// the module that registered it.
__attribute__((noinline)) NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback,
                                               PVOID CallbackContext, PREGHANDLE RegHandle) {
  if (ProviderId == nullptr || RegHandle == nullptr) return STATUS_INVALID_PARAMETER;
  platform::km::detail::ModuleId module = platform::km::detail::ModuleOf(__builtin_return_address(0));
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  REGHANDLE handle = r.next++;
  // A new registration starts disabled until EnableProvider names its GUID.
  r.providers[handle] = Provider{*ProviderId, EnableCallback, CallbackContext, module, false, 0, 0};
  *RegHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.providers.erase(RegHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

BOOLEAN EtwProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword) {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.providers.find(RegHandle);
  if (it == r.providers.end() || !it->second.enabled) return FALSE;
  const Provider& p = it->second;
  // A level of 0 in the enable request accepts any level, and keyword 0 on either side matches.
  // For example, with level 4 and keywords 0x6, Level 5 fails, while Level 2 with keyword 0x2
  // passes and keyword 0x1 fails.
  bool levelOk = p.level == 0 || Level <= p.level;
  bool keywordOk = Keyword == 0 || p.keywords == 0 || (Keyword & p.keywords) != 0;
  return static_cast<BOOLEAN>(levelOk && keywordOk);
}

// The handle is ignored, so the message is written whether or not its provider is enabled.
void TraceMessage(REGHANDLE, UCHAR Level, ULONG MessageNumber, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = platform::km::FormatV(Format, args);
  va_end(args);
  platform::trace::Write(platform::trace::Source::SoftwareTrace, Level, MessageNumber, text);
}

namespace platform::trace {

std::vector<Registration> Registrations() {
  Registry& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<Registration> all;
  for (const auto& [handle, p] : r.providers) all.push_back({p.id, handle, p.module.path});
  return all;
}

std::vector<Registration> RegistrationsOf(void* moduleHandle) {
  km::detail::ModuleId wanted = km::detail::ModuleOfHandle(moduleHandle);
  // A handle that maps to no base and no path returns empty without scanning.
  if (wanted.base == nullptr && wanted.path.empty()) return {};
  return Matching(wanted);
}

std::vector<Registration> RegistrationsAt(const void* addressInModule) {
  return Matching(km::detail::ModuleOf(addressInModule));
}

// Leaked registrations are reported through a verifier stop listing their GUIDs but are not
// removed. The count is returned.
std::size_t VerifyNoRegistrations(void* moduleHandle, const std::string& who) {
  std::vector<Registration> left = RegistrationsOf(moduleHandle);
  if (left.empty()) return 0;
  std::string text = who + " unloaded with " + std::to_string(left.size()) + " trace provider(s) registered:";
  for (const auto& reg : left) text += " " + GuidText(reg.provider);
  verifier::Stop(verifier::StopCode::TraceRegistrationLeak, text);
  return left.size();
}

void EnableProvider(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword) {
  Notify(provider, true, level, matchAnyKeyword);
}

// Disabling also resets level and keywords to 0.
void DisableProvider(const GUID& provider) { Notify(provider, false, 0, 0); }

}  // namespace platform::trace
