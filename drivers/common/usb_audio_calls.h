// The public calls both drivers' CUSBAudioCL answer alike, each one of UsbAudioOps on the driver's own
// fields: the entity lookup, the clock validity of a direction, the maker's vendor requests, the class
// requests of the AudioControl interface and its feature units, the DRM forwarding record, a direction's
// format match, and the accessors of its interfaces, entities and the filter's automation tables. `A` is that CUSBAudioCL, which derives
// from this and befriends it.
#pragma once

#include "drivers/common/filter_chain.h"
#include "drivers/common/uac_entity_base.h"
#include "drivers/common/usb_audio_ops.h"

#ifndef ORVANE_DRIVER_NAMESPACE
#error "include the driver's driver_namespace.h first: this code is compiled in each driver's namespace"
#endif

namespace ORVANE_DRIVER_NAMESPACE {

template <class A>
class UsbAudioCalls {
 public:
  CUSBAudioEntity* FindEntity(UCHAR id) const {
    return UsbAudioOps<A>::template FindEntity<CUSBAudioEntity>(Self(), id);
  }
  ULONG GetCurrentAltSetting(UCHAR direction) const {
    return UsbAudioOps<A>::GetCurrentAltSetting(Self(), direction);
  }
  bool IsClockStable(UCHAR direction) { return UsbAudioOps<A>::IsClockStable(Self(), direction); }

  NTSTATUS SetInterfaceMode(USHORT mode) { return UsbAudioOps<A>::SetInterfaceMode(Self(), mode); }
  USHORT GetInterfaceMode() const { return UsbAudioOps<A>::GetInterfaceMode(Self()); }
  NTSTATUS SendTransferMode(USHORT transferMode) {
    return UsbAudioOps<A>::SendTransferMode(Self(), transferMode);
  }

  NTSTATUS GetMute(CUSBAudioEntity* unit, UCHAR channel, PUCHAR value) {
    return UsbAudioOps<A>::GetMute(AsFeatureUnit(unit), channel, value);
  }
  NTSTATUS SetMute(CUSBAudioEntity* unit, UCHAR channel, UCHAR value) {
    return UsbAudioOps<A>::SetMute(AsFeatureUnit(unit), channel, value);
  }
  NTSTATUS GetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT* value) {
    return UsbAudioOps<A>::GetVolume(AsFeatureUnit(unit), channel, value);
  }
  NTSTATUS SetVolume(CUSBAudioEntity* unit, UCHAR channel, SHORT value) {
    return UsbAudioOps<A>::SetVolume(AsFeatureUnit(unit), channel, value);
  }
  NTSTATUS GetVolumeRange(CUSBAudioEntity* unit, UCHAR channel, SHORT* minimum, SHORT* maximum,
                          USHORT* resolution) {
    return UsbAudioOps<A>::GetVolumeRange(Self(), AsFeatureUnit(unit), channel, minimum, maximum, resolution);
  }

  // One class request to the AudioControl interface. A get's buffer is zeroed first; `bytesTransferred`
  // (optional) receives the length the device really answered.
  NTSTATUS SendClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                            UCHAR entityId, USHORT length, PVOID buffer, PULONG bytesTransferred = nullptr) {
    return UsbAudioOps<A>::SendClassRequest(Self(), bmRequestType, bRequest, controlSelector, channel,
                                            entityId, length, buffer, bytesTransferred);
  }

  NTSTATUS GetPipeInfo(UCHAR direction, DRMFORWARD* forward) {
    return UsbAudioOps<A>::GetPipeInfo(Self(), direction, forward);
  }

  // The direction's alternate setting for a format (MatchAlternateSetting); what it streams goes to the
  // optional outputs.
  NTSTATUS MatchFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                       PULONG outChannels, PULONG outContainerBits) {
    auto* si = GetInterface(direction);
    if (si == nullptr) return STATUS_INVALID_PARAMETER;
    return Self().MatchAlternateSetting(si, formatTag, channels, bits, rate, outChannels, outContainerBits,
                                        nullptr);
  }
  NTSTATUS IsFormatSupported(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
    return MatchFormat(direction, formatTag, channels, bits, rate, nullptr, nullptr);
  }

  // The direction's streaming interface (capture when `direction` is set), or null.
  auto* GetInterface(UCHAR direction) const {
    return direction ? Self().captureInterface : Self().renderInterface;
  }
  auto* GetStreamingInterfaces() const { return Self().streamingInterfaces; }
  const UCHAR* GetAcInterfaceDescriptor() const { return reinterpret_cast<const UCHAR*>(Self().acInterface); }
  CUSBAudioEntity* GetEntities() const { return Self().entities; }
  // The wave filter's automation tables, set before the filter is built.
  void SetAutomationTables(const FilterAutomationTables& tables) { Self().automation = tables; }

 protected:
  UsbAudioCalls() = default;
  ~UsbAudioCalls() = default;

 private:
  A& Self() { return static_cast<A&>(*this); }
  const A& Self() const { return static_cast<const A&>(*this); }
};

}  // namespace ORVANE_DRIVER_NAMESPACE
