// The render ring in adapter memory and the exchange of Windows audio with the WaveRT stream's cyclic
// buffer: render data is mixed into the ring ahead of the device's play position, the ring is silenced
// behind it, and each capture transfer is converted into the Windows capture buffer. The stream hands
// the engine pieces of its buffer as records (QueueRenderBuffer, QueueCaptureBuffer).
#pragma once

#include "drivers/bulk/engine.h"
#include "drivers/common/capture_convert.h"

namespace drivers::bulk {

// The byte the ring and consumed Windows buffers hold as silence: 0x96 while the device runs in native
// DSD, else 0.
UCHAR RenderSilenceByte(CUSBAudioAdapter* adapter);

// Mixes the Windows render data the WaveRT stream has queued into the ring at the Windows write position
// and moves that position on; `position` is the render stream frame the device reads now. Data only goes
// where the fill has silenced the ring since the device last read it, at least a minimum lead ahead of the
// read position: a write position outside that (the writer or this DPC was held up longer than the margin)
// drops what is queued, counts the underrun and starts Windows render one margin ahead again. The caller
// holds renderRingLock. `dump` writes each mixed part to the trace when the driver is told to
// (gDumpCapture).
void PlaceWaveRtRender(CUSBAudioAdapter* adapter, LONGLONG position, bool dump);
// Windows render data goes to render stream frame `frame` next (windowsWritePosition: its ring offset).
// The caller holds renderRingLock.
void SetWindowsWriteFrame(CUSBAudioAdapter* adapter, ULONGLONG frame);
// Windows render data goes one Windows margin (gWdmMarginFrames) ahead of render stream frame `position`.
// The caller holds renderRingLock.
void StartWindowsRenderAt(CUSBAudioAdapter* adapter, LONGLONG position);
// Mixes up to `frames` frames of the queued render records into ring frames firstFrame... (which must not
// pass the ring's end), consuming the records; returns the frames mixed.
ULONG MixWaveRtRender(CUSBAudioAdapter* adapter, const RenderRingLayout& layout, ULONG firstFrame,
                      ULONG frames);
// Silences the ring from its fill position up to the guard behind the read position. The caller holds
// renderRingLock.
void FillRenderSilence(CUSBAudioAdapter* adapter);
// The fill and read positions count from a render start again, as the render position does: the ring is
// silent one lap less the guard ahead of frame 0. The caller holds renderRingLock.
void RestartRenderFill(CUSBAudioAdapter* adapter);
// At the render thread's end: the ring holds zeros and the Windows write position sits one Windows margin
// into it.
void ClearRenderRing(CUSBAudioAdapter* adapter);

// Converts one capture transfer (`bytes` of wire data) into the Windows capture records.
void FeedWaveRtCapture(CUSBAudioAdapter* adapter, const UCHAR* data, ULONG bytes);

void FreeCaptureBufferRecords(CUSBAudioAdapter* adapter);
// `takeContextLock`: also hold renderContextLock, so no render transfer is being set up meanwhile.
void FreeRenderBufferRecords(CUSBAudioAdapter* adapter, bool takeContextLock);

}  // namespace drivers::bulk
