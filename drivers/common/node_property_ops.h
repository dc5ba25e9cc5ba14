// The volume and mute properties of a wave filter's feature-unit nodes, for either driver's adapter. A
// node stands for one feature unit; KS channel i is the unit's logical channel i + 1 (channel 0 is the
// master). Levels are 1/65536 dB on the KS side and 1/256 dB on the USB side, where 0x8000 means silence.
//
// `Adapter` gives GetNodeRecord(node) (the filter's record of a node, or null, linked to its entity) and
// Usb() (the USB audio device with GetMute, SetMute, GetVolume, SetVolume and GetVolumeRange on a unit):
// NodePropertyAdapter. `Trace` is what the driver traces of a volume request (NodeVolumeTrace); by default
// nothing.
#pragma once

#include <concepts>

#include "drivers/common/driver_trace.h"
#include "drivers/common/property_support.h"

// The feature unit node `node` of the adapter's filter stands for, or null.
template <class Adapter>
auto* NodeFeatureUnit(Adapter* adapter, ULONG node) {
  // Null when the filter has no record of the node or the record links to no entity, so callers
  // test only the returned unit.
  const auto* record = adapter->GetNodeRecord(node);
  return record != nullptr && record->link.entity != nullptr ? AsFeatureUnit(record->link.entity) : nullptr;
}

// Every requirement goes through NodeFeatureUnit, so the adapter's unit type must offer
// GetChannelCount and be accepted by each Usb() call with a UCHAR channel; `level` stands in for
// both bounds of GetVolumeRange.
template <class Adapter>
concept NodePropertyAdapter = requires(Adapter* adapter, ULONG node, UCHAR channel, PUCHAR muted,
                                       SHORT* level, USHORT* resolution) {
  { NodeFeatureUnit(adapter, node)->GetChannelCount() } -> std::convertible_to<ULONG>;
  { adapter->Usb().GetMute(NodeFeatureUnit(adapter, node), channel, muted) } -> std::same_as<NTSTATUS>;
  { adapter->Usb().SetMute(NodeFeatureUnit(adapter, node), channel, *muted) } -> std::same_as<NTSTATUS>;
  { adapter->Usb().GetVolume(NodeFeatureUnit(adapter, node), channel, level) } -> std::same_as<NTSTATUS>;
  { adapter->Usb().SetVolume(NodeFeatureUnit(adapter, node), channel, *level) } -> std::same_as<NTSTATUS>;
  {
    adapter->Usb().GetVolumeRange(NodeFeatureUnit(adapter, node), channel, level, level, resolution)
  } -> std::same_as<NTSTATUS>;
};

// The hooks are static, called without an object, when Volume fails to read a range, reads a
// level, or finds a zero step.
template <class Trace>
concept NodeVolumeTrace = requires(ULONG node, LONG channel, NTSTATUS status, LONG level, ULONG step) {
  Trace::RangeFailed(node, channel, status);
  Trace::LevelRead(status, level, level, level, step);
  Trace::NoStep(node);
};

// A volume request that traces nothing.
struct NodeVolumeUntraced {
  static void RangeFailed(ULONG, LONG, NTSTATUS) {}
  static void LevelRead(NTSTATUS, LONG, LONG, LONG, ULONG) {}
  static void NoStep(ULONG) {}
};

// Holds no state: every member is static and takes the adapter per call. Handle routes a request
// by property id to Volume or Mute, which validate sizes and then call the typed getters and
// setters.
template <NodePropertyAdapter Adapter, NodeVolumeTrace Trace = NodeVolumeUntraced>
struct NodePropertyOps {
  // Example: a USB level of 256 (1 dB) becomes 256 x 256 = 65536, which is 1 dB on the KS side.
  static constexpr LONG kLevelScale = 256;  // 1/65536 dB per 1/256 dB
  static constexpr SHORT kUsbSilence = static_cast<SHORT>(0x8000);
  // SetVolume clamps converted levels into these bounds, so a level just below the lowest becomes
  // -32767 rather than 0x8000, which would mean silence.
  static constexpr LONG kUsbLevelLowest = -32767;  // 0x8000 is silence, not a level
  static constexpr LONG kUsbLevelHighest = 32767;
  static constexpr UCHAR kMasterChannel = 0;

  template <class Unit>
  static LONG Channels(const Unit* unit) {
    // The count includes the master. A unit reporting 3 gives two KS channels, 0 and 1; a count of
    // 0 gives 0 instead of wrapping around.
    const ULONG count = unit->GetChannelCount();
    return count != 0 ? static_cast<LONG>(count - 1) : 0;
  }
  static LONG ReadLong(const PVOID buffer) {
    LONG value = 0;
    // Copied bytewise, so the request's buffer need not be aligned for a LONG.
    RtlCopyMemory(&value, buffer, sizeof(value));
    return value;
  }
  static void WriteLong(PVOID buffer, LONG value) { RtlCopyMemory(buffer, &value, sizeof(value)); }
  // Nearest multiple of `step`, halves away from zero, in 64 bits so no level near LONG's ends overflows.
  static LONGLONG RoundToStep(LONGLONG level, LONGLONG step) {
    const LONGLONG half = step / 2;
    // Integer division truncates toward zero, so half a step is added away from zero first. With
    // step 256: 1000 gives (1128 / 256) x 256 = 1024, -1000 gives -1024, and 384 gives 512.
    return level < 0 ? step * ((level - half) / step) : step * ((level + half) / step);
  }

  static NTSTATUS Handle(Adapter* adapter, PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
    // Filter and pin requests are not node requests and are left to other handlers.
    if (request->Node == kNoNode) return STATUS_UNSUCCESSFUL;
    switch (request->PropertyItem->Id) {
      case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return Volume(adapter, request);
      case KSPROPERTY_AUDIO_MUTE:
        return Mute(adapter, request);
      default:
        return STATUS_UNSUCCESSFUL;
    }
  }

  static NTSTATUS Mute(Adapter* adapter, PPCPROPERTY_REQUEST request) {
    // Basic support is answered before the size check, since its value buffer has its own layout.
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) return BasicSupport(adapter, request, VT_BOOL);
    // Both the value and the instance must be one LONG; the instance holds the KS channel.
    NTSTATUS status = ValidatePropertySizes(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = ReadLong(request->Instance);
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
      UCHAR muted = 0;
      status = GetMute(adapter, request->Node, channel, &muted);
      // Any nonzero device mute is reported as exactly 1. The value size is set to one LONG even
      // when the read failed.
      if (NT_SUCCESS(status)) WriteLong(request->Value, muted != 0 ? 1 : 0);
      request->ValueSize = sizeof(LONG);
      return status;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) != 0)
      return SetMute(adapter, request->Node, channel, ReadLong(request->Value) != 0 ? 1 : 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }

  static NTSTATUS Volume(Adapter* adapter, PPCPROPERTY_REQUEST request) {
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) return BasicSupport(adapter, request, VT_I4);
    NTSTATUS status = ValidatePropertySizes(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = ReadLong(request->Instance);
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
    // The range is read before both get and set, so a channel whose range cannot be read fails
    // either way.
    status = GetVolumeRange(adapter, request->Node, channel, &minimum, &maximum, &step);
    if (!NT_SUCCESS(status)) {
      Trace::RangeFailed(request->Node, channel, status);
      return status;
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
      LONG level = 0;
      status = GetVolume(adapter, request->Node, channel, &level);
      // Written even on failure; GetVolume writes `level` only on success, so a failed read leaves
      // 0.
      WriteLong(request->Value, level);
      request->ValueSize = sizeof(LONG);
      Trace::LevelRead(status, level, minimum, maximum, step);
      return status;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // Widened to 64 bits so that rounding near the ends of LONG cannot overflow.
    LONGLONG level = ReadLong(request->Value);
    if (level != KSAUDIO_VOLUME_SILENCE) {
      if (step == 0) {
        Trace::NoStep(request->Node);
        level = KSAUDIO_VOLUME_SILENCE;
      } else if (level % step != 0) {
        level = RoundToStep(level, step);
      }
    }
    // The clamp comes after rounding, so a rounded level beyond the device's range is pulled back
    // to its end.
    if (level < minimum) level = minimum;
    if (level > maximum) level = maximum;
    return SetVolume(adapter, request->Node, channel, static_cast<LONG>(level));
  }

  // By the value's size: the access flags, the description alone, or the description with one stepped
  // range per channel.
  static NTSTATUS BasicSupport(Adapter* adapter, PPCPROPERTY_REQUEST request, ULONG valueType) {
    // A node that is not a feature unit fails before anything is written.
    auto* unit = NodeFeatureUnit(adapter, request->Node);
    if (unit == nullptr) return STATUS_UNSUCCESSFUL;
    const LONG channels = Channels(unit);
    // Example: a stereo unit (three channels with the master) needs 40 + 16 + 2 x 16 = 88 bytes.
    const ULONG descriptionSize = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                                  sizeof(KSPROPERTY_STEPPING_LONG) * static_cast<ULONG>(channels);
    // Too small for a description, or no buffer: PropertyBasicSupport answers with the access
    // flags alone or a size error.
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION) || request->Value == nullptr)
      return PropertyBasicSupport(request, kNodePropertyAccess, valueType);
    KSPROPERTY_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.AccessFlags = kNodePropertyAccess;
    description.DescriptionSize = descriptionSize;
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = valueType;
    description.MembersListCount = 1;
    auto* out = static_cast<UCHAR*>(request->Value);
    RtlCopyMemory(out, &description, sizeof(description));
    // The description alone fits. Its DescriptionSize tells the caller how large a buffer the full
    // answer needs.
    if (request->ValueSize < descriptionSize) {
      request->ValueSize = sizeof(description);
      return STATUS_SUCCESS;
    }
    const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG),
                                             static_cast<ULONG>(channels),
                                             KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    out += sizeof(description);
    RtlCopyMemory(out, &header, sizeof(header));
    out += sizeof(header);
    for (LONG channel = 0; channel < channels; ++channel) {
      KSPROPERTY_STEPPING_LONG stepping{};
      // Mute's ranges are fixed at 0 to 1 in steps of 1, with no device query.
      if (valueType == VT_BOOL) {
        stepping.SteppingDelta = 1;
        stepping.Bounds.SignedMinimum = 0;
        stepping.Bounds.SignedMaximum = 1;
      } else {
        LONG minimum = 0;
        LONG maximum = 0;
        ULONG step = 0;
        // A failure partway leaves the earlier bytes written but reports a value size of 0.
        const NTSTATUS status = GetVolumeRange(adapter, request->Node, channel, &minimum, &maximum, &step);
        if (!NT_SUCCESS(status)) {
          request->ValueSize = 0;
          return status;
        }
        stepping.SteppingDelta = step;
        stepping.Bounds.SignedMinimum = minimum;
        stepping.Bounds.SignedMaximum = maximum;
      }
      RtlCopyMemory(out, &stepping, sizeof(stepping));
      out += sizeof(stepping);
    }
    request->ValueSize = descriptionSize;
    return STATUS_SUCCESS;
  }

  static NTSTATUS GetMute(Adapter* adapter, ULONG node, LONG channel, PUCHAR muted) {
    auto* unit = NodeFeatureUnit(adapter, node);
    // Channel -1 names all channels; otherwise the channel must be below Channels(unit).
    if (unit == nullptr || channel < -1 || channel >= Channels(unit)) return STATUS_INVALID_PARAMETER;
    // Mute lives on the master channel, whichever channel was named.
    return adapter->Usb().GetMute(unit, kMasterChannel, muted);
  }

  static NTSTATUS SetMute(Adapter* adapter, ULONG node, LONG channel, UCHAR muted) {
    auto* unit = NodeFeatureUnit(adapter, node);
    if (unit == nullptr || channel < -1 || channel >= Channels(unit)) return STATUS_INVALID_PARAMETER;
    return adapter->Usb().SetMute(unit, kMasterChannel, muted);
  }

  static NTSTATUS GetVolume(Adapter* adapter, ULONG node, LONG channel, LONG* volume) {
    auto* unit = NodeFeatureUnit(adapter, node);
    // Unlike mute, reading a volume takes no -1: a single KS channel only.
    if (unit == nullptr || volume == nullptr || channel < 0 || channel >= Channels(unit))
      return STATUS_INVALID_PARAMETER;
    SHORT level = 0;
    // KS channel i is USB channel i + 1, past the master.
    const NTSTATUS status = adapter->Usb().GetVolume(unit, static_cast<UCHAR>(channel + 1), &level);
    if (!NT_SUCCESS(status)) return status;
    *volume = level == kUsbSilence ? KSAUDIO_VOLUME_SILENCE : static_cast<LONG>(level) * kLevelScale;
    return status;
  }

  static NTSTATUS GetVolumeRange(Adapter* adapter, ULONG node, LONG channel, LONG* minimum, LONG* maximum,
                                 ULONG* step) {
    auto* unit = NodeFeatureUnit(adapter, node);
    if (unit == nullptr || minimum == nullptr || maximum == nullptr || step == nullptr || channel < 0 ||
        channel >= Channels(unit))
      return STATUS_INVALID_PARAMETER;
    SHORT low = 0;
    SHORT high = 0;
    USHORT resolution = 0;
    // Example: a resolution of 128 (0.5 dB) gives a step of 128 x 256 = 32768.
    const NTSTATUS status =
        adapter->Usb().GetVolumeRange(unit, static_cast<UCHAR>(channel + 1), &low, &high, &resolution);
    if (!NT_SUCCESS(status)) return status;
    *minimum = static_cast<LONG>(low) * kLevelScale;
    *maximum = static_cast<LONG>(high) * kLevelScale;
    *step = static_cast<ULONG>(resolution) * static_cast<ULONG>(kLevelScale);
    return status;
  }

  static NTSTATUS SetVolume(Adapter* adapter, ULONG node, LONG channel, LONG volume) {
    auto* unit = NodeFeatureUnit(adapter, node);
    if (unit == nullptr) return STATUS_INVALID_PARAMETER;
    SHORT level = kUsbSilence;
    if (volume != KSAUDIO_VOLUME_SILENCE) {
      // Division truncates toward zero: -655500 / 256 gives -2560.
      LONG usb = volume / kLevelScale;
      if (usb < kUsbLevelLowest) usb = kUsbLevelLowest;
      if (usb > kUsbLevelHighest) usb = kUsbLevelHighest;
      level = static_cast<SHORT>(usb);
    }
    const LONG channels = Channels(unit);
    // With -1, every logical channel from 1 to `channels` gets the same level, stopping at the
    // first failure; a unit with only a master returns STATUS_INVALID_PARAMETER.
    if (channel == -1) {
      NTSTATUS status = STATUS_INVALID_PARAMETER;
      for (LONG c = 1; c <= channels; ++c) {
        status = adapter->Usb().SetVolume(unit, static_cast<UCHAR>(c), level);
        if (!NT_SUCCESS(status)) break;
      }
      return status;
    }
    if (channel < 0 || channel >= channels) return STATUS_INVALID_PARAMETER;
    return adapter->Usb().SetVolume(unit, static_cast<UCHAR>(channel + 1), level);
  }
};
