// The audio engine's kernel-streaming calls, made the way user mode makes them: a filter opened on its
// KSCATEGORY_AUDIO interface through the I/O manager's file calls, properties as IOCTL_KS_PROPERTY
// requests on the filter or pin file, a pin created on the filter with its KSPIN_CONNECT and data format,
// the RT-audio buffer mapped for the engine, and the engine's notification event passed by handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/ks/audio_properties.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_pin.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/rtaudio.h"
#include "sim/hosts/engine_cursors.h"

namespace sim::hosts {

// An audio filter interface as the engine enumerates them.
struct AudioInterface {
  std::u16string link;
  std::u16string reference;
  PDEVICE_OBJECT pdo = nullptr;
};
// The enabled KSCATEGORY_AUDIO interfaces of `pdo` (every device's when null).
std::vector<AudioInterface> FindAudioInterfaces(PDEVICE_OBJECT pdo = nullptr);
// The reference strings of those interfaces, sorted, each once.
std::vector<std::u16string> AudioReferences(PDEVICE_OBJECT pdo);

// What a property request came back with: the status and the bytes the driver reported (Information).
struct KsReply {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG bytes = 0;
};

// An open KS file: the filter or a pin.
class KsFile {
 public:
  KsFile(const KsFile&) = delete;
  KsFile& operator=(const KsFile&) = delete;
  virtual ~KsFile();

  // One IOCTL_KS_PROPERTY: the KSPROPERTY (set, id, verb) followed by `instance`, the value buffer as given.
  KsReply Property(const GUID& set, ULONG id, ULONG verb, std::span<const std::uint8_t> instance, void* value,
                   ULONG valueSize);
  template <class T>
  KsReply Get(const GUID& set, ULONG id, T* value, std::span<const std::uint8_t> instance = {}) {
    return Property(set, id, KSPROPERTY_TYPE_GET, instance, value, sizeof(T));
  }
  template <class T>
  KsReply Set(const GUID& set, ULONG id, const T& value, std::span<const std::uint8_t> instance = {}) {
    T copy = value;
    return Property(set, id, KSPROPERTY_TYPE_SET, instance, &copy, sizeof(T));
  }

  // Cleanup and close, as closing the last handle does; the file is gone afterwards.
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  PFILE_OBJECT File() const { return file_; }

 protected:
  explicit KsFile(PFILE_OBJECT file) : file_(file) {}
  PFILE_OBJECT file_;
};

class AudioPin;

class AudioFilter : public KsFile {
 public:
  // Opens the filter behind an interface link; the link's reference string reaches the driver as the
  // file name.
  static NTSTATUS Open(const std::u16string& link, std::unique_ptr<AudioFilter>* filter);

  NTSTATUS PinCount(ULONG* count);
  NTSTATUS PinDataFlow(ULONG pin, KSPIN_DATAFLOW* flow);
  NTSTATUS PinCommunication(ULONG pin, KSPIN_COMMUNICATION* communication);
  // The first pin that streams in `flow` (a sink pin the engine connects to).
  NTSTATUS FindStreamingPin(KSPIN_DATAFLOW flow, ULONG* pin);

  // KSPROPERTY_PIN_DATAINTERSECTION for one client range: the size query first, then the call with a
  // buffer of the size the driver named. `sizeQuery` (optional) gets the size query's reply.
  NTSTATUS Intersect(ULONG pin, const KSDATARANGE_AUDIO& range, std::vector<std::uint8_t>* format,
                     KsReply* sizeQuery = nullptr);
  // The raw intersection request with a client range of any size and an output buffer of `outputSize`.
  KsReply IntersectRaw(ULONG pin, std::span<const std::uint8_t> range, std::vector<std::uint8_t>* output,
                       ULONG outputSize);

  // A pin created on this filter with `format` (a KSDATAFORMAT header and what follows it).
  NTSTATUS CreatePin(ULONG pin, std::span<const std::uint8_t> format, std::unique_ptr<AudioPin>* created);

 private:
  using KsFile::KsFile;
};

// A client range as the audio engine asks: audio, PCM, WAVEFORMATEX specifier.
KSDATARANGE_AUDIO ClientRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate);
// The bytes of `range` cut (or padded with zeros) to `size`, its FormatSize saying so: what a client with
// a shorter or longer range sends.
std::vector<std::uint8_t> RangeBytes(const KSDATARANGE_AUDIO& range, size_t size = sizeof(KSDATARANGE_AUDIO));
// A KSDATAFORMAT_WAVEFORMATEX (header + WAVEFORMATEX, or + WAVEFORMATEXTENSIBLE when `extensible`).
std::vector<std::uint8_t> WaveFormat(USHORT tag, USHORT channels, ULONG rate, USHORT bits, bool extensible,
                                     const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM);

struct WaveShape {
  unsigned channels = 0;
  unsigned bits = 0;
  unsigned rate = 0;
  unsigned blockAlign = 0;
};
// The shape of a data format (header + WAVEFORMATEX...); all zero when it is not one.
WaveShape ShapeOf(std::span<const std::uint8_t> format);

class AudioPin : public KsFile {
 public:
  ~AudioPin() override;

  // KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION with `notifications` (1 or 2), or KSPROPERTY_RTAUDIO_BUFFER
  // when 0 (timer mode). The buffer is the driver's answer: its address and actual size.
  NTSTATUS AllocateBuffer(ULONG requestedBytes, ULONG notifications);
  // A notification event made for the pin and registered by handle; unregistered again by Unregister.
  NTSTATUS RegisterEvent();
  NTSTATUS UnregisterEvent();
  PRKEVENT Event() { return event_; }
  bool EventRegistered() const { return eventRegistered_; }

  // KSPROPERTY_CONNECTION_STATE SET to `state`, and the walk there one state at a time.
  NTSTATUS SetState(KSSTATE state);
  NTSTATUS StepTo(KSSTATE state);
  KSSTATE State() const { return state_; }

  NTSTATUS GetPosition(KSAUDIO_POSITION* position);
  NTSTATUS GetHwLatency(KSRTAUDIO_HWLATENCY* latency);

  // The buffer as the engine sees it, in this pin's format.
  CyclicBuffer Buffer() const;
  const WaveShape& Shape() const { return shape_; }
  ULONG Notifications() const { return notifications_; }

  // The close the audio engine makes: steps down to STOP, unregisters the event, closes the handle.
  // Returns the first failure on the way (the handle is closed whatever happened).
  NTSTATUS Close();

 private:
  friend class AudioFilter;
  AudioPin(PFILE_OBJECT file, WaveShape shape) : KsFile(file), shape_(shape) {}

  WaveShape shape_;
  KSSTATE state_ = KSSTATE_STOP;
  std::uint8_t* buffer_ = nullptr;
  ULONG bufferSize_ = 0;
  ULONG notifications_ = 0;
  KEVENT* event_ = nullptr;  // a counted kernel object: the driver may hold it past our close
  HANDLE eventHandle_ = nullptr;
  bool eventRegistered_ = false;
};

}  // namespace sim::hosts
