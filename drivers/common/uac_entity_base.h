// The base of both drivers' AudioControl entity classes: one object per modelled class-specific
// descriptor, answering from that descriptor and talking to the device through its owner's class requests.
// Each driver defines its own `CUSBAudioCL` owner and the members below against it.
#pragma once

#include "platform/km/nt_types.h"

class CUSBAudioCL;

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
