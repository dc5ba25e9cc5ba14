// Security identifiers, access lists and security descriptors in their Windows binary layouts, the
// simulated accounts processes run under, and the access check named objects make on every open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;
inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

#define SECURITY_NULL_SID_AUTHORITY \
  {                                 \
    { 0, 0, 0, 0, 0, 0 }            \
  }
#define SECURITY_WORLD_SID_AUTHORITY \
  {                                  \
    { 0, 0, 0, 0, 0, 1 }             \
  }
#define SECURITY_NT_AUTHORITY \
  {                           \
    { 0, 0, 0, 0, 0, 5 }      \
  }
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;
inline constexpr BYTE ACL_REVISION = 2;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

// Absolute form only.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40 && sizeof(ACL) == 8 && sizeof(ACCESS_ALLOWED_ACE) == 12);

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* sid);
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);

namespace platform::win32 {

// A simulated user account: processes run under one and named objects check it.
struct Account {
  std::u16string name;
  std::u16string sid;  // "S-1-5-21-...", also the account's key under HKEY_USERS
  bool administrator = false;
};

// The account the machine is logged on with (its SID is the registry's default user).
const Account& DefaultAccount();
// A further account with its own SID; the same name always gives the same account.
Account MakeAccount(std::u16string_view name, bool administrator = false);

// Well-known SIDs in text form.
inline constexpr std::u16string_view kWorldSid = u"S-1-1-0";
inline constexpr std::u16string_view kInteractiveSid = u"S-1-5-4";
inline constexpr std::u16string_view kAuthenticatedUsersSid = u"S-1-5-11";
inline constexpr std::u16string_view kLocalSystemSid = u"S-1-5-18";
inline constexpr std::u16string_view kAdministratorsSid = u"S-1-5-32-544";

std::u16string SidToText(PSID sid);

// What an object keeps of the descriptor it was created with.
struct ObjectSecurity {
  struct Ace {
    BYTE type;
    ACCESS_MASK mask;  // generic rights already mapped
    std::u16string sid;
  };
  std::u16string owner;
  bool daclPresent = false;  // false or a null DACL: everyone gets every right
  std::vector<Ace> dacl;
};

// The type's meaning of GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE and GENERIC_ALL.
struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};
ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GenericMapping& mapping);

// The descriptor from `sa` (or the creator's default: its account and SYSTEM get every right). False with
// the last error set when the descriptor is malformed.
bool CaptureSecurity(const SECURITY_ATTRIBUTES* sa, const Account& creator, const GenericMapping& mapping,
                     ObjectSecurity* out);
// Whether `account` is granted every right in `desired` (generic rights mapped first; MAXIMUM_ALLOWED
// grants what the list allows). On success *granted holds the rights the handle receives.
bool AccessCheck(const ObjectSecurity& security, const Account& account, ACCESS_MASK desired,
                 const GenericMapping& mapping, ACCESS_MASK* granted);

}  // namespace platform::win32
