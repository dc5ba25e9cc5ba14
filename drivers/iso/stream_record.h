// The records the isochronous engine moves: one StreamTransferRecord per transfer on the bus, and the
// buffer records that queue pieces of a Windows stream's cyclic buffer for the engine.
#pragma once

#include "platform/km/io.h"
#include "platform/km/kernel.h"

namespace drivers::iso {

class IsoStreamEngine;

// One capture, render or feedback transfer. Render records are made once per render thread start and
// reused; capture and feedback records go back to the engine's pool when not resubmitted.
struct StreamTransferRecord {
  PUCHAR buffer;
  PMDL mdl;  // render records: the bus reaches the data through it
  ULONG length;
  ULONG startFrame;     // render records of a duplex device: the frame asked for
  ULONG busStartFrame;  // as the bus reported it at completion
  ULONG completionFrame;
  NTSTATUS status;
  ULONG bytesTransferred;
  IsoStreamEngine* owner;
  ULONG feedbackValue;       // render: the 16.16 value the length was computed from
  LIST_ENTRY freeLinks;      // the engine's free render list
  LIST_ENTRY asioLinks;      // the ASIO render source's in-flight list
  LIST_ENTRY waveRtLinks;    // the WaveRT render source's in-flight list
  LIST_ENTRY completedLinks; // a direction's completed list, waiting for its DPC
  PIO_WORKITEM workItem;     // resubmission at PASSIVE_LEVEL after a failure
  // Render records on the bus with per-packet headers: the copy of the audio behind the headers that the
  // bus reads (null otherwise), the engine's until the transfer has completed and left the sources.
  PVOID volatile packed;
};

// A piece of a Windows stream's buffer queued for the engine (render: to send, capture: to fill).
struct IsoBufferRecord {
  LIST_ENTRY link;
  PUCHAR start;
  PUCHAR current;   // the next byte to use
  ULONG remaining;  // bytes from current to the piece's end
};

// A direction's queue of buffer records, consumed from the head.
struct IsoBufferRecordList {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
  ULONG count;
};

}  // namespace drivers::iso
