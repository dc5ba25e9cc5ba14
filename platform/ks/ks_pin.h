// Kernel-streaming pins: the connection a pin is created with, its states, and the pin and connection
// property sets a filter and its pins answer.
#pragma once

#include "platform/km/io.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_property.h"

enum KSSTATE : ULONG {
  KSSTATE_STOP = 0,
  KSSTATE_ACQUIRE = 1,
  KSSTATE_PAUSE = 2,
  KSSTATE_RUN = 3,
};
using PKSSTATE = KSSTATE*;

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
inline constexpr ULONG KSPRIORITY_LOW = 0x00000001;
inline constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;
inline constexpr ULONG KSPRIORITY_HIGH = 0x80000000;

// What a pin is created with; the data format follows it directly.
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;  // null: the pin connects to nothing (the client uses its buffer itself)
  KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;
static_assert(sizeof(KSPIN_CONNECT) == 72);
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48);
static_assert(offsetof(KSPIN_CONNECT, Priority) == 64);

// Standard interface and medium of a pin that streams (KSINTERFACE_STANDARD_STREAMING on
// KSINTERFACESETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE on KSMEDIUMSETID_Standard).
inline constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG KSINTERFACE_STANDARD_STREAMING = 0;
inline constexpr ULONG KSINTERFACE_STANDARD_LOOPED_STREAMING = 1;
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

// The object type a pin create names, relative to its filter: "<KSSTRING_Pin>\<KSPIN_CONNECT><format>".
inline constexpr WCHAR KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";
inline constexpr GUID KSNAME_Pin = {
    0x146F1A80, 0x4791, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// ---- KSPROPSETID_Pin: asked on the filter, for one pin factory ----
inline constexpr GUID KSPROPSETID_Pin = {
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
enum KSPROPERTY_PIN : ULONG {
  KSPROPERTY_PIN_CINSTANCES = 0,
  KSPROPERTY_PIN_CTYPES = 1,
  KSPROPERTY_PIN_DATAFLOW = 2,
  KSPROPERTY_PIN_DATARANGES = 3,
  KSPROPERTY_PIN_DATAINTERSECTION = 4,
  KSPROPERTY_PIN_INTERFACES = 5,
  KSPROPERTY_PIN_MEDIUMS = 6,
  KSPROPERTY_PIN_COMMUNICATION = 7,
  KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
  KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
  KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
  KSPROPERTY_PIN_CATEGORY = 11,
  KSPROPERTY_PIN_NAME = 12,
  KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
  KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
  KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15,
};

// A pin property request: the property, then the pin factory it is for.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  union {
    ULONG Reserved;
    ULONG Flags;
  };
};
using PKSP_PIN = KSP_PIN*;
static_assert(sizeof(KSP_PIN) == 32);

struct KSPIN_CINSTANCES {
  ULONG PossibleCount;
  ULONG CurrentCount;
};
using PKSPIN_CINSTANCES = KSPIN_CINSTANCES*;

// ---- KSPROPSETID_Connection: asked on a pin ----
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
enum KSPROPERTY_CONNECTION : ULONG {
  KSPROPERTY_CONNECTION_STATE = 0,
  KSPROPERTY_CONNECTION_PRIORITY = 1,
  KSPROPERTY_CONNECTION_DATAFORMAT = 2,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
  KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
  KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
  KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
  KSPROPERTY_CONNECTION_STARTAT = 7,
};

// Creates a pin on an open filter: an IRP_MJ_CREATE relative to the filter's file object whose name is
// KSSTRING_Pin, a backslash, then `Connect` and the data format after it (FormatSize bytes). On success
// *ConnectionHandle is the pin's file object (the caller's reference; close with SendCleanup/SendClose).
NTSTATUS KsCreatePin(PFILE_OBJECT FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                     PFILE_OBJECT* ConnectionHandle);
