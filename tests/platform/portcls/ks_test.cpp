// Port class's kernel-streaming side with a small WaveRT miniport of the test's own: a client opens the
// filter through the I/O manager, asks the pin set, intersects, creates and closes pins, steps states,
// takes an RT buffer with notifications and positions, and keeps a filter open across unregistration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/property_request.h"
#include "tests/platform/io/fake_bus.h"

namespace {

namespace pnp = platform::km::pnp;
namespace io = platform::km::io;
namespace pc = platform::portcls;
using platform::verifier::ScopedCapture;

// A property set of the test's own, named in the filter and pin automation tables.
constexpr GUID kTestSet = {0x6D0F1B3A, 0x22C1, 0x4E0B, {0x9A, 0x1E, 0x55, 0x10, 0x77, 0x3C, 0x2A, 0x01}};
// Pin ids are indexes into gPins.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 1;
constexpr ULONG kBridgePin = 2;

// What the miniport side saw, in order.
struct Log {
  // Every miniport and adapter callback appends one line here. Tests slice it with CallsSince to
  // check order.
  std::vector<std::string> calls;
  // Any failure status here makes NewStream refuse before it creates a stream.
  NTSTATUS newStreamStatus = STATUS_SUCCESS;
  // 99 names no KSSTATE, so by default SetState never refuses.
  KSSTATE refusedState = static_cast<KSSTATE>(99);
  bool reportRequestedSize = false;  // a buffer size taken from the request, not from the MDL
  // Reported by GetPosition only while the stream is in RUN.
  KSAUDIO_POSITION position{1000, 1000};
  // A copy of the latest request the property handler saw, used to check its targets.
  PCPROPERTY_REQUEST lastRequest{};
  // Events currently registered with the stream. Unregister removes one occurrence and returns
  // STATUS_NOT_FOUND for an event not in the list.
  std::vector<PKEVENT> events;
  // Set by the miniport's destructor, so a test can see when the last reference went.
  bool miniportGone = false;
};
// One Log shared by all the classes below. SetUp replaces it with a fresh one before each test.
Log log;

std::string Text(const std::string& what, ULONG value) { return what + " " + std::to_string(value); }
std::string PowerText(const std::string& who, POWER_STATE state) {
  // DEVICE_POWER_STATE counts from PowerDeviceUnspecified = 0, so subtracting one gives the D
  // number. For example, PowerDeviceD3 (4) prints "power D3".
  return who + " power D" + std::to_string(state.DeviceState - 1);
}

class TestStream : public IMiniportWaveRTStreamNotification, public CUnknown {
 public:
  // A null outer unknown makes the object non-aggregated, so its IUnknown calls go to its own
  // count.
  TestStream(PPORTWAVERTSTREAM port, bool capture) : CUnknown(nullptr), port_(port), capture_(capture) {}
  ~TestStream() override { log.calls.push_back("stream gone"); }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_SUPPORTED; }
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override {
    log.calls.push_back(Text("state", state));
    // A refused step leaves state_ unchanged.
    if (state == log.refusedState) return STATUS_DEVICE_BUSY;
    state_ = state;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override {
    // Outside RUN the position is left as the caller passed it in.
    if (state_ == KSSTATE_RUN) *position = log.position;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  AllocateAudioBuffer(ULONG size, PMDL* mdl, ULONG* actual, ULONG* offset, MEMORY_CACHING_TYPE* cache) override {
    log.calls.push_back(Text("allocate", size));
    PHYSICAL_ADDRESS high{};
    // Passed as the highest acceptable physical address, so the pages come from below 4 GiB.
    high.QuadPart = 0xFFFFFFFF;
    PMDL m = port_->AllocatePagesForMdl(high, size);
    if (!m) return STATUS_UNSUCCESSFUL;
    buffer_ = port_->MapAllocatedPages(m, MmCached);
    if (!buffer_) {
      // Pages that cannot be mapped are given back at once, so a failed allocation leaves nothing
      // allocated.
      port_->FreePagesFromMdl(m);
      return STATUS_UNSUCCESSFUL;
    }
    *mdl = m;
    *actual = log.reportRequestedSize ? size : std::min(size, MmGetMdlByteCount(m));
    *offset = 0;
    *cache = MmCached;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(void) FreeAudioBuffer(PMDL mdl, ULONG size) override {
    log.calls.push_back(Text("free", size));
    // The buffer is unmapped before its pages are freed, the reverse of AllocateAudioBuffer.
    port_->UnmapAllocatedPages(buffer_, mdl);
    port_->FreePagesFromMdl(mdl);
  }
  // FifoSize 32, ChipsetDelay 0, CodecDelay 4; the test checks the first and the last.
  STDMETHODIMP_(void) GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override { *latency = {32, 0, 4}; }
  STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS)
  AllocateBufferWithNotification(ULONG count, ULONG size, PMDL* mdl, ULONG* actual, ULONG* offset,
                                 MEMORY_CACHING_TYPE* cache) override {
    // Logged before delegating, so "notifications N" lands just before "allocate size" in the log.
    log.calls.push_back(Text("notifications", count));
    return AllocateAudioBuffer(size, mdl, actual, offset, cache);
  }
  STDMETHODIMP_(void) FreeBufferWithNotification(PMDL mdl, ULONG size) override { FreeAudioBuffer(mdl, size); }
  STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override {
    log.calls.push_back("register");
    log.events.push_back(event);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override {
    log.calls.push_back("unregister");
    auto it = std::find(log.events.begin(), log.events.end(), event);
    if (it == log.events.end()) return STATUS_NOT_FOUND;
    log.events.erase(it);
    return STATUS_SUCCESS;
  }
  UCHAR* Buffer() const { return static_cast<UCHAR*>(buffer_); }

 private:
  PPORTWAVERTSTREAM port_;
  bool capture_;
  KSSTATE state_ = KSSTATE_STOP;
  PVOID buffer_ = nullptr;
};
// All three stream interfaces return the same pointer. Each successful query adds a reference,
// which the caller must release.
LONG TestStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
      IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
    *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}
// The stream most recently made by NewStream, which tests use to reach its buffer and its
// minor-target pointer.
TestStream* lastStream = nullptr;

// ---- the filter: a render pin, a capture pin, a bridge pin; a filter table, a pin table, a node table ----
KSDATARANGE_AUDIO MakeRange(ULONG flags) {
  // The PCM range allows up to 2 channels, 16 to 24 bits and 44.1 to 96 kHz. flags decides whether
  // an attribute list follows the range.
  KSDATARANGE_AUDIO r{};
  r.DataRange.FormatSize = sizeof r;
  r.DataRange.Flags = flags;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = 16;
  r.MaximumBitsPerSample = 24;
  r.MinimumSampleFrequency = 44100;
  r.MaximumSampleFrequency = 96000;
  return r;
}
// KSDATARANGE_ATTRIBUTES marks the render range as followed by an attribute list in the same
// array. That is why gRenderRanges has two entries and the render pin's range count is 2.
KSDATARANGE_AUDIO gRenderRange = MakeRange(KSDATARANGE_ATTRIBUTES);
KSDATARANGE_AUDIO gCaptureRange = MakeRange(0);
KSATTRIBUTE gModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
PKSATTRIBUTE gAttributes[] = {&gModeAttribute};
KSATTRIBUTE_LIST gAttributeList = {1, gAttributes};
// The second entry is the attribute list, cast to the array's element type.
PKSDATARANGE gRenderRanges[] = {&gRenderRange.DataRange, reinterpret_cast<PKSDATARANGE>(&gAttributeList)};
PKSDATARANGE gCaptureRanges[] = {&gCaptureRange.DataRange};

// One handler serves every item. A GET with fewer than 4 bytes gets the needed size and
// STATUS_BUFFER_OVERFLOW; otherwise it writes 77. SET and BASICSUPPORT only log.
NTSTATUS Handler(PPCPROPERTY_REQUEST request) {
  log.lastRequest = *request;
  log.calls.push_back(Text("handler", request->PropertyItem->Id) + " verb " + std::to_string(request->Verb));
  if (request->Verb & KSPROPERTY_TYPE_GET) {
    if (request->ValueSize < sizeof(ULONG)) {
      request->ValueSize = sizeof(ULONG);
      return STATUS_BUFFER_OVERFLOW;
    }
    *static_cast<ULONG*>(request->Value) = 77;
    request->ValueSize = sizeof(ULONG);
  }
  return STATUS_SUCCESS;
}
// Item 1 names GET and SET, and item 2 names SET and BASICSUPPORT. These gaps give the verb test
// its cases: GET on item 2, and BASICSUPPORT on item 1.
const PCPROPERTY_ITEM gFilterItems[] = {
    {&kTestSet, 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, Handler},
    {&kTestSet, 2, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, Handler},
};
// One item size and count, with empty event and method lists.
const PCAUTOMATION_TABLE gFilterTable = {sizeof(PCPROPERTY_ITEM), 2, gFilterItems, 0, 0, nullptr, 0, 0, nullptr, 0};
const PCPROPERTY_ITEM gPinItems[] = {{&kTestSet, 3, KSPROPERTY_TYPE_GET, Handler}};
const PCAUTOMATION_TABLE gPinTable = {sizeof(PCPROPERTY_ITEM), 1, gPinItems, 0, 0, nullptr, 0, 0, nullptr, 0};
const PCPROPERTY_ITEM gNodeItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                       Handler}};
const PCAUTOMATION_TABLE gNodeTable = {sizeof(PCPROPERTY_ITEM), 1, gNodeItems, 0, 0, nullptr, 0, 0, nullptr, 0};

// The global and per-filter instance limits are the same value. The bridge pin passes 0, since it
// is never instantiated.
PCPIN_DESCRIPTOR Pin(ULONG instances, ULONG rangeCount, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow,
                     KSPIN_COMMUNICATION communication, const PCAUTOMATION_TABLE* table) {
  PCPIN_DESCRIPTOR p{};
  p.MaxGlobalInstanceCount = instances;
  p.MaxFilterInstanceCount = instances;
  p.AutomationTable = table;
  p.KsPinDescriptor.DataRangesCount = rangeCount;
  p.KsPinDescriptor.DataRanges = ranges;
  p.KsPinDescriptor.DataFlow = flow;
  p.KsPinDescriptor.Communication = communication;
  p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
  return p;
}
// Order matches kRenderPin, kCapturePin and kBridgePin. Only the render pin has a pin automation
// table, which the minor-target check in the verb test uses.
const PCPIN_DESCRIPTOR gPins[] = {
    Pin(1, 2, gRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &gPinTable),
    Pin(1, 1, gCaptureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, nullptr),
    Pin(0, 1, gCaptureRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr),
};
// One volume node with id 0, whose table answers KSPROPERTY_AUDIO_VOLUMELEVEL.
const PCNODE_DESCRIPTOR gNodes[] = {{0, &gNodeTable, &KSNODETYPE_VOLUME, nullptr}};
const GUID gCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_REALTIME};
// Three pins, one node, no connections and three categories. KSCATEGORY_AUDIO is the interface
// OpenFilter opens.
PCFILTER_DESCRIPTOR gFilter = {0, &gFilterTable, sizeof(PCPIN_DESCRIPTOR), 3, gPins, sizeof(PCNODE_DESCRIPTOR), 1,
                               gNodes, 0, nullptr, 3, gCategories};

class TestMiniport : public IMiniportWaveRT, public IPowerNotify, public CUnknown {
 public:
  TestMiniport() : CUnknown(nullptr) {}
  // Releases the port reference Init took.
  ~TestMiniport() override {
    if (port_) port_->Release();
    log.miniportGone = true;
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* d) override {
    *d = &gFilter;
    return STATUS_SUCCESS;
  }
  // Refuses DirectSound ranges first, answers the size query, then intersects channels and rates.
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE mine, ULONG length, PVOID result,
                        PULONG resultLength) override {
    log.calls.push_back(Text("intersect", length));
    if (client->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) return STATUS_NOT_SUPPORTED;
    if (length == 0 || !result) {
      *resultLength = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;
      return STATUS_BUFFER_OVERFLOW;
    }
    // For example, a 64-byte buffer is refused here, so the port reports no bytes.
    if (length < KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE) return STATUS_BUFFER_TOO_SMALL;
    auto* c = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
    auto* m = reinterpret_cast<PKSDATARANGE_AUDIO>(mine);
    // A client range shorter than an audio range, or one offering fewer than 2 channels, cannot
    // match.
    if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || c->MaximumChannels < 2) return STATUS_NO_MATCH;
    auto* f = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result);
    std::memset(f, 0, KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE);
    // The header is copied from the miniport's own range. Its FormatSize is then replaced, because
    // in the range it holds the range's size.
    f->DataFormat = *mine;
    f->DataFormat.FormatSize = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;
    f->WaveFormatExt.Format.nChannels = 2;
    // The lower of the two maximum rates; for example, a client maximum of 192000 against the
    // miniport's 96000 gives 96000.
    f->WaveFormatExt.Format.nSamplesPerSec = std::min(c->MaximumSampleFrequency, m->MaximumSampleFrequency);
    *resultLength = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port) override {
    // The reference taken here is released in the destructor.
    port_ = port;
    port_->AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
            PKSDATAFORMAT format) override {
    log.calls.push_back(Text("new stream", pin) + (capture ? " capture" : " render") + " " +
                        std::to_string(format->FormatSize));
    // The status goes back to the port as the pin create's answer, and no stream is made.
    if (!NT_SUCCESS(log.newStreamStatus)) return log.newStreamStatus;
    lastStream = new TestStream(portStream, capture);
    // This reference is the one handed to the port through *stream.
    lastStream->AddRef();
    *stream = lastStream;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
    log.calls.push_back(PowerText("miniport", state));
  }
  PPORTWAVERT port_ = nullptr;
};
LONG TestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
    *object = static_cast<IMiniportWaveRT*>(this);
  } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
    *object = static_cast<IPowerNotify*>(this);
  } else {
    return CUnknown::NonDelegatingQueryInterface(iid, object);
  }
  // One AddRef covers both accepted branches.
  AddRef();
  return STATUS_SUCCESS;
}
// Both are set by StartDevice. gMiniport does not hold a reference of its own.
TestMiniport* gMiniport = nullptr;
PDEVICE_OBJECT gFdo = nullptr;

class Adapter : public IAdapterPowerManagement, public CUnknown {
 public:
  Adapter() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE s) override {
    log.calls.push_back(PowerText("adapter", s));
  }
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};
LONG Adapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IAdapterPowerManagement) || IsEqualGUID(iid, IID_IUnknown)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

WCHAR gName[] = u"Wave";
// Each step runs only if the previous one succeeded. The local references are dropped whatever the
// outcome, so from then on the miniport lives only through references held elsewhere, which the
// unregistration test watches through miniportGone.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
  gFdo = fdo;
  auto* adapter = new Adapter();
  adapter->AddRef();
  NTSTATUS s = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), fdo);
  gMiniport = new TestMiniport();
  gMiniport->AddRef();
  PPORT port = nullptr;
  if (NT_SUCCESS(s)) s = PcNewPort(&port, CLSID_PortWaveRT);
  if (NT_SUCCESS(s))
    s = port->Init(fdo, irp, static_cast<IMiniportWaveRT*>(gMiniport), static_cast<IAdapterPowerManagement*>(adapter),
                   resources);
  // The subdevice name becomes the filter's file name, so OpenFilter expects "\Wave".
  if (NT_SUCCESS(s)) s = PcRegisterSubdevice(fdo, gName, port);
  if (port) port->Release();
  gMiniport->Release();
  adapter->Release();
  return s;
}
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // Up to 2 subdevice objects and no device extension.
  return PcAddAdapterDevice(driver, pdo, StartDevice, 2, 0);
}
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return PcInitializeAdapterDriver(driver, path, AddDevice);
}
// Completes power requests that reach the bus PDO, so device power changes can finish. SetUp
// installs it on the PDO.
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The same id is passed to InstallService and to DeviceArrived, so the arrival matches the test
// driver.
const std::u16string kHwid = u"USB\\VID_1D6B&PID_0110";

// A client's view: a format for a pin create, and property requests.
struct PinCreate {
  // The format must follow the connect structure directly, because a pin create carries them back
  // to back.
  KSPIN_CONNECT connect;
  KSDATAFORMAT_WAVEFORMATEX format;
};
PinCreate MakePinCreate(ULONG pinId) {
  PinCreate c{};
  c.connect.Interface.Set = KSINTERFACESETID_Standard;
  c.connect.Medium.Set = KSMEDIUMSETID_Standard;
  c.connect.PinId = pinId;
  c.connect.Priority = {KSPRIORITY_NORMAL, 1};
  // 64 + 18 = 82 bytes, the size NewStream logs, as in "new stream 0 render 82".
  c.format.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  c.format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  c.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  c.format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  // At 48000 Hz with 2 channels of 16 bits, the block is 4 bytes and the byte rate 48000 × 4 =
  // 192000.
  c.format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return c;
}

class KsFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registry, PnP state, injected failures and the log are reset before the install, so each
    // test starts with one fresh device.
    platform::registry::ResetTree();
    pnp::Reset();
    pc::ClearFailures();
    log = Log{};
    // The entry point is passed directly, so no module file is named.
    ASSERT_EQ(pnp::InstallService(u"KsTest", {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)}, {kHwid}),
              STATUS_SUCCESS);
    pdo_ = bus_.NewPdo();
    pdo_->DriverObject->MajorFunction[IRP_MJ_POWER] = BusPower;
    // Arrival runs DriverEntry, AddDevice and StartDevice, so the filter is registered once this
    // returns.
    ASSERT_EQ(pnp::DeviceArrived(pdo_, {kHwid}, u"USB\\VID_1D6B&PID_0110\\K1"), STATUS_SUCCESS);
  }
  void TearDown() override {
    bus_.Unplug(pdo_);
    // Surprise removal first, then removal, so open handles are already cut off when the driver
    // unloads.
    pnp::DeviceSurpriseRemoved(pdo_);
    pnp::DeviceRemoved(pdo_);
    EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 0u);
    pc::ClearFailures();
    pnp::Reset();
  }
  // Opens the filter the way user mode does: by its KSCATEGORY_AUDIO interface path.
  PFILE_OBJECT OpenFilter(NTSTATUS expected = STATUS_SUCCESS) {
    auto interfaces = pc::Interfaces();
    if (interfaces.empty()) {
      // With no interface registered, the only acceptable expectation is a name-not-found, and no
      // file is opened.
      EXPECT_EQ(expected, STATUS_OBJECT_NAME_NOT_FOUND);
      return nullptr;
    }
    PDEVICE_OBJECT top;
    std::u16string fileName;
    EXPECT_EQ(io::ResolveInterfacePath(interfaces[0].symbolicLink, &top, &fileName), STATUS_SUCCESS);
    EXPECT_EQ(fileName, u"\\Wave");
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(io::SendCreate(top, fileName, &file), expected);
    // The resolved top device was returned referenced, so it is dereferenced once the create is
    // sent.
    ObDereferenceObject(top);
    return file;
  }
  // Cleanup and then close, the two requests a handle close produces.
  static void Close(PFILE_OBJECT file) {
    io::SendCleanup(file);
    io::SendClose(file);
  }
  static io::Completion Property(PFILE_OBJECT file, const GUID& set, ULONG id, ULONG verb, const void* extra,
                                 ULONG extraBytes, void* value, ULONG valueBytes) {
    // Rounded up to whole ULONGLONGs for alignment. For example, a 24-byte KSPROPERTY plus 8 extra
    // bytes takes 4 elements.
    std::vector<ULONGLONG> input((sizeof(KSPROPERTY) + extraBytes + 7) / 8);
    auto* p = reinterpret_cast<KSPROPERTY*>(input.data());
    p->Set = set;
    p->Id = id;
    p->Flags = verb;
    if (extraBytes) std::memcpy(reinterpret_cast<UCHAR*>(input.data()) + sizeof(KSPROPERTY), extra, extraBytes);
    return io::DeviceIoControlSync(file, IOCTL_KS_PROPERTY, input.data(),
                                   static_cast<ULONG>(sizeof(KSPROPERTY) + extraBytes), value, valueBytes);
  }
  static io::Completion PinProperty(PFILE_OBJECT filter, ULONG id, ULONG pinId, void* value, ULONG valueBytes,
                                    const std::vector<UCHAR>& more = {}) {
    // A pin request is KSP_PIN: the pin id, a reserved ULONG, then any further data, such as a
    // client range list. That is why `more` is copied at offset 8.
    std::vector<UCHAR> extra(sizeof(ULONG) * 2 + more.size());
    std::memcpy(extra.data(), &pinId, sizeof pinId);
    if (!more.empty()) std::memcpy(extra.data() + 8, more.data(), more.size());
    return Property(filter, KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, extra.data(), static_cast<ULONG>(extra.size()),
                    value, valueBytes);
  }
  static NTSTATUS CreatePin(PFILE_OBJECT filter, PinCreate create, PFILE_OBJECT* pin) {
    // Only the connect structure's address is passed; the format is reached because it sits right
    // after it in PinCreate.
    return KsCreatePin(filter, &create.connect, GENERIC_READ | GENERIC_WRITE, pin);
  }
  static NTSTATUS SetState(PFILE_OBJECT pin, KSSTATE state) {
    // A SET carries the new state in the value buffer.
    return Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, nullptr, 0,
                    &state, sizeof state)
        .status;
  }
  std::vector<std::string> CallsSince(size_t from) const {
    return {log.calls.begin() + static_cast<std::ptrdiff_t>(from), log.calls.end()};
  }

  testing_bus::FakeBus bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(KsFilterTest, ThePinSetDescribesEveryPinFactoryFromTheDescriptor) {
  PFILE_OBJECT filter = OpenFilter();
  ASSERT_NE(filter, nullptr);
  ULONG count = 0;
  // 3 is the pin count in gFilter.
  EXPECT_EQ(Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, nullptr, 0, &count, 4).status,
            STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);

  KSPIN_CINSTANCES instances{};
  EXPECT_EQ(PinProperty(filter, KSPROPERTY_PIN_CINSTANCES, kRenderPin, &instances, sizeof instances).status,
            STATUS_SUCCESS);
  EXPECT_EQ(instances.PossibleCount, 1u);
  EXPECT_EQ(instances.CurrentCount, 0u);
  ULONG flow = 0;
  EXPECT_EQ(PinProperty(filter, KSPROPERTY_PIN_DATAFLOW, kCapturePin, &flow, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(flow, KSPIN_DATAFLOW_OUT);
  // Pin id 3 is one past the three factories.
  EXPECT_EQ(PinProperty(filter, KSPROPERTY_PIN_DATAFLOW, 3, &flow, 4).status, STATUS_INVALID_PARAMETER);

  // Data ranges: a size query, then the list; the render pin's range carries its attribute list.
  io::Completion size = PinProperty(filter, KSPROPERTY_PIN_DATARANGES, kRenderPin, nullptr, 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  // 8 + 80 + 8 + 24 = 120 bytes: a list header, the audio range, the attribute list's header and
  // the single attribute. The buffer below is 120 / 8 = 15 ULONGLONGs.
  const ULONG expected = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO) + sizeof(KSMULTIPLE_ITEM) +
                         sizeof(KSATTRIBUTE);
  EXPECT_EQ(size.information, expected);
  std::vector<ULONGLONG> list(expected / 8);
  io::Completion got = PinProperty(filter, KSPROPERTY_PIN_DATARANGES, kRenderPin, list.data(), expected);
  EXPECT_EQ(got.status, STATUS_SUCCESS);
  auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(list.data());
  EXPECT_EQ(header->Size, expected);
  EXPECT_EQ(header->Count, 2u);
  auto* range = reinterpret_cast<KSDATARANGE_AUDIO*>(header + 1);
  EXPECT_EQ(range->MaximumSampleFrequency, 96000u);
  auto* attributes = reinterpret_cast<KSMULTIPLE_ITEM*>(range + 1);
  EXPECT_EQ(attributes->Count, 1u);
  EXPECT_TRUE(reinterpret_cast<KSATTRIBUTE*>(attributes + 1)->Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
  // A non-zero buffer that is too short is refused with STATUS_BUFFER_TOO_SMALL, while a
  // zero-length one gets the size.
  UCHAR small[8];
  EXPECT_EQ(PinProperty(filter, KSPROPERTY_PIN_DATARANGES, kRenderPin, small, sizeof small).status,
            STATUS_BUFFER_TOO_SMALL);
  Close(filter);
}

TEST_F(KsFilterTest, IntersectionAsksTheMiniportWithTheSizeQueryFirst) {
  PFILE_OBJECT filter = OpenFilter();
  ASSERT_NE(filter, nullptr);
  auto clientList = [](KSDATARANGE_AUDIO range) {
    // The header's Size counts itself, so this list is 8 + 80 = 88 bytes.
    std::vector<UCHAR> bytes(sizeof(KSMULTIPLE_ITEM) + sizeof range);
    KSMULTIPLE_ITEM header{static_cast<ULONG>(bytes.size()), 1};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &range, sizeof range);
    return bytes;
  };
  KSDATARANGE_AUDIO wide = MakeRange(0);
  wide.MaximumChannels = 8;
  wide.MaximumSampleFrequency = 192000;
  KSDATARANGE_AUDIO mono = wide;
  mono.MaximumChannels = 1;
  KSDATARANGE_AUDIO dsound = wide;
  dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  struct Case {
    const char* what;
    KSDATARANGE_AUDIO client;
    ULONG outputBytes;
    NTSTATUS status;
    ULONG_PTR information;
  };
  // Cases reuse one open filter. 104 is the miniport's WAVEFORMATEXTENSIBLE format size. The
  // dsound case returns before any size answer, so the port ends the search with no information.
  const Case cases[] = {
      {"size query", wide, 0, STATUS_BUFFER_OVERFLOW, 104},
      {"result", wide, 104, STATUS_SUCCESS, 104},
      {"short buffer", wide, 64, STATUS_BUFFER_TOO_SMALL, 0},
      {"no match in any range", mono, 104, STATUS_NO_MATCH, 0},
      {"the miniport's refusal ends the search", dsound, 0, STATUS_NOT_SUPPORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 16 × 8 = 128 bytes, room for the 104-byte result.
    std::vector<ULONGLONG> out(16);
    io::Completion r = PinProperty(filter, KSPROPERTY_PIN_DATAINTERSECTION, kRenderPin,
                                   c.outputBytes ? out.data() : nullptr, c.outputBytes, clientList(c.client));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    if (c.status == STATUS_SUCCESS) {
      auto* f = reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(out.data());
      EXPECT_EQ(f->WaveFormatExt.Format.nSamplesPerSec, 96000u);
    }
  }
  // A client list whose size runs past the request is refused before the miniport sees it.
  std::vector<UCHAR> broken = clientList(wide);
  // 4096 runs far past the 88 bytes actually sent, and the log below shows the miniport was never
  // called.
  reinterpret_cast<KSMULTIPLE_ITEM*>(broken.data())->Size = 4096;
  const size_t before = log.calls.size();
  EXPECT_EQ(PinProperty(filter, KSPROPERTY_PIN_DATAINTERSECTION, kRenderPin, nullptr, 0, broken).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(log.calls.size(), before);
  Close(filter);
}

TEST_F(KsFilterTest, PinsAreCreatedWithinTheirLimitsAndCloseDownToStop) {
  PFILE_OBJECT filter = OpenFilter();
  ASSERT_NE(filter, nullptr);
  struct Case {
    const char* what;
    PinCreate create;
    ULONG formatSize;
    NTSTATUS status;
  };
  PinCreate bridge = MakePinCreate(kBridgePin);
  PinCreate badPin = MakePinCreate(7);
  PinCreate otherInterface = MakePinCreate(kRenderPin);
  otherInterface.connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
  // 82 is MakePinCreate's normal format size. 32 is below the 64-byte KSDATAFORMAT header.
  const Case refused[] = {
      {"a bridge pin", bridge, 82, STATUS_INVALID_DEVICE_REQUEST},
      {"no such pin factory", badPin, 82, STATUS_INVALID_PARAMETER},
      {"an interface the pin does not offer", otherInterface, 82, STATUS_NO_MATCH},
      {"a format size below the header", MakePinCreate(kRenderPin), 32, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    PinCreate create = c.create;
    create.format.DataFormat.FormatSize = c.formatSize;
    PFILE_OBJECT pin = nullptr;
    EXPECT_EQ(CreatePin(filter, create, &pin), c.status);
    EXPECT_EQ(pin, nullptr);
  }
  // A format longer than what the create carries never reaches the miniport.
  {
    PinCreate create = MakePinCreate(kRenderPin);
    create.format.DataFormat.FormatSize = 4096;
    // The create name is written by hand: KSSTRING_Pin without its 2-byte terminator, a backslash
    // in the terminator's place, then the connect structure and format bytes. The FormatSize of
    // 4096 claims far more than the 82 bytes carried.
    std::vector<UCHAR> name(sizeof(KSSTRING_Pin) + sizeof create);
    std::memcpy(name.data(), KSSTRING_Pin, sizeof(KSSTRING_Pin) - 2);
    name[sizeof(KSSTRING_Pin) - 2] = '\\';
    std::memcpy(name.data() + sizeof(KSSTRING_Pin), &create, sizeof create);
    PFILE_OBJECT pin = nullptr;
    EXPECT_EQ(io::SendCreateRelated(filter, name.data(), static_cast<ULONG>(name.size()), &pin),
              STATUS_INVALID_PARAMETER);
  }
  // None of the refused creates reached NewStream.
  EXPECT_TRUE(log.calls.empty());

  // The miniport's refusal is the create's answer.
  log.newStreamStatus = STATUS_DEVICE_BUSY;
  PFILE_OBJECT pin = nullptr;
  EXPECT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_DEVICE_BUSY);
  log.newStreamStatus = STATUS_SUCCESS;

  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  EXPECT_EQ(log.calls.back(), "new stream 0 render 82");
  KSPIN_CINSTANCES instances{};
  PinProperty(filter, KSPROPERTY_PIN_CINSTANCES, kRenderPin, &instances, sizeof instances);
  EXPECT_EQ(instances.CurrentCount, 1u);
  PFILE_OBJECT second = nullptr;
  // The render factory allows one instance, and it is taken.
  EXPECT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &second), STATUS_INSUFFICIENT_RESOURCES);
  PFILE_OBJECT capture = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kCapturePin), &capture), STATUS_SUCCESS);
  EXPECT_EQ(log.calls.back(), "new stream 1 capture 82");

  // A running pin closes down to STOP one step at a time, then its stream goes.
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  size_t from = log.calls.size();
  Close(pin);
  // KSSTATE counts STOP 0, ACQUIRE 1, PAUSE 2, RUN 3, so closing from RUN visits PAUSE, ACQUIRE
  // and STOP before the stream is released.
  EXPECT_EQ(CallsSince(from), (std::vector<std::string>{"state 2", "state 1", "state 0", "stream gone"}));
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);  // the instance is free again
  Close(pin);
  Close(capture);
  Close(filter);
}

TEST_F(KsFilterTest, StateChangesWalkTheLadderAndStopAtARefusedStep) {
  PFILE_OBJECT filter = OpenFilter();
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  struct Case {
    const char* what;
    KSSTATE target;
    KSSTATE refused;
    NTSTATUS status;
    std::vector<std::string> calls;
    KSSTATE after;
  };
  // Cases run in sequence on one pin, each starting where the previous one left off. For example,
  // "refused at pause" starts from ACQUIRE, and "down to stop" starts from the ACQUIRE that the
  // refusal kept.
  const Case cases[] = {
      {"stop to run", KSSTATE_RUN, static_cast<KSSTATE>(99), STATUS_SUCCESS, {"state 1", "state 2", "state 3"}, KSSTATE_RUN},
      {"same state", KSSTATE_RUN, static_cast<KSSTATE>(99), STATUS_SUCCESS, {}, KSSTATE_RUN},
      {"run to acquire", KSSTATE_ACQUIRE, static_cast<KSSTATE>(99), STATUS_SUCCESS, {"state 2", "state 1"}, KSSTATE_ACQUIRE},
      // After the refusal the miniport is told the state the pin keeps.
      {"refused at pause", KSSTATE_RUN, KSSTATE_PAUSE, STATUS_DEVICE_BUSY, {"state 2", "state 1"}, KSSTATE_ACQUIRE},
      {"down to stop", KSSTATE_STOP, static_cast<KSSTATE>(99), STATUS_SUCCESS, {"state 0"}, KSSTATE_STOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.refusedState = c.refused;
    const size_t from = log.calls.size();
    EXPECT_EQ(SetState(pin, c.target), c.status);
    EXPECT_EQ(CallsSince(from), c.calls);
    // Seeded with RUN so that a GET which writes nothing would still be noticed in most cases.
    KSSTATE now = KSSTATE_RUN;
    EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, nullptr, 0,
                       &now, sizeof now)
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(now, c.after);
  }
  // 4 is one past KSSTATE_RUN.
  KSSTATE bogus = static_cast<KSSTATE>(4);
  EXPECT_EQ(Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, nullptr, 0, &bogus,
                     sizeof bogus)
                .status,
            STATUS_INVALID_PARAMETER);
  Close(pin);
  Close(filter);
}

TEST_F(KsFilterTest, TheRtBufferWithNotificationsEventsAndPositions) {
  PFILE_OBJECT filter = OpenFilter();
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  // 9600 bytes with 2 notifications. The request's fields after its KSPROPERTY header are sent as
  // the extra bytes.
  KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
  request.RequestedBufferSize = 9600;
  request.NotificationCount = 2;
  const auto* extra = reinterpret_cast<const UCHAR*>(&request) + sizeof(KSPROPERTY);
  const ULONG extraBytes = sizeof request - sizeof(KSPROPERTY);
  KSRTAUDIO_BUFFER buffer{};
  // Registering an event before there is a buffer is refused.
  auto* event = new KEVENT;
  KeInitializeEvent(event, NotificationEvent, FALSE);
  // The object registry gets a deleter for the new KEVENT, and Insert gives it a handle. From here
  // the event holds two references, one for its creator and one for the handle.
  platform::km::objects::Create(event, *ExEventObjectType, [](void* o) { delete static_cast<KEVENT*>(o); });
  HANDLE handle = platform::km::handles::Insert(event, *ExEventObjectType);
  KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY eventRequest{};
  eventRequest.NotificationEvent = handle;
  const auto* eventExtra = reinterpret_cast<const UCHAR*>(&eventRequest) + sizeof(KSPROPERTY);
  const ULONG eventBytes = sizeof eventRequest - sizeof(KSPROPERTY);
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET,
                     eventExtra, eventBytes, nullptr, 0)
                .status,
            STATUS_INVALID_DEVICE_STATE);

  io::Completion size = Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                 KSPROPERTY_TYPE_GET, extra, extraBytes, nullptr, 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  // The size query answers with the size of KSRTAUDIO_BUFFER.
  EXPECT_EQ(size.information, sizeof(KSRTAUDIO_BUFFER));
  io::Completion got = Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION,
                                KSPROPERTY_TYPE_GET, extra, extraBytes, &buffer, sizeof buffer);
  ASSERT_EQ(got.status, STATUS_SUCCESS);
  EXPECT_EQ(buffer.ActualBufferSize, 9600u);
  EXPECT_EQ(buffer.CallMemoryBarrier, FALSE);
  ASSERT_NE(buffer.BufferAddress, nullptr);
  // The client's mapping is the miniport's buffer.
  static_cast<UCHAR*>(buffer.BufferAddress)[9599] = 0x5A;
  EXPECT_EQ(lastStream->Buffer()[9599], 0x5A);
  // Second to last, because "allocate 9600" is logged after "notifications 2".
  EXPECT_EQ(log.calls[log.calls.size() - 2], "notifications 2");

  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET,
                     eventExtra, eventBytes, nullptr, 0)
                .status,
            STATUS_SUCCESS);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0], event);
  KSRTAUDIO_HWLATENCY latency{};
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_HWLATENCY, KSPROPERTY_TYPE_GET, nullptr, 0,
                     &latency, sizeof latency)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(latency.FifoSize, 32u);
  EXPECT_EQ(latency.CodecDelay, 4u);
  KSRTAUDIO_HWREGISTER_PROPERTY regRequest{};
  KSRTAUDIO_HWREGISTER reg{};
  // The miniport's STATUS_NOT_IMPLEMENTED is passed through as the answer.
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_POSITIONREGISTER, KSPROPERTY_TYPE_GET,
                     reinterpret_cast<const UCHAR*>(&regRequest) + sizeof(KSPROPERTY),
                     sizeof regRequest - sizeof(KSPROPERTY), &reg, sizeof reg)
                .status,
            STATUS_NOT_IMPLEMENTED);

  // A buffer is made only in STOP.
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION, KSPROPERTY_TYPE_GET,
                     extra, extraBytes, &buffer, sizeof buffer)
                .status,
            STATUS_INVALID_DEVICE_STATE);

  // Positions: 0 before RUN, the miniport's in RUN, frozen in PAUSE, 0 again after STOP.
  auto position = [&] {
    KSAUDIO_POSITION p{99, 99};
    EXPECT_EQ(Property(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, nullptr, 0, &p, sizeof p)
                  .status,
              STATUS_SUCCESS);
    return p.PlayOffset;
  };
  // The pin is in PAUSE here and has not yet run, so the position is 0.
  EXPECT_EQ(position(), 0u);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  log.position = {4000, 4000};
  EXPECT_EQ(position(), 4000u);
  ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  log.position = {5000, 5000};
  EXPECT_EQ(position(), 4000u);
  ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(position(), 0u);

  // Unregistered by the client; an unknown event is the miniport's answer. The event stays referenced
  // only while registered.
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                     KSPROPERTY_TYPE_GET, eventExtra, eventBytes, nullptr, 0)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(platform::km::objects::ReferenceCount(event), 2);  // creator and handle
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                     KSPROPERTY_TYPE_GET, eventExtra, eventBytes, nullptr, 0)
                .status,
            STATUS_NOT_FOUND);
  // Registered again and left for the close: the close frees the buffer and drops the event.
  Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT, KSPROPERTY_TYPE_GET, eventExtra,
           eventBytes, nullptr, 0);
  // Three while registered: creator, handle and the registration.
  EXPECT_EQ(platform::km::objects::ReferenceCount(event), 3);
  const size_t from = log.calls.size();
  Close(pin);
  EXPECT_EQ(CallsSince(from), (std::vector<std::string>{"free 9600", "stream gone"}));
  EXPECT_EQ(platform::km::objects::ReferenceCount(event), 2);
  platform::km::handles::CloseHandle(handle);
  // This drops the creator's reference, the last one, which runs the deleter.
  ObDereferenceObject(event);
  Close(filter);
}

TEST_F(KsFilterTest, AnMdlShorterThanAskedLimitsTheBufferTheClientGets) {
  PFILE_OBJECT filter = OpenFilter();
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  KSRTAUDIO_BUFFER_PROPERTY request{};
  // Three pages are requested, and the MDL is shortened below that in each step.
  request.RequestedBufferSize = 3 * PAGE_SIZE;
  const auto* extra = reinterpret_cast<const UCHAR*>(&request) + sizeof(KSPROPERTY);
  const ULONG extraBytes = sizeof request - sizeof(KSPROPERTY);
  KSRTAUDIO_BUFFER buffer{};

  // A miniport that takes the shorter MDL into account hands out what it describes.
  pc::ShortenNextMdl(2 * PAGE_SIZE + 100);
  ASSERT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET, extra, extraBytes,
                     &buffer, sizeof buffer)
                .status,
            STATUS_SUCCESS);
  // Even with 2 * PAGE_SIZE + 100 passed to ShortenNextMdl, the client gets 2 * PAGE_SIZE.
  EXPECT_EQ(buffer.ActualBufferSize, 2 * PAGE_SIZE);

  // One that reports the size it asked for would let the client past the pages: refused, and reported.
  log.reportRequestedSize = true;
  // reportRequestedSize stays set for the rest of the test.
  pc::ShortenNextMdl(PAGE_SIZE);
  {
    ScopedCapture capture;
    EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET, extra, extraBytes,
                       &buffer, sizeof buffer)
                  .status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture.Stops().size(), 1u);
  }
  // Below one page there is no MDL at all.
  pc::ShortenNextMdl(100);
  EXPECT_EQ(Property(pin, KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_BUFFER, KSPROPERTY_TYPE_GET, extra, extraBytes,
                     &buffer, sizeof buffer)
                .status,
            STATUS_UNSUCCESSFUL);
  Close(pin);
  Close(filter);
}

// The rule for a verb an item does not name: the handler never sees it; GET and SET are refused, basic
// support is answered from the item's flags.
TEST_F(KsFilterTest, AVerbMissingFromAnItemsFlagsNeverReachesItsHandler) {
  PFILE_OBJECT filter = OpenFilter();
  struct Case {
    const char* what;
    ULONG id;
    ULONG verb;
    ULONG valueBytes;
    NTSTATUS status;
    bool handlerCalled;
    ULONG answer;  // the ULONG value written, when one is
  };
  const Case cases[] = {
      {"GET named", 1, KSPROPERTY_TYPE_GET, 4, STATUS_SUCCESS, true, 77},
      {"GET size query", 1, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, true, 0},
      {"GET not named", 2, KSPROPERTY_TYPE_GET, 4, STATUS_INVALID_DEVICE_REQUEST, false, 0},
      {"SET named", 2, KSPROPERTY_TYPE_SET, 4, STATUS_SUCCESS, true, 0},
      {"BASICSUPPORT named", 2, KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, true, 0},
      {"BASICSUPPORT not named, flags", 1, KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, false,
       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET},
      {"BASICSUPPORT not named, description", 1, KSPROPERTY_TYPE_BASICSUPPORT, sizeof(KSPROPERTY_DESCRIPTION),
       STATUS_SUCCESS, false, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET},
      {"two verbs at once", 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 4, STATUS_INVALID_PARAMETER, false, 0},
      {"unknown id", 9, KSPROPERTY_TYPE_GET, 4, STATUS_NOT_FOUND, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = log.calls.size();
    // Sized for a KSPROPERTY_DESCRIPTION. Its first ULONG is AccessFlags, so value[0] holds the
    // flags both for the 4-byte answer and for the description.
    std::vector<ULONG> value(sizeof(KSPROPERTY_DESCRIPTION) / 4, 0);
    io::Completion r =
        Property(filter, kTestSet, c.id, c.verb, nullptr, 0, c.valueBytes ? value.data() : nullptr, c.valueBytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(log.calls.size() > before, c.handlerCalled);
    if (c.answer) {
      EXPECT_EQ(value[0], c.answer);
    }
  }
  // KSPROPSETID_General appears in no table.
  EXPECT_EQ(Property(filter, KSPROPSETID_General, 0, KSPROPERTY_TYPE_GET, nullptr, 0, nullptr, 0).status,
            STATUS_PROPSET_NOT_FOUND);
  // A filter request's targets: the miniport, no stream, no node; a SET's instance follows the property.
  ULONG instance = 96000;
  ULONG value = 0;
  EXPECT_EQ(Property(filter, kTestSet, 1, KSPROPERTY_TYPE_SET, &instance, sizeof instance, &value, sizeof value).status,
            STATUS_SUCCESS);
  // A filter request's major target is the miniport's IMiniportWaveRT pointer, seen as PUNKNOWN.
  EXPECT_EQ(log.lastRequest.MajorTarget, static_cast<PUNKNOWN>(static_cast<IMiniportWaveRT*>(gMiniport)));
  EXPECT_EQ(log.lastRequest.MinorTarget, nullptr);
  EXPECT_EQ(log.lastRequest.Node, ULONG(-1));
  EXPECT_EQ(log.lastRequest.InstanceSize, sizeof instance);

  // Node requests go to the node's table; pin requests to the pin's, with the stream as minor target.
  KSNODEPROPERTY node{};
  node.Property.Set = KSPROPSETID_Audio;
  node.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
  // TOPOLOGY marks the request as a KSNODEPROPERTY, whose NodeId selects the node's table.
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  node.NodeId = 0;
  EXPECT_EQ(io::DeviceIoControlSync(filter, IOCTL_KS_PROPERTY, &node, sizeof node, &value, sizeof value).status,
            STATUS_SUCCESS);
  EXPECT_EQ(log.lastRequest.Node, 0u);
  // Node 5 does not exist in gNodes.
  node.NodeId = 5;
  EXPECT_EQ(io::DeviceIoControlSync(filter, IOCTL_KS_PROPERTY, &node, sizeof node, &value, sizeof value).status,
            STATUS_NOT_FOUND);
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  EXPECT_EQ(Property(pin, kTestSet, 3, KSPROPERTY_TYPE_GET, nullptr, 0, &value, sizeof value).status, STATUS_SUCCESS);
  // A pin request's minor target is the stream, seen through IMiniportWaveRTStream.
  EXPECT_EQ(log.lastRequest.MinorTarget, static_cast<PVOID>(static_cast<IMiniportWaveRTStream*>(lastStream)));
  Close(pin);
  Close(filter);
}

TEST_F(KsFilterTest, AnOpenFilterKeepsAnUnregisteredSubdeviceAnswering) {
  PFILE_OBJECT filter = OpenFilter();
  ASSERT_NE(filter, nullptr);
  auto subdevices = pc::Subdevices(gFdo);
  ASSERT_EQ(subdevices.size(), 1u);
  PUNREGISTERSUBDEVICE unregister = nullptr;
  ASSERT_EQ(subdevices[0].port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister)),
            STATUS_SUCCESS);
  // Only the next unregistration fails; the interface stays registered after it.
  pc::FailNext(pc::Routine::UnregisterSubdevice, STATUS_DEVICE_BUSY);
  EXPECT_EQ(unregister->UnregisterSubdevice(gFdo, subdevices[0].port), STATUS_DEVICE_BUSY);
  EXPECT_EQ(pc::Interfaces().size(), 1u);
  EXPECT_EQ(unregister->UnregisterSubdevice(gFdo, subdevices[0].port), STATUS_SUCCESS);
  unregister->Release();
  EXPECT_TRUE(pc::Interfaces().empty());
  EXPECT_TRUE(pc::Subdevices(gFdo).empty());

  // The open handle still reaches the old port and its miniport.
  ULONG value = 0;
  EXPECT_EQ(Property(filter, kTestSet, 1, KSPROPERTY_TYPE_GET, nullptr, 0, &value, sizeof value).status,
            STATUS_SUCCESS);
  EXPECT_EQ(value, 77u);
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  EXPECT_FALSE(log.miniportGone);
  // The name no longer opens anything.
  PFILE_OBJECT again = nullptr;
  // Sent straight to the FDO by name, which no longer matches any subdevice.
  EXPECT_EQ(io::SendCreate(gFdo, u"\\Wave", &again), STATUS_INVALID_DEVICE_REQUEST);
  Close(filter);
  // The open pin keeps the filter, and through it the miniport, alive after the filter's own
  // handle closes.
  EXPECT_FALSE(log.miniportGone);  // the pin still holds the filter
  Close(pin);
  EXPECT_TRUE(log.miniportGone);
}

TEST_F(KsFilterTest, PowerDownStepsARunningPinToAcquireAndPowerUpRunsItAgain) {
  PFILE_OBJECT filter = OpenFilter();
  PFILE_OBJECT pin = nullptr;
  ASSERT_EQ(CreatePin(filter, MakePinCreate(kRenderPin), &pin), STATUS_SUCCESS);
  ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  size_t from = log.calls.size();
  // Going to D3, the running pin is first stepped down to ACQUIRE, then the miniport and the
  // adapter are told.
  ASSERT_EQ(platform::km::power::ChangeDevicePowerState(pdo_, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(CallsSince(from),
            (std::vector<std::string>{"state 2", "state 1", "miniport power D3", "adapter power D3"}));
  // No stream is made on a device that is not powered.
  PFILE_OBJECT capture = nullptr;
  // Refused while the device is in D3.
  EXPECT_EQ(CreatePin(filter, MakePinCreate(kCapturePin), &capture), STATUS_DEVICE_NOT_READY);
  from = log.calls.size();
  // Going back to D0 runs in the reverse order: adapter, miniport, then the pin back up to RUN.
  ASSERT_EQ(platform::km::power::ChangeDevicePowerState(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(CallsSince(from),
            (std::vector<std::string>{"adapter power D0", "miniport power D0", "state 2", "state 3"}));
  Close(pin);
  Close(filter);
}

TEST_F(KsFilterTest, TheWaveRTPortRecordsContentForwardedToADeviceObject) {
  pc::ClearDrmForwards();
  PDRMPORT2 drm = nullptr;
  // port_ is the WaveRT port the miniport kept from Init.
  ASSERT_EQ(gMiniport->port_->QueryInterface(IID_IDrmPort2, reinterpret_cast<void**>(&drm)), STATUS_SUCCESS);
  // Flags 0 and the PDO as the target device, with no file object or context.
  DRMFORWARD forward{0, pdo_, nullptr, nullptr};
  EXPECT_EQ(drm->ForwardContentToDeviceObject(12, nullptr, &forward), STATUS_SUCCESS);
  // A null forward is refused and not recorded, so one entry remains.
  EXPECT_EQ(drm->ForwardContentToDeviceObject(13, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  drm->Release();
  auto forwards = pc::DrmForwards();
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].contentId, 12u);
  EXPECT_EQ(forwards[0].forward.DeviceObject, pdo_);
}

}  // namespace
