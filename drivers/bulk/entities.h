// The AudioControl entity graph: one object per modelled class-specific descriptor (terminals, feature and
// processing units, class 2.0 clock sources and selectors). Objects answer from their descriptor and talk
// to the device through their owner's class requests.
#pragma once

// First: the shared headers below open this driver's namespace.
#include "drivers/bulk/driver_namespace.h"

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

namespace drivers::bulk {

// Clock sources and selectors (class 2.0 only).
class CUSBAudioClock : public CUSBAudioEntity {
 public:
  CUSBAudioClock(const UCHAR* descriptor, CUSBAudioCL* owner);

  virtual NTSTATUS GetFrequency(PULONG frequency) = 0;
  // The smallest minimum at or above `lowLimit` and the largest maximum at or below `highLimit`.
  virtual NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) = 0;
  virtual ULONG GetSubrangeCount() = 0;
  // Fills at most `count` subranges; `returned` gets how many the device really answered, which may be
  // fewer than asked.
  virtual NTSTATUS GetSubranges(UacSubrange* subranges, ULONG count, PULONG returned) = 0;
  virtual NTSTATUS IsRateSupported(ULONG rate) = 0;
  virtual NTSTATUS SetFrequency(ULONG rate, bool force) = 0;
  virtual bool IsValid() = 0;

  // Last frequency read from or written to the device; 0 before that. Never invalidated.
  ULONG frequency;
};

class CUSBAudioClockSource : public CUSBAudioClock {
 public:
  CUSBAudioClockSource(const UCHAR* descriptor, CUSBAudioCL* owner);

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  NTSTATUS GetFrequency(PULONG frequency) override;
  NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) override;
  ULONG GetSubrangeCount() override;
  NTSTATUS GetSubranges(UacSubrange* subranges, ULONG count, PULONG returned) override;
  NTSTATUS IsRateSupported(ULONG rate) override;
  NTSTATUS SetFrequency(ULONG rate, bool force) override;
  bool IsValid() override;

 private:
  // The first RANGE request, which reads only the count.
  NTSTATUS ReadRangeCount(PULONG count);
  // Both RANGE requests: the count, then the whole answer into a pool buffer the caller frees.
  NTSTATUS QueryRange(UCHAR** answer, PULONG subrangeCount);
  // One RANGE request for `count` subranges into `answer` (2 + 12 x count bytes); `usable` gets how many
  // subranges the answer really holds.
  NTSTATUS ReadRange(UCHAR* answer, ULONG count, PULONG usable);
  template <class Source>
  friend struct ::ClockSourceOps;
};

class CUSBAudioClockSelector : public CUSBAudioClock {
 public:
  CUSBAudioClockSelector(const UCHAR* descriptor, CUSBAudioCL* owner);

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  NTSTATUS GetFrequency(PULONG frequency) override;
  NTSTATUS GetFrequencyRange(PULONG minimum, PULONG maximum, ULONG lowLimit, ULONG highLimit) override;
  ULONG GetSubrangeCount() override;
  NTSTATUS GetSubranges(UacSubrange* subranges, ULONG count, PULONG returned) override;
  NTSTATUS IsRateSupported(ULONG rate) override;
  NTSTATUS SetFrequency(ULONG rate, bool force) override;
  bool IsValid() override;

  NTSTATUS GetSelectedPin(PUCHAR pin);
  NTSTATUS SelectPin(UCHAR pin, bool force);
  NTSTATUS SelectSourceById(UCHAR clockId, bool force);
  // Inputs the descriptor really holds: bNrInPins clamped to what bLength carries.
  ULONG GetPinCount() const;

  // Last selected input (1-based) read from or written to the device; 0 before that. Never invalidated.
  UCHAR selectedPin;

 private:
  // The clock entity on input `pin` (1-based), or null when the pin or its id names none.
  CUSBAudioClock* GetSource(ULONG pin);
  // A selector reached again while it is answering (a loop of selectors) answers nothing.
  bool busy;
  template <class Selector>
  friend class ::SelectorVisit;
  template <class Selector>
  friend struct ::ClockSelectorOps;
};

// Input and output terminals.
class CUSBAudioTerminal : public CUSBAudioEntity {
 public:
  CUSBAudioTerminal(const UCHAR* descriptor, CUSBAudioCL* owner);

  virtual ULONG GetClockSourceId() = 0;
  virtual USHORT GetControls() = 0;
  virtual bool HasTerminalControl(ULONG index) = 0;
  virtual UCHAR GetAssocTerminal();
  // 1 connected, 0 not connected, kNoEntity when unknown.
  virtual ULONG GetConnectorState();

  bool IsInput() const { return GetSubtype() == uac::kAcInputTerminal; }
  USHORT GetTerminalType() const;

  // The clock feeding the terminal (class 2.0), set by Link; null when absent or not linked.
  CUSBAudioClock* clock;

 protected:
  NTSTATUS LinkClock();
};

class CUSBAudioInputTerminal : public CUSBAudioTerminal {
 public:
  CUSBAudioInputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner);

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  ULONG GetClockSourceId() override;
  USHORT GetControls() override;
  bool HasTerminalControl(ULONG index) override;

  UCHAR GetChannelCount() const;
};

class CUSBAudioOutputTerminal : public CUSBAudioTerminal {
 public:
  CUSBAudioOutputTerminal(const UCHAR* descriptor, CUSBAudioCL* owner);

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
  ULONG GetClockSourceId() override;
  USHORT GetControls() override;
  bool HasTerminalControl(ULONG index) override;

  // The entity named by bSourceID; null when absent or not linked.
  CUSBAudioEntity* source;
};

class CUSBAudioFeatureUnit : public CUSBAudioEntity {
 public:
  CUSBAudioFeatureUnit(const UCHAR* descriptor, CUSBAudioCL* owner);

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

  CUSBAudioEntity* source;  // null when absent or not linked
};

}  // namespace drivers::bulk
