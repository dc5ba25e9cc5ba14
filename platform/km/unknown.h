// IUnknown as kernel-mode port class objects and user-mode COM objects both use it.
// QueryInterface returns a 32-bit status: an NTSTATUS in the kernel, an HRESULT in user mode.
#pragma once

#include "platform/km/nt_types.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(m) virtual LONG STDMETHODCALLTYPE m
#define STDMETHOD_(t, m) virtual t STDMETHODCALLTYPE m
#define STDMETHODIMP LONG STDMETHODCALLTYPE
#define STDMETHODIMP_(t) t STDMETHODCALLTYPE
#define PURE = 0

struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID iid, void** object) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

 protected:
  ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
