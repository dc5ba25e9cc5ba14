// The small COM base an in-process server is built on: `CUnknown`, an object with a non-delegating
// IUnknown that may be aggregated, and `CClassFactory`, which creates objects from a table of
// `CFactoryTemplate`s. Header-only on purpose: every server library gets its own object and lock counts,
// so its DllCanUnloadNow speaks for that library alone.
#pragma once

#include <atomic>

#include "platform/com/com_types.h"

struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

namespace platform::com {
// Live objects and server locks of the library that includes this header.
inline std::atomic<LONG> g_objectCount{0};
inline std::atomic<LONG> g_lockCount{0};
}  // namespace platform::com

class CUnknown : public INonDelegatingUnknown {
 public:
  // `outer` is the aggregating object's unknown, or null for an object of its own.
  CUnknown(const char* name, IUnknown* outer) : name_(name), inner_(this), owner_(outer ? outer : &inner_) {
    ++platform::com::g_objectCount;
  }
  virtual ~CUnknown() { --platform::com::g_objectCount; }
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown)) {
      *object = static_cast<IUnknown*>(&inner_);
      NonDelegatingAddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG NonDelegatingAddRef() override { return static_cast<ULONG>(++references_); }
  ULONG NonDelegatingRelease() override {
    LONG left = --references_;
    if (left == 0) {
      // Guards against a release from inside the destructor deleting twice.
      references_ = 1;
      FinalRelease();
    }
    return static_cast<ULONG>(left);
  }

  // Every QueryInterface, AddRef and Release of the object's interfaces goes here.
  IUnknown* GetOwner() const { return owner_; }
  const char* Name() const { return name_; }

  // Hands out `object` as the interface asked for, with a reference.
  static HRESULT GetInterface(IUnknown* object, void** out) {
    *out = object;
    object->AddRef();
    return S_OK;
  }

 protected:
  // The last reference went. An object released on a thread its destructor waits for takes the deletion
  // over and deletes itself once that thread is done with it.
  virtual void FinalRelease() { delete this; }

 private:
  // The object's own IUnknown: forwards to the non-delegating methods.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* self) : self(self) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
      return self->NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return self->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return self->NonDelegatingRelease(); }
    CUnknown* self;
  };

  const char* name_;
  std::atomic<LONG> references_{0};
  Inner inner_;
  IUnknown* owner_;
};

// An interface implementation's IUnknown methods, all forwarded to the owner.
#define DECLARE_IUNKNOWN                                                  \
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {       \
    return GetOwner()->QueryInterface(iid, object);                       \
  }                                                                       \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// One class a server offers: its name, CLSID, creation function and an optional hook called when the
// library is loaded (TRUE) and unloaded (FALSE).
struct CFactoryTemplate {
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  CUnknown* (*m_lpfnNew)(IUnknown* outer, HRESULT* result);
  void (*m_lpfnInit)(BOOL loading, const CLSID* clsid);

  bool IsClassID(REFCLSID clsid) const { return IsEqualGUID(*m_ClsID, clsid); }
};

class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* entry) : entry_(entry) { ++platform::com::g_objectCount; }
  ~CClassFactory() { --platform::com::g_objectCount; }

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An aggregated object must be asked for its own IUnknown.
    if (outer != nullptr && !IsEqualGUID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* created = entry_->m_lpfnNew(outer, &hr);
    if (created == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete created;
      return hr;
    }
    created->NonDelegatingAddRef();
    hr = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      ++platform::com::g_lockCount;
    else
      --platform::com::g_lockCount;
    return S_OK;
  }

 private:
  const CFactoryTemplate* entry_;
  std::atomic<LONG> references_{0};
};

// What a server's DllGetClassObject does with its template table.
inline HRESULT ComDllGetClassObject(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID iid,
                                    void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (!templates[i].IsClassID(clsid)) continue;
    auto* factory = new CClassFactory(&templates[i]);
    factory->AddRef();
    *object = static_cast<IClassFactory*>(factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// What a server's DllCanUnloadNow answers: S_OK once no object and no lock is left.
inline HRESULT ComDllCanUnloadNow() {
  return platform::com::g_objectCount == 0 && platform::com::g_lockCount == 0 ? S_OK : S_FALSE;
}

// Runs every template's load or unload hook (from the library's entry point).
inline void ComDllInitClasses(const CFactoryTemplate* templates, int count, BOOL loading) {
  for (int i = 0; i < count; ++i)
    if (templates[i].m_lpfnInit) templates[i].m_lpfnInit(loading, templates[i].m_ClsID);
}
