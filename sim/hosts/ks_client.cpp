/*
 * Speaks kernel streaming to an audio filter and its pins through synchronous requests sent to
 * file objects. Interfaces of the audio category give a symbolic link, which opens a filter file;
 * every property goes as IOCTL_KS_PROPERTY whose input is a KSPROPERTY followed by an optional
 * instance record. On the filter, a pin is found by data flow, a format is agreed through data
 * intersection with a client range, and a pin is created from a KSPIN_CONNECT followed by a format
 * such as WaveFormat builds. An AudioPin then allocates its cyclic buffer, may register a
 * notification event and moves between states one step at a time; closing steps it back to STOP
 * first, then unregisters, closes the file and frees the event.
 */
#include "sim/hosts/ks_client.h"

#include <algorithm>
#include <cstring>

#include "platform/km/device_interface.h"
#include "platform/km/object_manager.h"
#include "platform/ks/mmreg.h"

namespace sim::hosts {

namespace {

namespace io = platform::km::io;

// Header and a record appended to it, as one request buffer.
template <class Head>
std::vector<std::uint8_t> Concat(const Head& head, std::span<const std::uint8_t> tail) {
  // The result is exactly the head's bytes then the tail's, padding included, with nothing between
  // them.
  std::vector<std::uint8_t> bytes(sizeof(Head) + tail.size());
  std::memcpy(bytes.data(), &head, sizeof(Head));
  // An empty span may hold a null pointer, so the copy is skipped for it.
  if (!tail.empty()) std::memcpy(bytes.data() + sizeof(Head), tail.data(), tail.size());
  return bytes;
}

template <class T>
std::span<const std::uint8_t> BytesOf(const T& value) {
  // The span points into `value` itself, so it must be used before `value` ends, as the
  // temporaries passed straight into Property are.
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

}  // namespace

std::vector<AudioInterface> FindAudioInterfaces(PDEVICE_OBJECT pdo) {
  std::vector<AudioInterface> found;
  for (const auto& i : io::DeviceInterfaces(&KSCATEGORY_AUDIO))
    if (pdo == nullptr || i.pdo == pdo) found.push_back({i.symbolicLink, i.referenceString, i.pdo});
  return found;
}

KsFile::~KsFile() { Close(); }

void KsFile::Close() {
  if (file_ == nullptr) return;
  // Cleanup comes before close, as for a last handle; clearing file_ makes a second Close, such as
  // the destructor's, do nothing.
  io::SendCleanup(file_);
  io::SendClose(file_);
  file_ = nullptr;
}

KsReply KsFile::Property(const GUID& set, ULONG id, ULONG verb, std::span<const std::uint8_t> instance,
                         void* value, ULONG valueSize) {
  if (file_ == nullptr) return {STATUS_INVALID_HANDLE, 0};
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = verb;
  // The filter reads the KSPROPERTY first and the instance right after it, so both go in one
  // buffer.
  const std::vector<std::uint8_t> input = Concat(property, instance);
  const io::Completion done = io::DeviceIoControlSync(file_, IOCTL_KS_PROPERTY, input.data(),
                                                      static_cast<ULONG>(input.size()), value, valueSize);
  // On STATUS_BUFFER_OVERFLOW, bytes is the size the value needs; otherwise it is what the driver
  // wrote.
  return {done.status, static_cast<ULONG>(done.information)};
}

NTSTATUS AudioFilter::Open(const std::u16string& link, std::unique_ptr<AudioFilter>* filter) {
  filter->reset();
  PDEVICE_OBJECT device = nullptr;
  std::u16string fileName;
  NTSTATUS status = io::ResolveInterfacePath(link, &device, &fileName);
  if (!NT_SUCCESS(status)) return status;
  PFILE_OBJECT file = nullptr;
  status = io::SendCreate(device, fileName, &file);
  // The device reference the resolve took is dropped whether or not the create succeeded.
  ObDereferenceObject(device);
  if (!NT_SUCCESS(status)) return status;
  filter->reset(new AudioFilter(file));
  return STATUS_SUCCESS;
}

NTSTATUS AudioFilter::PinCount(ULONG* count) {
  return Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, count, sizeof(ULONG)).status;
}

NTSTATUS AudioFilter::PinDataFlow(ULONG pin, KSPIN_DATAFLOW* flow) {
  // Pin properties take the pin id followed by a reserved ULONG, which stays 0.
  const ULONG id[2] = {pin, 0};
  return Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET,
                  {reinterpret_cast<const std::uint8_t*>(id), sizeof id}, flow, sizeof(*flow))
      .status;
}

NTSTATUS AudioFilter::PinCommunication(ULONG pin, KSPIN_COMMUNICATION* communication) {
  const ULONG id[2] = {pin, 0};
  return Property(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET,
                  {reinterpret_cast<const std::uint8_t*>(id), sizeof id}, communication, sizeof(*communication))
      .status;
}

NTSTATUS AudioFilter::FindStreamingPin(KSPIN_DATAFLOW flow, ULONG* found) {
  ULONG count = 0;
  NTSTATUS status = PinCount(&count);
  if (!NT_SUCCESS(status)) return status;
  // A pin whose flow or communication can't be read is skipped rather than failing the search; the
  // first match wins, and only a sink pin, or one that is both, is taken.
  for (ULONG pin = 0; pin < count; ++pin) {
    KSPIN_DATAFLOW f{};
    KSPIN_COMMUNICATION c{};
    if (!NT_SUCCESS(PinDataFlow(pin, &f)) || !NT_SUCCESS(PinCommunication(pin, &c))) continue;
    if (f == flow && (c == KSPIN_COMMUNICATION_SINK || c == KSPIN_COMMUNICATION_BOTH)) {
      *found = pin;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

KsReply AudioFilter::IntersectRaw(ULONG pin, std::span<const std::uint8_t> range,
                                  std::vector<std::uint8_t>* output, ULONG outputSize) {
  // The instance: the pin id, then a KSMULTIPLE_ITEM holding the one client range.
  const ULONG pinId[2] = {pin, 0};
  KSMULTIPLE_ITEM items{};
  // Size covers the KSMULTIPLE_ITEM header and the single range together.
  items.Size = static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + range.size());
  items.Count = 1;
  std::vector<std::uint8_t> instance(sizeof pinId);
  std::memcpy(instance.data(), pinId, sizeof pinId);
  const auto list = Concat(items, range);
  instance.insert(instance.end(), list.begin(), list.end());
  output->assign(outputSize, 0);
  const KsReply reply = Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, instance,
                                 outputSize != 0 ? output->data() : nullptr, outputSize);
  // On success the output is cut to what was written, capped at its size; on failure it keeps
  // outputSize zero bytes.
  if (NT_SUCCESS(reply.status)) output->resize(std::min<size_t>(reply.bytes, outputSize));
  return reply;
}

NTSTATUS AudioFilter::Intersect(ULONG pin, const KSDATARANGE_AUDIO& range, std::vector<std::uint8_t>* format,
                                KsReply* sizeQuery) {
  std::vector<std::uint8_t> none;
  const KsReply size = IntersectRaw(pin, BytesOf(range), &none, 0);
  if (sizeQuery) *sizeQuery = size;
  // Only STATUS_BUFFER_OVERFLOW carries a size to ask again with. A success on the empty query
  // left no format to read, so it becomes STATUS_UNSUCCESSFUL, and other errors are returned as
  // they are. Example: an overflow reporting 64 bytes makes the second call with a 64-byte output.
  if (size.status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(size.status) ? STATUS_UNSUCCESSFUL : size.status;
  const KsReply reply = IntersectRaw(pin, BytesOf(range), format, size.bytes);
  return reply.status;
}

KSDATARANGE_AUDIO ClientRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate) {
  // FormatSize is the range's own size; fields not set here, SampleSize and Flags among them, stay
  // 0.
  KSDATARANGE_AUDIO range{};
  range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = maxChannels;
  range.MinimumBitsPerSample = minBits;
  range.MaximumBitsPerSample = maxBits;
  range.MinimumSampleFrequency = minRate;
  range.MaximumSampleFrequency = maxRate;
  return range;
}

std::vector<std::u16string> AudioReferences(PDEVICE_OBJECT pdo) {
  std::vector<std::u16string> references;
  for (const auto& i : FindAudioInterfaces(pdo)) references.push_back(i.reference);
  // unique removes only neighbouring copies, so sorting first removes every duplicate reference.
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());
  return references;
}

std::vector<std::uint8_t> RangeBytes(const KSDATARANGE_AUDIO& range, size_t size) {
  // The range is zero-padded or cut to `size`, and its FormatSize rewritten to match, so a range
  // declaring a size other than its own can be sent. Example: 8 bytes over the struct's size adds
  // 8 zero bytes and a FormatSize that counts them.
  std::vector<std::uint8_t> out(sizeof range);
  std::memcpy(out.data(), &range, sizeof range);
  out.resize(size);
  KSDATAFORMAT header;
  std::memcpy(&header, out.data(), sizeof header);
  header.FormatSize = static_cast<ULONG>(size);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

std::vector<std::uint8_t> WaveFormat(USHORT tag, USHORT channels, ULONG rate, USHORT bits, bool extensible,
                                     const GUID& subFormat) {
  WAVEFORMATEXTENSIBLE wave{};
  wave.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : tag;
  wave.Format.nChannels = channels;
  wave.Format.nSamplesPerSec = rate;
  // Example: 2 channels of 24 bits give 6-byte frames, and 48000 frames a second give 288000 bytes
  // a second.
  wave.Format.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
  wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
  wave.Format.wBitsPerSample = bits;
  wave.Format.cbSize = extensible ? WAVEFORMATEXTENSIBLE_EXTRA : 0;
  wave.Samples.wValidBitsPerSample = bits;
  // A stereo format gets mask 3; any other channel count gets no mask.
  wave.dwChannelMask = channels == 2 ? 3 : 0;
  wave.SubFormat = subFormat;
  // A plain format sends only its WAVEFORMATEX part, so the extensible fields set above are not
  // sent.
  const size_t waveSize = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
  KSDATAFORMAT header{};
  header.FormatSize = static_cast<ULONG>(sizeof(KSDATAFORMAT) + waveSize);
  header.SampleSize = wave.Format.nBlockAlign;
  header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  // A plain format's subformat comes from its tag; an extensible one uses the GUID passed in.
  header.SubFormat = extensible ? subFormat : KsWaveSubformat(tag);
  header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  return Concat(header, {reinterpret_cast<const std::uint8_t*>(&wave), waveSize});
}

WaveShape ShapeOf(std::span<const std::uint8_t> format) {
  // A format too short to hold a WAVEFORMATEX gives an all-zero shape; with a zero blockAlign, the
  // pin's CyclicBuffer reports 0 frames.
  if (format.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return {};
  WAVEFORMATEX wave;
  std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof wave);
  return {wave.nChannels, wave.wBitsPerSample, wave.nSamplesPerSec, wave.nBlockAlign};
}

NTSTATUS AudioFilter::CreatePin(ULONG pin, std::span<const std::uint8_t> format,
                                std::unique_ptr<AudioPin>* created) {
  created->reset();
  if (file_ == nullptr) return STATUS_INVALID_HANDLE;
  KSPIN_CONNECT connect{};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  connect.PinId = pin;
  connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
  connect.Priority.PrioritySubClass = 1;
  // The format follows the connection directly, as the create's name carries them.
  std::vector<std::uint8_t> request = Concat(connect, format);
  PFILE_OBJECT file = nullptr;
  // The pin is created on the filter's file, with the connection and format as the create's
  // parameters.
  const NTSTATUS status = KsCreatePin(file_, reinterpret_cast<PKSPIN_CONNECT>(request.data()),
                                      GENERIC_READ | GENERIC_WRITE, &file);
  if (!NT_SUCCESS(status)) return status;
  // The shape taken from the format is what Buffer later gives for frame size and rate.
  created->reset(new AudioPin(file, ShapeOf(format)));
  return STATUS_SUCCESS;
}

AudioPin::~AudioPin() { Close(); }

NTSTATUS AudioPin::AllocateBuffer(ULONG requestedBytes, ULONG notifications) {
  KSRTAUDIO_BUFFER buffer{};
  KsReply reply;
  // No notifications asks for the plain buffer property. Both request structs begin with a
  // KSPROPERTY, which Property builds itself, so only the bytes after it go as the instance.
  if (notifications == 0) {
    KSRTAUDIO_BUFFER_PROPERTY request{};
    request.RequestedBufferSize = requestedBytes;
    request.BaseAddress = nullptr;
    reply = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET,
                     BytesOf(request).subspan(sizeof(KSPROPERTY)), &buffer, sizeof buffer);
  } else {
    KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
    request.RequestedBufferSize = requestedBytes;
    request.NotificationCount = notifications;
    reply = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET,
                     BytesOf(request).subspan(sizeof(KSPROPERTY)), &buffer, sizeof buffer);
  }
  if (!NT_SUCCESS(reply.status)) return reply.status;
  // The driver decides address and size; the actual size can differ from the one requested, and
  // Buffer reports the actual one.
  buffer_ = static_cast<std::uint8_t*>(buffer.BufferAddress);
  bufferSize_ = buffer.ActualBufferSize;
  notifications_ = notifications;
  return STATUS_SUCCESS;
}

NTSTATUS AudioPin::RegisterEvent() {
  if (event_ == nullptr) {
    // The event is made once and kept across registrations; its object is given a deleter, and the
    // handle from Insert is what the driver is given.
    event_ = new KEVENT;
    KeInitializeEvent(event_, SynchronizationEvent, FALSE);
    platform::km::objects::Create(event_, *ExEventObjectType, [](void* event) { delete static_cast<KEVENT*>(event); });
    eventHandle_ = platform::km::handles::Insert(event_, *ExEventObjectType);
  }
  KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
  request.NotificationEvent = eventHandle_;
  const KsReply reply = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                                 KSPROPERTY_TYPE_GET, BytesOf(request).subspan(sizeof(KSPROPERTY)), nullptr, 0);
  // Only a successful registration is remembered, so Close unregisters only what was registered.
  if (NT_SUCCESS(reply.status)) eventRegistered_ = true;
  return reply.status;
}

NTSTATUS AudioPin::UnregisterEvent() {
  if (event_ == nullptr) return STATUS_INVALID_PARAMETER;
  KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY request{};
  request.NotificationEvent = eventHandle_;
  const KsReply reply = Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                                 KSPROPERTY_TYPE_GET, BytesOf(request).subspan(sizeof(KSPROPERTY)), nullptr, 0);
  // Cleared whatever the driver answers, so Close doesn't try again.
  eventRegistered_ = false;
  return reply.status;
}

NTSTATUS AudioPin::SetState(KSSTATE state) {
  const KsReply reply = Set(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, state);
  // state_ follows only states that were set, so a failed step leaves it at the last one reached.
  if (NT_SUCCESS(reply.status)) state_ = state;
  return reply.status;
}

NTSTATUS AudioPin::StepTo(KSSTATE state) {
  while (state_ != state) {
    // Kernel streaming states change one step at a time. Example: STOP to RUN sets ACQUIRE, PAUSE,
    // then RUN, and RUN to STOP the same states in reverse; the first failure ends the walk.
    const KSSTATE next = static_cast<KSSTATE>(state_ < state ? state_ + 1 : state_ - 1);
    const NTSTATUS status = SetState(next);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS AudioPin::GetPosition(KSAUDIO_POSITION* position) {
  return Get(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, position).status;
}

NTSTATUS AudioPin::GetHwLatency(KSRTAUDIO_HWLATENCY* latency) {
  return Get(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, latency).status;
}

// The view uses the pin's actual size and the shape from its format.
CyclicBuffer AudioPin::Buffer() const { return {buffer_, bufferSize_, shape_.blockAlign, shape_.rate}; }

NTSTATUS AudioPin::Close() {
  if (file_ == nullptr) return STATUS_SUCCESS;
  // The first failure is what Close returns; a later failure is returned only when everything
  // before it succeeded.
  NTSTATUS first = StepTo(KSSTATE_STOP);
  if (eventRegistered_) {
    const NTSTATUS status = UnregisterEvent();
    if (NT_SUCCESS(first)) first = status;
  }
  // The file is closed before the event handle and object are released, so the driver no longer
  // holds the registration when they go.
  KsFile::Close();
  buffer_ = nullptr;
  bufferSize_ = 0;
  if (eventHandle_ != nullptr) {
    platform::km::handles::CloseHandle(eventHandle_);
    eventHandle_ = nullptr;
  }
  if (event_ != nullptr) {
    // Drops the reference that objects::Create gave, after the handle has been closed.
    ObDereferenceObject(event_);
    event_ = nullptr;
  }
  return first;
}

}  // namespace sim::hosts
