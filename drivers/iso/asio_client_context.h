// The private channel's per-handle record, kept in the file object's FsContext2. A device knows every
// context it made: a file object counts as a private-channel handle only when its FsContext2 is one of
// them, whatever another owner of FsContext2 (port class's kernel-streaming objects) put there.
#pragma once

#include "drivers/iso/driver.h"

namespace drivers::iso {

struct IUSBAudioAdapter;

struct AsioClientContext {
  ULONG tag;  // AsioContextTag while live, 0 after close
  IUSBAudioAdapter* adapter;
  ULONG state;  // 0 closed, 1 opened, 2 acquired, 3 prepared, 4 running
  LIST_ENTRY deviceLink;  // in the device's list of contexts it made
};

// The device's list, made ready by StartDevice.
void InitAsioClientContexts(PDEVICE_OBJECT deviceObject);
void RegisterAsioClientContext(PDEVICE_OBJECT deviceObject, AsioClientContext* context);
void UnregisterAsioClientContext(PDEVICE_OBJECT deviceObject, AsioClientContext* context);

}  // namespace drivers::iso
