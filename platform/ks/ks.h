// Kernel-streaming records that filter descriptors and data ranges are made of, with their x64 layouts.
#pragma once

#include "platform/km/nt_types.h"

// One data format or range header. Windows aligns the union to 8 bytes, which is why a KSDATARANGE_AUDIO
// (84 bytes of fields) occupies 88.
union alignas(8) KSDATAFORMAT {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATARANGE) == 64);

// Flags of a data range.
inline constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x2;
inline constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x2;
inline constexpr ULONG KSDATARANGE_REQUIRED_ATTRIBUTES = 0x4;

// An attribute that a data range carries. In a pin's data-range array, a range whose Flags hold
// KSDATARANGE_ATTRIBUTES is followed by a pointer to its KSATTRIBUTE_LIST (stored as if it were a range).
struct KSATTRIBUTE {
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
};
using PKSATTRIBUTE = KSATTRIBUTE*;
static_assert(sizeof(KSATTRIBUTE) == 24);

inline constexpr ULONG KSATTRIBUTE_REQUIRED = 0x1;

struct KSATTRIBUTE_LIST {
  ULONG AttributesCount;
  PKSATTRIBUTE* Attributes;
};
using PKSATTRIBUTE_LIST = KSATTRIBUTE_LIST*;
static_assert(sizeof(KSATTRIBUTE_LIST) == 16);

// Interfaces and mediums of a pin (KSIDENTIFIER).
union alignas(8) KSIDENTIFIER {
  struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
  };
  LONGLONG Alignment;
};
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;
using KSPROPERTY = KSIDENTIFIER;
using PKSPIN_INTERFACE = KSPIN_INTERFACE*;
using PKSPIN_MEDIUM = KSPIN_MEDIUM*;
using PKSPROPERTY = KSPROPERTY*;
static_assert(sizeof(KSIDENTIFIER) == 24);

enum KSPIN_DATAFLOW : ULONG {
  KSPIN_DATAFLOW_IN = 1,
  KSPIN_DATAFLOW_OUT = 2,
};

enum KSPIN_COMMUNICATION : ULONG {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE* ConstrainedDataRanges;
    };
  };
};
using PKSPIN_DESCRIPTOR = KSPIN_DESCRIPTOR*;
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRangesCount) == 32);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48);
static_assert(offsetof(KSPIN_DESCRIPTOR, Category) == 56);

// A connection end that is a filter pin rather than a node pin.
inline constexpr ULONG KSFILTER_NODE = 0xFFFFFFFFu;
