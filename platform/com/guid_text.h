// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits, 38 characters.
#pragma once

#include "platform/com/com_types.h"

// Writes the text and its terminator; returns the characters written including the terminator, or 0
// when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);
// Parses the braced form (either case); CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID memory);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
