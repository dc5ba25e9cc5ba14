// How both drivers' CUSBAudioCL come up and go down: the AudioControl interface and its entity graph, the
// AudioStreaming interfaces and their terminals, the configuration with alternate setting 0 everywhere,
// the data pipes and the records' teardown. `A` is the driver's CUSBAudioCL (of the same field names),
// which makes this template its friend. What differs between the drivers is passed in: the interface
// classes, what a new interface record needs first, and the entity walk's rules (`Walk`, below).
#pragma once

#include <type_traits>

#include "drivers/common/audio_control_header.h"
#include "drivers/common/descriptor_iter.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pipe_slots.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/streaming_descriptors.h"
#include "drivers/common/twin_contract.h"
#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_base.h"
#include "drivers/common/uac_entity_table.h"

#ifndef ORVANE_DRIVER_NAMESPACE
#error "include the driver's driver_namespace.h first: this code is compiled in each driver's namespace"
#endif

namespace ORVANE_DRIVER_NAMESPACE {

// Each driver's own entity classes (complete where the walk is instantiated).
class CUSBAudioOutputTerminal;
class CUSBAudioClockSource;
class CUSBAudioClockSelector;

// The entity walk's rules: each driver defines one of these.
//   kWholeInsideTotal: a descriptor must end inside the header's wTotalLength (else: start inside it).
//   kShortestHeader:   a class-specific descriptor shorter than this ends the walk.
//   Action(row, uac2): the driver's column of kEntityGraphTable.
//   VariablePartFits(descriptor, action): the variable part lies inside bLength.
//   Placeholder: the class made for EntityAction::Placeholder (void: none).

template <class A>
struct UsbAudioSetupOps {
  // The fields and calls of each driver's CUSBAudioCL this template works on, beyond UsbAudioOps' own.
  using Record = std::remove_pointer_t<decltype(A::streamingInterfaces)>;
  TWIN_FIELD(A, acHeader, const UCHAR*);
  TWIN_FIELD(A, streamingInterfaceCount, ULONG);
  TWIN_FIELD(A, streamingInterfaces, Record*);
  TWIN_FIELD(A, renderInterface, Record*);
  TWIN_FIELD(A, captureInterface, Record*);
  TWIN_CALL(A, DescriptorRange, ConfigurationRange());
  TWIN_CALL(A, bool, IsHighSpeed());
  TWIN_CALL(A, NTSTATUS, BuildEntityGraph(header), const UCHAR* header);
  TWIN_CALL(A, NTSTATUS, EnumStreamingInterfaces());
  TWIN_CALL(A, NTSTATUS, ParseStreamingInterface(si), Record* si);
  TWIN_CALL(A, NTSTATUS, SelectAlternate(number, alternate), UCHAR number, UCHAR alternate);
  TWIN_CALL(A, PUSBD_PIPE_INFORMATION, FindPipe(address), UCHAR address);
  TWIN_CALL(A, NTSTATUS, ConfigurationRequest(list, entries), PUSBD_INTERFACE_LIST_ENTRY list, ULONG entries);
  TWIN_CALL(A, NTSTATUS, BindPipes());

  // Init's part once the bus is up: the AudioControl interface of `controlClass` with its header, the
  // entity graph, the streaming interfaces (the driver's own EnumStreamingInterfaces), each linked to the
  // terminal its alternate setting 1 names, and the first render and the first capture interface.
  static NTSTATUS ParseAudioFunction(A& a, UCHAR controlClass) {
    const DescriptorRange configuration = a.ConfigurationRange();
    InterfaceMatch control;
    control.alternateSetting = 0;
    control.interfaceClass = controlClass;
    control.subclass = uac::kSubclassAudioControl;
    a.acInterface = FindInterface(configuration, control);
    if (a.acInterface == nullptr) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: no AudioControl interface");
      return STATUS_NOT_SUPPORTED;
    }

    const UCHAR* header = nullptr;
    NTSTATUS status = FindAudioControlHeader(configuration, a.acInterface, &header, &a.uac2);
    if (!NT_SUCCESS(status)) return status;
    a.acHeader = header;

    status = a.BuildEntityGraph(header);
    if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: entity graph 0x%08x", status);
      return status;
    }

    status = a.EnumStreamingInterfaces();
    if (!NT_SUCCESS(status)) return status;

    for (auto* si = a.streamingInterfaces; si != nullptr; si = si->next) {
      const UCHAR* general = si->alts[1].asGeneral;
      si->terminal =
          general != nullptr ? AsTerminal(a.FindEntity(general[as_offsets::kTerminalLink])) : nullptr;
      if (si->terminal == nullptr) {
        DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL::Init: interface %u links to no terminal",
                    si->interfaceNumber);
        return STATUS_NOT_SUPPORTED;
      }
    }
    for (auto* si = a.streamingInterfaces; si != nullptr; si = si->next) {
      if (si->isInput == 0 && a.renderInterface == nullptr) a.renderInterface = si;
      if (si->isInput != 0 && a.captureInterface == nullptr) a.captureInterface = si;
    }
    return status;
  }

  // The AudioControl interface's class-specific descriptors after `header` become entities, appended to
  // the list and then linked; the last link's result decides.
  template <class Walk>
  static NTSTATUS BuildEntityGraph(A& a, const UCHAR* header) {
    const ULONG total = AudioControlTotalLength(header, a.uac2);
    const DescriptorRange walk = a.ConfigurationRange().From(header);
    auto** tail = &a.entities;
    while (*tail != nullptr) tail = &(*tail)->next;

    for (const UCHAR* d : walk) {
      if (d == header) continue;
      const ULONG offset = static_cast<ULONG>(d - header);
      if (Walk::kWholeInsideTotal ? offset + d[0] > total : offset >= total) break;
      if (d[1] != uac::kCsInterface) continue;
      if (d[0] < Walk::kShortestHeader) break;
      const UCHAR subtype = d[2];
      if (subtype >= RTL_NUMBER_OF(kEntityGraphTable)) break;
      const EntityGraphRow& row = kEntityGraphTable[subtype];
      const EntityAction action = Walk::Action(row, a.uac2);
      if (action == EntityAction::EndWalk) break;
      if (action == EntityAction::NotImplemented) return STATUS_NOT_IMPLEMENTED;
      // A descriptor too short for the fields its class reads is not what it claims to be.
      if (d[0] < (a.uac2 ? row.minimumLengthV2 : row.minimumLengthV1) || !Walk::VariablePartFits(d, action))
        return STATUS_NOT_SUPPORTED;

      auto* entity = NewEntity<Walk>(a, action, d);
      if (entity == nullptr) break;  // out of pool (or nothing to make): the graph ends here
      entity->DumpDescriptor();
      *tail = entity;
      tail = &entity->next;
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (auto* entity = a.entities; entity != nullptr; entity = entity->next) status = entity->Link();
    return status;
  }

  // Every AudioStreaming interface of `interfaceClass` after the AudioControl one, in number order up to
  // the first gap; `prepare` readies a new record before its alternate settings are parsed.
  template <class Prepare>
  static NTSTATUS EnumStreamingInterfaces(A& a, UCHAR interfaceClass, Prepare prepare) {
    using Interface = Record;
    const DescriptorRange configuration = a.ConfigurationRange();
    NTSTATUS status = STATUS_SUCCESS;
    Interface** tail = &a.streamingInterfaces;
    for (ULONG number = a.acInterface->bInterfaceNumber + 1UL; number <= 0xFF; ++number) {
      InterfaceMatch match;
      match.number = static_cast<LONG>(number);
      match.alternateSetting = 0;
      match.interfaceClass = interfaceClass;
      match.subclass = uac::kSubclassAudioStreaming;
      if (FindInterface(configuration, match) == nullptr) break;

      auto* si = new (gPoolType, kPoolTagDriver) Interface();
      if (si == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      si->interfaceNumber = static_cast<UCHAR>(number);
      prepare(si);
      status = a.ParseStreamingInterface(si);
      if (!NT_SUCCESS(status)) {
        DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioCL: streaming interface %u 0x%08x", number, status);
        if (si->alts != nullptr) ExFreePoolWithTag(si->alts, kPoolTagDriver);
        delete si;
        return status;
      }
      *tail = si;
      tail = &si->next;
      ++a.streamingInterfaceCount;
    }
    return status;
  }

  template <class Interface>
  static NTSTATUS ParseStreamingInterface(A& a, Interface* si, UCHAR interfaceClass) {
    InterfaceMatch match;
    match.number = si->interfaceNumber;
    match.interfaceClass = interfaceClass;
    match.subclass = uac::kSubclassAudioStreaming;
    return ParseAlternateSettings(a, a.ConfigurationRange(), match, a.uac2, &si->alts, &si->altCount,
                                  &si->isInput);
  }

  // The AudioControl interface, alternate setting 0 of every streaming interface and `extra` (when not
  // null), then the null entry; `entries` gets the count before it. From pool; null when out of pool.
  static PUSBD_INTERFACE_LIST_ENTRY AudioInterfaceList(const A& a, const USB_INTERFACE_DESCRIPTOR* extra,
                                                       ULONG* entries) {
    *entries = a.streamingInterfaceCount + 1 + (extra != nullptr ? 1 : 0);
    const SIZE_T bytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (*entries + 1);
    auto* list =
        static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
    if (list == nullptr) return nullptr;
    RtlZeroMemory(list, bytes);
    ULONG n = 0;
    list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(a.acInterface);
    for (auto* si = a.streamingInterfaces; si != nullptr; si = si->next)
      list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(si->alts[0].interfaceDescriptor);
    if (extra != nullptr) list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(extra);
    return list;
  }

  // Start's part: the configuration with `list`, alternate setting 0 of every streaming interface, the
  // pipes bound (the driver's own BindPipes). Frees `list`.
  static NTSTATUS Configure(A& a, PUSBD_INTERFACE_LIST_ENTRY list, ULONG entries) {
    NTSTATUS status = a.ConfigurationRequest(list, entries);
    if (NT_SUCCESS(status)) {
      for (auto* si = a.streamingInterfaces; si != nullptr; si = si->next) {
        si->currentAlt = 0;
        status = a.SelectAlternate(si->interfaceNumber, 0);
        if (!NT_SUCCESS(status)) break;
      }
    }
    if (NT_SUCCESS(status)) status = a.BindPipes();
    ExFreePoolWithTag(list, kPoolTagDriver);
    return status;
  }

  // The selected pipe of `endpoint` (null without one) with its interval checked; an endpoint the
  // selection left without a pipe sets `status` to STATUS_NOT_SUPPORTED.
  static PUSBD_PIPE_INFORMATION FindEndpointPipe(A& a, const USB_ENDPOINT_DESCRIPTOR* endpoint,
                                                 NTSTATUS* status) {
    if (endpoint == nullptr) return nullptr;
    PUSBD_PIPE_INFORMATION pipe = a.FindPipe(endpoint->bEndpointAddress);
    if (pipe == nullptr)
      *status = STATUS_NOT_SUPPORTED;
    else
      CheckPipeInterval(pipe, a.IsHighSpeed());
    return pipe;
  }

  template <class Interface>
  static NTSTATUS SelectInterfaceAlternate(A& a, Interface* si, ULONG alternateSetting) {
    const NTSTATUS status = a.SelectAlternate(si->interfaceNumber, static_cast<UCHAR>(alternateSetting));
    if (!NT_SUCCESS(status)) return status;
    si->currentAlt = alternateSetting;
    return a.BindPipes();
  }

  // The destructor's part: every streaming interface record (`release` frees what the driver's own
  // record holds beyond its alternate settings) and every entity.
  template <class Release>
  static void FreeRecords(A& a, Release release) {
    auto* si = a.streamingInterfaces;
    while (si != nullptr) {
      auto* next = si->next;
      release(si);
      if (si->alts != nullptr) ExFreePoolWithTag(si->alts, kPoolTagDriver);
      delete si;
      si = next;
    }
    a.streamingInterfaces = a.renderInterface = a.captureInterface = nullptr;
    auto* entity = a.entities;
    while (entity != nullptr) {
      auto* next = entity->next;
      delete entity;
      entity = next;
    }
    a.entities = nullptr;
  }

 private:
  template <class Entity>
  static Entity* Make(A& a, const UCHAR* d) {
    return new (gPoolType, kPoolTagDriver) Entity(d, &a);
  }

  template <class Walk>
  static auto* NewEntity(A& a, EntityAction action, const UCHAR* d) {
    using Base = std::remove_pointer_t<decltype(a.entities)>;
    Base* entity = nullptr;
    switch (action) {
      case EntityAction::InputTerminal:
        entity = Make<CUSBAudioInputTerminal>(a, d);
        break;
      case EntityAction::OutputTerminal:
        entity = Make<CUSBAudioOutputTerminal>(a, d);
        break;
      case EntityAction::FeatureUnit:
        entity = Make<CUSBAudioFeatureUnit>(a, d);
        break;
      case EntityAction::ProcessingUnit:
        entity = Make<CUSBAudioProcessingUnit>(a, d);
        break;
      case EntityAction::ClockSource:
        entity = Make<CUSBAudioClockSource>(a, d);
        break;
      case EntityAction::ClockSelector:
        entity = Make<CUSBAudioClockSelector>(a, d);
        break;
      case EntityAction::Placeholder:
        if constexpr (!std::is_void_v<typename Walk::Placeholder>)
          entity = Make<typename Walk::Placeholder>(a, d);
        break;
      case EntityAction::EndWalk:
      case EntityAction::NotImplemented:
        break;
    }
    return entity;
  }
};

}  // namespace ORVANE_DRIVER_NAMESPACE
