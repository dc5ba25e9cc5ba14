// The AudioControl entity graph of the isochronous driver: the bulk driver's class family without
// remembered clock state (every clock request reaches the device), with a placeholder for the unit
// subtypes it does not model so that they do not stop the graph from being built.
#pragma once

// First: the shared headers below open this driver's namespace.
#include "drivers/iso/driver_namespace.h"

#include "drivers/common/uac.h"
#include "drivers/common/uac_entity_base.h"
#include "drivers/common/uac_entity_table.h"
#include "drivers/common/uac_range.h"
#include "platform/km/nt_types.h"

// The shared clock answers (uac_entity_ops.h), friends of the clock source and selector.
template <class Selector>
class SelectorVisit;
template <class Selector>
struct ClockSelectorOps;
template <class Source>
struct ClockSourceOps;

namespace drivers::iso {

// Clock sources and selectors (class 2.0 only). Nothing is remembered: every call asks the device.
class CUSBAudioClock : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  virtual NTSTATUS GetFrequency(PULONG frequency) = 0;
  // The first subrange sets both; a later one narrows the minimum down to `lowLimit` and widens the
  // maximum up to `highLimit`. Both stay 0 without subranges.
  virtual NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) = 0;
  virtual NTSTATUS IsRateSupported(ULONG rate) = 0;
  virtual NTSTATUS SetFrequency(ULONG rate) = 0;
  virtual bool IsValid() = 0;
};

class CUSBAudioClockSource : public CUSBAudioClock {
 public:
  using CUSBAudioClock::CUSBAudioClock;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  NTSTATUS GetFrequency(PULONG frequency) override;
  NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) override;
  NTSTATUS IsRateSupported(ULONG rate) override;
  NTSTATUS SetFrequency(ULONG rate) override;
  bool IsValid() override;

 private:
  // Both RANGE requests: the count, then the whole answer into a pool buffer the caller frees; `usable`
  // gets the subranges the answer really holds.
  NTSTATUS QueryRange(UCHAR** answer, PULONG usable);
  template <class Source>
  friend struct ::ClockSourceOps;
};

class CUSBAudioClockSelector : public CUSBAudioClock {
 public:
  using CUSBAudioClock::CUSBAudioClock;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  NTSTATUS GetFrequency(PULONG frequency) override;
  NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) override;
  NTSTATUS IsRateSupported(ULONG rate) override;
  NTSTATUS SetFrequency(ULONG rate) override;
  bool IsValid() override;

  NTSTATUS GetSelectedPin(PUCHAR pin);
  NTSTATUS SelectPin(UCHAR pin);
  ULONG GetPinCount() const { return SelectorPinCount(descriptor); }

 private:
  // The clock entity on input `pin` (1-based), or null when the pin or its id names none.
  CUSBAudioClock* GetSource(ULONG pin);
  // A selector reached again while it is answering (a loop of selectors) answers nothing.
  bool busy = false;
  template <class Selector>
  friend class ::SelectorVisit;
  template <class Selector>
  friend struct ::ClockSelectorOps;
};

class CUSBAudioTerminal : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  virtual ULONG GetClockSourceId() = 0;
  virtual USHORT GetControls() = 0;
  virtual bool HasTerminalControl(ULONG index) = 0;
  // 1 connected, 0 not connected, kNoEntity when unknown.
  virtual ULONG GetConnectorState();

  bool IsInput() const { return GetSubtype() == uac::kAcInputTerminal; }
  USHORT GetTerminalType() const;

  // The clock feeding the terminal (class 2.0), set by Link; null when absent or not linked.
  CUSBAudioClock* clock = nullptr;

 protected:
  NTSTATUS LinkClock();
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
 public:
  using CUSBAudioTerminal::CUSBAudioTerminal;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  ULONG GetClockSourceId() override;
  USHORT GetControls() override;
  bool HasTerminalControl(ULONG index) override;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
 public:
  using CUSBAudioTerminal::CUSBAudioTerminal;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  ULONG GetClockSourceId() override;
  USHORT GetControls() override;
  bool HasTerminalControl(ULONG index) override;

  // The entity named by bSourceID; null when absent or not linked.
  CUSBAudioEntity* source = nullptr;
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;

  // bmaControls entries the descriptor holds, master channel 0 included.
  ULONG GetChannelCount() const;
  // `access`: 1 readable, 2 writable, 3 both (class 2.0; class 1.0 has one presence bit per control).
  bool HasControl(ULONG channel, ULONG controlIndex, ULONG access) const;
  bool HasControlOnAnyChannel(ULONG controlIndex) const;
  bool IsRequestValid(ULONG controlIndex, UCHAR request, ULONG length) const;
  // `direction`: kDirectionGet or 0 for a set. A get fails unless the device answers all `length` bytes.
  NTSTATUS SendRequest(UCHAR channel, ULONG controlIndex, UCHAR direction, UCHAR request, PVOID data,
                       USHORT length);

  CUSBAudioEntity* source = nullptr;  // null when absent or not linked
};

// A unit the graph builder does not model: it links without looking at anything and names no source.
class CUSBAudioDummyEntity : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
};

}  // namespace drivers::iso
