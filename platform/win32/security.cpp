/*
 * Implements the Win32 SID, ACL and security-descriptor calls over caller-owned binary buffers,
 * then turns them into an ObjectSecurity that keeps text SIDs and mapped masks. SIDs are an 8-byte
 * header followed by 32-bit sub-authorities, and ACL entries are found by walking each entry's
 * recorded size. CaptureSecurity reads a SECURITY_ATTRIBUTES at creation, and AccessCheck later
 * compares a requested mask with that list for an Account from DefaultAccount or MakeAccount.
 */
#include "platform/win32/security.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/km/registry_roots.h"
#include "platform/win32/last_error.h"

namespace {

const SID* AsSid(PSID p) { return static_cast<const SID*>(p); }

bool SidValid(PSID p) {
  return p != nullptr && AsSid(p)->Revision == SID_REVISION &&
         AsSid(p)->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Header plus one DWORD per sub-authority: two sub-authorities give 16 bytes.
DWORD SidLength(const SID* s) { return 8 + 4 * DWORD{s->SubAuthorityCount}; }

// Sub-authorities follow the 8-byte header; read them byte-wise since a SID inside an ACE is only
// 4-byte aligned.
DWORD SubAuthority(const SID* s, int i) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(s) + 8 + 4 * i, 4);
  return v;
}

bool AddAce(PACL acl, DWORD revision, BYTE type, ACCESS_MASK mask, PSID sid) {
  if (acl == nullptr || revision != ACL_REVISION || acl->AclRevision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  if (!SidValid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  // Find the end of the existing entries.
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  size_t used = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + used, sizeof h);
    used += h.AceSize;
  }
  DWORD sidLen = SidLength(AsSid(sid));
  // An entry is the prefix up to SidStart plus the whole SID; deny entries use the same
  // allowed-entry offsets, told apart only by the type byte.
  size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLen;
  // Fails without writing when the entry would pass the size set by InitializeAcl.
  if (used + aceSize > acl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return false;
  }
  ACE_HEADER h{type, 0, static_cast<WORD>(aceSize)};
  std::memcpy(base + used, &h, sizeof h);
  std::memcpy(base + used + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof mask);
  std::memcpy(base + used + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLen);
  ++acl->AceCount;
  return true;
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  // Between one and eight sub-authorities; values past count are ignored.
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // The caller owns the block and releases it with FreeSid, which pairs this operator new with
  // operator delete.
  auto* s = static_cast<BYTE*>(::operator new(8 + 4 * count));
  s[0] = SID_REVISION;
  s[1] = count;
  std::memcpy(s + 2, authority->Value, 6);
  std::memcpy(s + 8, subs, 4 * count);
  *sid = s;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  ::operator delete(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) { return SidValid(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return SidValid(sid) ? SidLength(AsSid(sid)) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!SidValid(a) || !SidValid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD la = SidLength(AsSid(a));
  return la == SidLength(AsSid(b)) && std::memcmp(a, b, la) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!SidValid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD len = SidLength(AsSid(source));
  if (length < len) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, len);
  return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *acl = ACL{ACL_REVISION, 0, static_cast<WORD>(length & ~3u), 0, 0};
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid) ? TRUE : FALSE;
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid) ? TRUE : FALSE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (sd == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(sd) =
      SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0, {}, {}, {}, {}};
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Both flags are cleared first, so defaulted is recorded only with a present list, and an absent
  // list also drops the pointer.
  d->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  if (present) d->Control |= SE_DACL_PRESENT;
  if (present && defaulted) d->Control |= SE_DACL_DEFAULTED;
  d->Dacl = present ? dacl : nullptr;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  d->Owner = owner;
  d->Control =
      static_cast<WORD>(defaulted ? (d->Control | SE_OWNER_DEFAULTED) : (d->Control & ~SE_OWNER_DEFAULTED));
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  auto* d = static_cast<const SECURITY_DESCRIPTOR*>(sd);
  if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
  // Checks only the revision, the owner's SID header and the list's revision; entries are not
  // walked here.
  if (d->Owner != nullptr && !SidValid(d->Owner)) return FALSE;
  if ((d->Control & SE_DACL_PRESENT) && d->Dacl != nullptr && d->Dacl->AclRevision != ACL_REVISION)
    return FALSE;
  return TRUE;
}

namespace platform::win32 {

std::u16string SidToText(PSID p) {
  if (!SidValid(p)) return {};
  const SID* s = AsSid(p);
  std::uint64_t authority = 0;
  // The six authority bytes are read most-significant first: bytes 0,0,0,0,0,5 with
  // sub-authorities 32 and 544 give S-1-5-32-544.
  for (BYTE b : s->IdentifierAuthority.Value) authority = (authority << 8) | b;
  char text[256];
  int used = std::snprintf(text, sizeof text, "S-1-%llu", static_cast<unsigned long long>(authority));
  // Stops appending once snprintf reports an error or the text has reached the buffer size.
  for (int i = 0; i < s->SubAuthorityCount && used > 0 && used < static_cast<int>(sizeof text); ++i)
    used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "-%u", SubAuthority(s, i));
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

const Account& DefaultAccount() {
  static const Account account{u"User", std::u16string(platform::registry::kDefaultUserSid), true};
  return account;
}

Account MakeAccount(std::u16string_view name, bool administrator) {
  static std::mutex lock;
  static std::map<std::u16string, DWORD> rids;
  std::lock_guard guard(lock);
  std::u16string key(name);
  auto it = rids.find(key);
  // Each new name gets the next relative id in order of first use: the first name gets 1002, the
  // second 1003. A repeated name gets its earlier id, so a name keeps its SID within the process.
  if (it == rids.end()) it = rids.emplace(key, 1002 + static_cast<DWORD>(rids.size())).first;
  char sid[64];
  std::snprintf(sid, sizeof sid, "S-1-5-21-1004336348-1177238915-682003330-%u", it->second);
  std::u16string text;
  for (const char* p = sid; *p; ++p) text += static_cast<char16_t>(*p);
  return Account{key, text, administrator};
}

ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GenericMapping& m) {
  // Generic bits are replaced by the mapping's specific rights and other bits pass through, so
  // GENERIC_READ plus DELETE becomes m.read plus DELETE.
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= m.read;
  if (mask & GENERIC_WRITE) out |= m.write;
  if (mask & GENERIC_EXECUTE) out |= m.execute;
  if (mask & GENERIC_ALL) out |= m.all;
  return out;
}

bool CaptureSecurity(const SECURITY_ATTRIBUTES* sa, const Account& creator, const GenericMapping& mapping,
                     ObjectSecurity* out) {
  *out = ObjectSecurity{};
  out->owner = creator.sid;
  const auto* sd =
      sa != nullptr ? static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor) : nullptr;
  // Without a descriptor, or with one lacking a list, the list grants full mapped rights to the
  // creator and kLocalSystemSid.
  if (sd == nullptr || !(sd->Control & SE_DACL_PRESENT)) {
    // The creator's default list.
    out->daclPresent = true;
    out->dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, mapping.all, creator.sid});
    out->dacl.push_back({ACCESS_ALLOWED_ACE_TYPE, mapping.all, std::u16string(kLocalSystemSid)});
    if (sd == nullptr) return true;
  }
  if (!IsValidSecurityDescriptor(const_cast<SECURITY_DESCRIPTOR*>(sd))) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  if (sd->Owner != nullptr) out->owner = SidToText(sd->Owner);
  // A descriptor without a list keeps the default list filled above, after its owner has been
  // applied.
  if (!(sd->Control & SE_DACL_PRESENT)) return true;
  out->dacl.clear();
  // SE_DACL_PRESENT with a null list sets daclPresent false, which AccessCheck treats as granting
  // everything.
  out->daclPresent = sd->Dacl != nullptr;  // a null list grants everything
  if (sd->Dacl == nullptr) return true;
  const BYTE* base = reinterpret_cast<const BYTE*>(sd->Dacl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
    ACE_HEADER h;
    // A header that does not fit ends the walk, keeping the entries read so far; an entry too
    // small or reaching past AclSize fails the capture.
    if (offset + sizeof h > sd->Dacl->AclSize) break;
    std::memcpy(&h, base + offset, sizeof h);
    if (h.AceSize < sizeof(ACCESS_ALLOWED_ACE) || offset + h.AceSize > sd->Dacl->AclSize) {
      SetLastError(ERROR_INVALID_ACL);
      return false;
    }
    // Only allow and deny entries are kept, with generic bits mapped now so AccessCheck compares
    // specific rights; other types are skipped by their size.
    if (h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) {
      ACCESS_MASK mask;
      std::memcpy(&mask, base + offset + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof mask);
      auto* sid = const_cast<BYTE*>(base + offset + offsetof(ACCESS_ALLOWED_ACE, SidStart));
      out->dacl.push_back({h.AceType, MapGenericMask(mask, mapping), SidToText(sid)});
    }
    offset += h.AceSize;
  }
  return true;
}

namespace {

bool AceApplies(const std::u16string& sid, const Account& account) {
  // Every account matches the world, authenticated-users and interactive SIDs; the administrators
  // SID matches only administrator accounts.
  if (sid == account.sid || sid == kWorldSid || sid == kAuthenticatedUsersSid || sid == kInteractiveSid)
    return true;
  return account.administrator && sid == kAdministratorsSid;
}

}  // namespace

bool AccessCheck(const ObjectSecurity& security, const Account& account, ACCESS_MASK desired,
                 const GenericMapping& mapping, ACCESS_MASK* granted) {
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  ACCESS_MASK wanted = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
  if (!security.daclPresent) {
    *granted = wanted | (maximum ? (mapping.all | STANDARD_RIGHTS_ALL) : 0);
    return true;
  }
  ACCESS_MASK allowed = 0;
  ACCESS_MASK denied = 0;
  // The owner may always read and change the descriptor.
  if (security.owner == account.sid) allowed |= READ_CONTROL | WRITE_DAC;
  for (const auto& ace : security.dacl) {
    if (!AceApplies(ace.sid, account)) continue;
    // The first matching entry to mention a bit decides it: an allow of DELETE followed by a deny
    // of DELETE leaves DELETE allowed.
    if (ace.type == ACCESS_DENIED_ACE_TYPE)
      denied |= ace.mask & ~allowed;
    else
      allowed |= ace.mask & ~denied;
  }
  if ((wanted & ~allowed) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *granted = maximum ? (allowed | wanted) : wanted;
  if (maximum && *granted == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace platform::win32
