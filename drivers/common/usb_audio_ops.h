// The parts of CUSBAudioCL that both drivers' classes share line for line: the maker's vendor requests,
// the class requests of the AudioControl interface and its feature units, the entity lookup, the clock
// validity of a direction and the DRM forwarding record. Each driver's CUSBAudioCL keeps its own fields
// (of the same names) and forwards to these; `A` is that class, which makes this template its friend.
#pragma once

#include <type_traits>

#include "drivers/common/descriptor_iter.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pipe_slots.h"
#include "drivers/common/twin_contract.h"
#include "drivers/common/uac.h"
#include "platform/ks/drmk.h"

// The streaming-interface record each driver keeps (its own StreamingInterface), as the shared code reads it.
template <class SI>
concept StreamingInterfaceRecord = requires(SI& si) {
  { si.next } -> std::same_as<SI*&>;
  { si.interfaceNumber } -> std::same_as<UCHAR&>;
  { si.isInput } -> std::same_as<UCHAR&>;
  { si.altCount } -> std::same_as<ULONG&>;
  { si.currentAlt } -> std::same_as<ULONG&>;
  { si.pipe } -> std::same_as<PUSBD_PIPE_INFORMATION&>;
  { si.mode } -> std::same_as<USHORT&>;
  si.alts;
  si.terminal;
};

// The entity list: each entity points at the next and answers its id.
template <class P>
concept EntityChain = std::is_pointer_v<P> && requires(P e) {
  { e->next } -> std::same_as<P&>;
  { e->GetId() } -> std::convertible_to<UCHAR>;
};

template <class A>
struct UsbAudioOps {
  // The fields and calls of each driver's CUSBAudioCL this template works on.
  TWIN_FIELD(A, uac2, bool);
  TWIN_FIELD(A, acInterface, const USB_INTERFACE_DESCRIPTOR*);
  static_assert(EntityChain<decltype(A::entities)>, "the driver's class lacks `entities`, a chain by `next`");
  static_assert(StreamingInterfaceRecord<std::remove_pointer_t<decltype(A::streamingInterfaces)>>);
  TWIN_CALL(A, decltype(A::streamingInterfaces), GetInterface(direction), UCHAR direction);
  TWIN_CALL(A, PDEVICE_OBJECT, LowerDevice());
  TWIN_CALL(A, NTSTATUS, BuildControlRequest(type, request, value, index, length, data), UCHAR type,
            UCHAR request, USHORT value, USHORT index, USHORT length, PVOID data);

  static constexpr ULONG kMuteControl = 0;
  static constexpr ULONG kVolumeControl = 1;
  static constexpr USHORT kVolumeRangeBytes = 8;  // wNumSubRanges, then the first subrange

  template <class Entity>
  static Entity* FindEntity(const A& a, UCHAR id) {
    for (Entity* entity = a.entities; entity != nullptr; entity = entity->next)
      if (entity->GetId() == id) return entity;
    return nullptr;
  }

  static ULONG GetCurrentAltSetting(const A& a, UCHAR direction) {
    const auto* si = a.GetInterface(direction);
    return si != nullptr ? si->currentAlt : 0;
  }

  static bool IsClockStable(A& a, UCHAR direction) {
    if (!a.uac2) return true;
    const auto* si = a.GetInterface(direction);
    // Without a linked clock there is nothing that could report the rate as valid.
    if (si == nullptr || si->terminal == nullptr || si->terminal->clock == nullptr) return false;
    return si->terminal->clock->IsValid();
  }

  static NTSTATUS SetInterfaceMode(A& a, USHORT mode) {
    for (auto* si = a.streamingInterfaces; si != nullptr; si = si->next) {
      const NTSTATUS status = a.BuildControlRequest(uac::kVendorInterfaceOut, uac::kVendorSetInterfaceMode, mode,
                                                    si->interfaceNumber, 0, nullptr);
      if (!NT_SUCCESS(status)) {
        DriverTrace(TRACE_LEVEL_ERROR, "SetInterfaceMode(%u): interface %u refused 0x%08x", mode,
                    si->interfaceNumber, status);
        return status;
      }
      si->mode = mode;
    }
    return STATUS_SUCCESS;
  }

  static USHORT GetInterfaceMode(const A& a) {
    return a.streamingInterfaces != nullptr ? a.streamingInterfaces->mode : 0;
  }

  static NTSTATUS SendTransferMode(A& a, USHORT transferMode) {
    return a.BuildControlRequest(uac::kVendorDeviceOut, uac::kVendorSetTransferMode, transferMode, 0, 0, nullptr);
  }

  static NTSTATUS SendClassRequest(A& a, UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector,
                                   UCHAR channel, UCHAR entityId, USHORT length, PVOID buffer,
                                   PULONG bytesTransferred) {
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    if (a.acInterface == nullptr) return STATUS_UNSUCCESSFUL;
    // Whatever the device leaves unanswered reads as zero, never as old stack or pool contents.
    if ((bmRequestType & uac::kDirectionGet) != 0 && buffer != nullptr && length != 0)
      RtlZeroMemory(buffer, length);
    return a.BuildControlRequest(bmRequestType, bRequest, static_cast<USHORT>(controlSelector << 8 | channel),
                                 static_cast<USHORT>(entityId << 8 | a.acInterface->bInterfaceNumber), length,
                                 buffer, bytesTransferred);
  }

  template <class Unit>
  static NTSTATUS GetMute(Unit* feature, UCHAR channel, PUCHAR value) {
    if (feature == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    return feature->SendRequest(channel, kMuteControl, uac::kDirectionGet, uac::kRequestCur, value, 1);
  }

  template <class Unit>
  static NTSTATUS SetMute(Unit* feature, UCHAR channel, UCHAR value) {
    if (feature == nullptr) return STATUS_INVALID_PARAMETER;
    return feature->SendRequest(channel, kMuteControl, 0, uac::kRequestCur, &value, 1);
  }

  template <class Unit>
  static NTSTATUS GetVolume(Unit* feature, UCHAR channel, SHORT* value) {
    if (feature == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    UCHAR answer[2] = {};
    const NTSTATUS status =
        feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet, uac::kRequestCur, answer, 2);
    if (NT_SUCCESS(status)) *value = static_cast<SHORT>(ReadLe16(answer));
    return status;
  }

  template <class Unit>
  static NTSTATUS SetVolume(Unit* feature, UCHAR channel, SHORT value) {
    if (feature == nullptr) return STATUS_INVALID_PARAMETER;
    const auto bits = static_cast<USHORT>(value);
    UCHAR data[2] = {static_cast<UCHAR>(bits), static_cast<UCHAR>(bits >> 8)};
    return feature->SendRequest(channel, kVolumeControl, 0, uac::kRequestCur, data, 2);
  }

  template <class Unit>
  static NTSTATUS GetVolumeRange(const A& a, Unit* feature, UCHAR channel, SHORT* minimum, SHORT* maximum,
                                 USHORT* resolution) {
    if (feature == nullptr || minimum == nullptr || maximum == nullptr || resolution == nullptr)
      return STATUS_INVALID_PARAMETER;
    if (a.uac2) {
      UCHAR answer[kVolumeRangeBytes] = {};
      const NTSTATUS status = feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet,
                                                   uac::kRequestRange, answer, kVolumeRangeBytes);
      if (!NT_SUCCESS(status)) return status;
      *minimum = static_cast<SHORT>(ReadLe16(answer + 2));
      *maximum = static_cast<SHORT>(ReadLe16(answer + 4));
      *resolution = ReadLe16(answer + 6);
      return status;
    }
    // Class 1.0: MIN, MAX and RES one after another; the first failure ends it.
    const UCHAR requests[3] = {uac::kGetMin & 0x7F, uac::kGetMax & 0x7F, uac::kGetRes & 0x7F};
    USHORT values[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
      UCHAR answer[2] = {};
      const NTSTATUS status =
          feature->SendRequest(channel, kVolumeControl, uac::kDirectionGet, requests[i], answer, 2);
      if (!NT_SUCCESS(status)) return status;
      values[i] = ReadLe16(answer);
      if (i == 0) *minimum = static_cast<SHORT>(values[0]);
      if (i == 1) *maximum = static_cast<SHORT>(values[1]);
      if (i == 2) *resolution = values[2];
    }
    return STATUS_SUCCESS;
  }

  static NTSTATUS GetPipeInfo(A& a, UCHAR direction, DRMFORWARD* forward) {
    const auto* si = a.GetInterface(direction);
    PUSBD_PIPE_INFORMATION pipe = si != nullptr ? LoadPipe(si->pipe) : nullptr;
    if (pipe == nullptr || forward == nullptr) return STATUS_UNSUCCESSFUL;
    forward->Flags = 0;
    forward->DeviceObject = a.LowerDevice();
    forward->FileObject = nullptr;
    forward->Context = pipe->PipeHandle;
    return STATUS_SUCCESS;
  }
};
