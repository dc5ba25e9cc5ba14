// Reference counting with a non-delegating unknown, the way port class objects do it: an object may be
// aggregated by an outer object (its IUnknown calls then go to the outer one, and the outer one keeps the
// object's NonDelegatingUnknown()), or stand alone (its outer unknown is its own non-delegating one).
//
// A class derives from the interfaces it implements and from CUnknown, puts DECLARE_STD_UNKNOWN() in its
// body and answers its interfaces in NonDelegatingQueryInterface. The last release deletes the object
// through its virtual destructor, so each module's own operator delete frees what its operator new made.
#pragma once

#include "platform/km/unknown.h"

class CUnknown {
 public:
  explicit CUnknown(PUNKNOWN outerUnknown) : inner_(this), outer_(outerUnknown ? outerUnknown : &inner_) {}
  virtual ~CUnknown() = default;
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  PUNKNOWN GetOuterUnknown() const { return outer_; }
  // The object's own unknown: what an aggregating outer object holds and releases.
  PUNKNOWN NonDelegatingUnknown() { return &inner_; }

  // The base answers IID_IUnknown with the non-delegating unknown; derived classes add their interfaces.
  virtual LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *object = static_cast<IUnknown*>(&inner_);
      NonDelegatingAddRef();
      return 0;
    }
    *object = nullptr;
    return static_cast<LONG>(0xC00002B9u);  // STATUS_NOINTERFACE
  }
  ULONG NonDelegatingAddRef() { return static_cast<ULONG>(__atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST)); }
  ULONG NonDelegatingRelease() {
    LONG left = __atomic_sub_fetch(&refs_, 1, __ATOMIC_SEQ_CST);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
      return owner_->NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->NonDelegatingRelease(); }
    CUnknown* owner_;
  };
  Inner inner_;
  PUNKNOWN outer_;
  LONG refs_ = 0;
};

// The delegating IUnknown of a class built on CUnknown.
#define DECLARE_STD_UNKNOWN()                                                    \
  LONG NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;          \
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {              \
    return GetOuterUnknown()->QueryInterface(iid, object);                       \
  }                                                                              \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
