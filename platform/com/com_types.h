// COM result codes, activation flags and IClassFactory. Our own declarations of what the package's COM
// code expects.
#pragma once

#include "platform/km/unknown.h"
#include "platform/win32/win_types.h"

using LPUNKNOWN = IUnknown*;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPCLSID = CLSID*;

// Only the sign is tested. Every non-negative HRESULT, S_FALSE (1) included, counts as success,
// and every code with its top bit set is negative and so a failure.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Takes the code as the unsigned literal it is written in and casts it to HRESULT. A value with
// the top bit set, such as E_FAIL, comes out negative, so FAILED holds for it.
constexpr HRESULT ComCode(std::uint32_t v) { return static_cast<HRESULT>(v); }

// S_OK and NOERROR are the same value, so a result compares equal to either.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT NOERROR = 0;
inline constexpr HRESULT E_UNEXPECTED = ComCode(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = ComCode(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = ComCode(0x80004002u);
inline constexpr HRESULT E_POINTER = ComCode(0x80004003u);
inline constexpr HRESULT E_FAIL = ComCode(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = ComCode(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = ComCode(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = ComCode(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = ComCode(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = ComCode(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = ComCode(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = ComCode(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = ComCode(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = ComCode(0x800401F9u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = ComCode(0x80010106u);
inline constexpr HRESULT SELFREG_E_CLASS = ComCode(0x80040201u);

// Context values are bit flags that combine with |; CLSCTX_ALL has each of the three bits above
// set.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// COINIT_MULTITHREADED is zero, so it is the absence of the apartment-threaded bit rather than a
// bit of its own.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;

struct IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) PURE;
  STDMETHOD(LockServer)(BOOL lock) PURE;

 protected:
  // Protected, so code holding an IClassFactory pointer cannot delete through it and ends its use
  // through the IUnknown members it inherits.
  ~IClassFactory() = default;
};

inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
