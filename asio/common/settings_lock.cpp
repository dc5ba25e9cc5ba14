/*
 * Builds a security descriptor whose access list grants the world SID only kSharedMutexRights,
 * then creates the named mutex with it. The SID, the list and the descriptor all live inside the
 * SharedMutexSecurity object, so the attributes it returns stay valid only while that object
 * lives.
 */
#include "asio/common/settings_lock.h"

SharedMutexSecurity::SharedMutexSecurity() : descriptor_{}, attributes_{} {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world_)) return;
  auto* acl = reinterpret_cast<ACL*>(acl_);
  // Each step runs only when the one before succeeded; otherwise ready_ stays false and
  // attributes() returns null.
  ready_ = InitializeAcl(acl, sizeof acl_, ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, kSharedMutexRights, world_) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
}

SharedMutexSecurity::~SharedMutexSecurity() {
  if (world_ != nullptr) FreeSid(world_);
}

SECURITY_ATTRIBUTES* SharedMutexSecurity::attributes(bool inheritable) {
  if (!ready_) return nullptr;
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, inheritable ? TRUE : FALSE};
  return &attributes_;
}

HANDLE createSharedMutex(const WCHAR* name, bool inheritable) {
  SharedMutexSecurity security;
  SECURITY_ATTRIBUTES* sa = security.attributes(inheritable);
  if (sa == nullptr) return nullptr;
  return CreateMutexExW(sa, name, 0, kSharedMutexRights);
}
