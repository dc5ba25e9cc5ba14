/*
 * A thread-local owner pointer, set by enter and cleared by leave, lets defer tell whether a
 * release happens on one of the owner's threads.
 */
#include "asio/common/own_thread_release.h"

namespace {

thread_local const void* ownerOfThread = nullptr;

}  // namespace

void OwnThreadRelease::enter(const void* owner) { ownerOfThread = owner; }

bool OwnThreadRelease::defer(const void* owner) {
  if (ownerOfThread != owner) return false;
  thread_ = GetCurrentThreadId();
  return true;
}

bool OwnThreadRelease::leave() const {
  ownerOfThread = nullptr;
  return onDeletingThread();
}
