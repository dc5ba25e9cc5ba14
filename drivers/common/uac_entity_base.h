// The base of both drivers' AudioControl entity classes: one object per modelled class-specific
// descriptor, answering from that descriptor and talking to the device through its owner's class requests.
// Each driver defines its own `CUSBAudioCL` owner and entity classes; uac_entity_base_members.h defines
// the members below against them.
#pragma once

#include "platform/km/nt_types.h"

#ifndef ORVANE_DRIVER_NAMESPACE
#error "include the driver's driver_namespace.h first: this code is compiled in each driver's namespace"
#endif

namespace ORVANE_DRIVER_NAMESPACE {

class CUSBAudioCL;
class CUSBAudioClock;
class CUSBAudioTerminal;
class CUSBAudioInputTerminal;
class CUSBAudioFeatureUnit;

class CUSBAudioEntity {
 public:
  CUSBAudioEntity(const UCHAR* descriptor, CUSBAudioCL* owner);
  virtual ~CUSBAudioEntity();
  CUSBAudioEntity(const CUSBAudioEntity&) = delete;
  CUSBAudioEntity& operator=(const CUSBAudioEntity&) = delete;

  // Resolves the ids this entity names into entity pointers; a failure leaves them null.
  virtual NTSTATUS Link() = 0;
  virtual void DumpDescriptor();
  virtual UCHAR GetId();
  // Writes the diagnostic name ("IT(3)") into `buffer`, bounded by `size`.
  virtual void GetName(char* buffer, SIZE_T size) = 0;
  // The id of input `index`, or kNoEntity.
  virtual ULONG GetSourceId(ULONG index) = 0;

  UCHAR GetSubtype() const { return descriptor[2]; }
  bool IsUac2() const;

  CUSBAudioEntity* next;
  const UCHAR* descriptor;  // inside the owner's configuration descriptor
  CUSBAudioCL* owner;

 protected:
  // Class requests to control `control` of this entity on `channel`. ReadControl reports the bytes the
  // device answered in `received`; GetControl fails unless it answered all `length` of them.
  NTSTATUS ReadControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length,
                       PULONG received);
  NTSTATUS GetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length);
  NTSTATUS SetControl(UCHAR request, UCHAR control, UCHAR channel, PVOID data, USHORT length);
};

// Class 1.0 processing unit: modelled so the filter gets a node for it; it links to nothing.
class CUSBAudioProcessingUnit : public CUSBAudioEntity {
 public:
  using CUSBAudioEntity::CUSBAudioEntity;

  NTSTATUS Link() override;
  void GetName(char* buffer, SIZE_T size) override;
  ULONG GetSourceId(ULONG index) override;
};

// Checked conversions: the subtype decides the class, since the graph builder creates one class per subtype.
CUSBAudioClock* AsClock(CUSBAudioEntity* entity);
CUSBAudioTerminal* AsTerminal(CUSBAudioEntity* entity);
CUSBAudioInputTerminal* AsInputTerminal(CUSBAudioEntity* entity);
CUSBAudioFeatureUnit* AsFeatureUnit(CUSBAudioEntity* entity);

// Walks an entity list and yields, one at a time, the entities its Matches accepts.
class CEntityMatcher {
 public:
  CEntityMatcher(CUSBAudioEntity* first, bool uac2) : current(first), uac2(uac2) {}
  virtual CUSBAudioEntity* Next();
  virtual bool Matches() = 0;

 protected:
  ~CEntityMatcher() = default;
  CUSBAudioEntity* current;
  bool uac2;
};

// Input and output terminals.
class CTerminalMatcher final : public CEntityMatcher {
 public:
  using CEntityMatcher::CEntityMatcher;
  bool Matches() override;
};

// Units: everything but terminals, and on class 2.0 devices everything but clock entities too.
class CUnitMatcher final : public CEntityMatcher {
 public:
  using CEntityMatcher::CEntityMatcher;
  bool Matches() override;
};

}  // namespace ORVANE_DRIVER_NAMESPACE
