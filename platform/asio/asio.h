// The ASIO driver interface as hosts and drivers exchange it: our own declaration of the published
// interface's shape. Windows' `long` is 32 bits, so every `long` of the interface is ASIOlong; records are
// laid out with 4-byte packing, as the interface's Windows compilers lay them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/km/unknown.h"

using ASIOlong = std::int32_t;
using ASIOulong = std::uint32_t;
using ASIOBool = ASIOlong;
using ASIOError = ASIOlong;
using ASIOSampleType = ASIOlong;
using ASIOSampleRate = double;

// Booleans are full 32-bit values across the interface.
inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

// Error codes.
enum : ASIOError {
  // Plain success is 0; failures are negative, counting up from -1000.
  ASE_OK = 0,
  ASE_SUCCESS = 0x3F4847A0,  // success of future()
  ASE_NotPresent = -1000,
  ASE_HWMalfunction = -999,
  ASE_InvalidParameter = -998,
  ASE_InvalidMode = -997,
  ASE_SPNotAdvancing = -996,
  ASE_NoClock = -995,
  ASE_NoMemory = -994,
};

// Sample types.
enum : ASIOSampleType {
  // MSB types are big-endian and LSB types little-endian. The numbered Int32 variants still occupy
  // 4-byte containers, as AsioSampleBytes shows.
  ASIOSTInt16MSB = 0,
  ASIOSTInt24MSB = 1,
  ASIOSTInt32MSB = 2,
  ASIOSTFloat32MSB = 3,
  ASIOSTFloat64MSB = 4,
  ASIOSTInt32MSB16 = 8,
  ASIOSTInt32MSB18 = 9,
  ASIOSTInt32MSB20 = 10,
  ASIOSTInt32MSB24 = 11,
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,
  ASIOSTInt32LSB = 18,
  ASIOSTFloat32LSB = 19,
  ASIOSTFloat64LSB = 20,
  ASIOSTInt32LSB16 = 24,
  ASIOSTInt32LSB18 = 25,
  ASIOSTInt32LSB20 = 26,
  ASIOSTInt32LSB24 = 27,
  ASIOSTDSDInt8LSB1 = 32,
  ASIOSTDSDInt8MSB1 = 33,
  ASIOSTDSDInt8NER8 = 40,
};

// Bytes one sample of a type occupies in a host buffer (a DSD byte carries eight one-bit samples);
// 0 for a value that is no sample type.
constexpr ASIOlong AsioSampleBytes(ASIOSampleType t) {
  // Example: ASIOSTInt24LSB gives 3, so one channel's 256-sample buffer takes 768 bytes.
  switch (t) {
    case ASIOSTInt16MSB:
    case ASIOSTInt16LSB:
      return 2;
    case ASIOSTInt24MSB:
    case ASIOSTInt24LSB:
      return 3;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
      return 8;
    case ASIOSTInt32MSB:
    case ASIOSTFloat32MSB:
    case ASIOSTInt32MSB16:
    case ASIOSTInt32MSB18:
    case ASIOSTInt32MSB20:
    case ASIOSTInt32MSB24:
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTInt32LSB16:
    case ASIOSTInt32LSB18:
    case ASIOSTInt32LSB20:
    case ASIOSTInt32LSB24:
      return 4;
    case ASIOSTDSDInt8LSB1:
    case ASIOSTDSDInt8MSB1:
    case ASIOSTDSDInt8NER8:
      return 1;
    // Values between the listed ones, such as 5 or 12, return 0 and so can be rejected by callers.
    default:
      return 0;
  }
}

// asioMessage selectors.
enum : ASIOlong {
  // Numbered from 1 upward; kAsioNumMessageSelectors (16) is one past the last selector.
  kAsioSelectorSupported = 1,
  kAsioEngineVersion,
  kAsioResetRequest,
  kAsioBufferSizeChange,
  kAsioResyncRequest,
  kAsioLatenciesChanged,
  kAsioSupportsTimeInfo,
  kAsioSupportsTimeCode,
  kAsioMMCCommand,
  kAsioSupportsInputMonitor,
  kAsioSupportsInputGain,
  kAsioSupportsInputMeter,
  kAsioSupportsOutputGain,
  kAsioSupportsOutputMeter,
  kAsioOverload,
  kAsioNumMessageSelectors,
};

// future() selectors.
enum : ASIOlong {
  // Selectors 1 to 17 run in sequence; the later selectors use large fixed values that must be
  // matched exactly.
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead,
  kAsioSetInputMonitor,
  kAsioTransport,
  kAsioSetInputGain,
  kAsioGetInputMeter,
  kAsioSetOutputGain,
  kAsioGetOutputMeter,
  kAsioCanInputMonitor,
  kAsioCanTimeInfo,
  kAsioCanTimeCode,
  kAsioCanTransport,
  kAsioCanInputGain,
  kAsioCanInputMeter,
  kAsioCanOutputGain,
  kAsioCanOutputMeter,
  kAsioOptionalOne,
  kAsioSetIoFormat = 0x23111961,
  kAsioGetIoFormat = 0x23111983,
  kAsioCanDoIoFormat = 0x23112004,
  kAsioCanReportOverload = 0x24042012,
  kAsioGetInternalBufferSamples = 0x25042012,
};

// Time-info and time-code flags.
enum : ASIOulong {
  // Bit flags tested with a mask: flags 0x3 mark both the system time and the sample position
  // valid.
  kSystemTimeValid = 1,
  kSamplePositionValid = 1 << 1,
  kSampleRateValid = 1 << 2,
  kSpeedValid = 1 << 3,
  kSampleRateChanged = 1 << 4,
  kClockSourceChanged = 1 << 5,
};
enum : ASIOulong {
  // kTcSpeedValid sits at bit 8, leaving bits 5–7 unset.
  kTcValid = 1,
  kTcRunning = 1 << 1,
  kTcReverse = 1 << 2,
  kTcOnspeed = 1 << 3,
  kTcStill = 1 << 4,
  kTcSpeedValid = 1 << 8,
};

using ASIOIoFormatType = ASIOlong;
inline constexpr ASIOIoFormatType kASIOFormatInvalid = -1;
inline constexpr ASIOIoFormatType kASIOPCMFormat = 0;
inline constexpr ASIOIoFormatType kASIODSDFormat = 1;

#pragma pack(push, 4)

// A 64-bit count as two 32-bit halves, high half first: value = hi * 2^32 + lo.
struct ASIOSamples {
  ASIOulong hi;
  ASIOulong lo;
};
// Same two-halves layout as ASIOSamples, used for a system time stamp.
struct ASIOTimeStamp {
  ASIOulong hi;
  ASIOulong lo;
};

struct ASIOClockSource {
  ASIOlong index;
  ASIOlong associatedChannel;
  ASIOlong associatedGroup;
  ASIOBool isCurrentSource;
  // Fixed 32-byte name fields appear in several records; their sizes are part of the checked
  // layouts below.
  char name[32];
};

struct ASIOChannelInfo {
  ASIOlong channel;
  ASIOBool isInput;
  ASIOBool isActive;
  ASIOlong channelGroup;
  ASIOSampleType type;
  char name[32];
};

struct ASIOBufferInfo {
  ASIOBool isInput;
  ASIOlong channelNum;
  // The two halves of a channel's double buffer; the index bufferSwitch receives picks one. With
  // 4-byte packing the pointers start at offset 8, giving 24 bytes on a 64-bit build.
  void* buffers[2];
};

struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  ASIOulong flags;
  char reserved[12];
};

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  ASIOulong flags;
  char future[64];
};

struct ASIOTime {
  // Sixteen reserved bytes put timeInfo at offset 16.
  ASIOlong reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
  void (*bufferSwitch)(ASIOlong doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate sRate);
  ASIOlong (*asioMessage)(ASIOlong selector, ASIOlong value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, ASIOlong doubleBufferIndex, ASIOBool directProcess);
};

// Filled by a host around init; drivers never see it.
struct ASIODriverInfo {
  ASIOlong asioVersion;
  ASIOlong driverVersion;
  char name[32];
  char errorMessage[124];
  void* sysRef;
};

struct ASIOInputMonitor {
  ASIOlong input;
  ASIOlong output;
  ASIOlong gain;
  ASIOBool state;
  ASIOlong pan;
};

struct ASIOChannelControls {
  ASIOlong channel;
  ASIOBool isInput;
  ASIOlong gain;
  ASIOlong meter;
  char future[32];
};

struct ASIOTransportParameters {
  ASIOlong command;
  ASIOSamples samplePosition;
  ASIOlong track;
  ASIOlong trackSwitches[16];
  char future[64];
};

struct ASIOIoFormat {
  ASIOIoFormatType FormatType;
  // Sized so the whole record is exactly 512 bytes.
  char future[512 - sizeof(ASIOIoFormatType)];
};

struct ASIOInternalBufferInfo {
  ASIOlong inputSamples;
  ASIOlong outputSamples;
};

#pragma pack(pop)

// The asserts pin the packed layout. In AsioTimeInfo, speed, systemTime, samplePosition and
// sampleRate take 8 bytes each, so flags lands at 32, reserved at 36, and 12 more bytes give 48.
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, flags) == 32 &&
              offsetof(AsioTimeInfo, reserved) == 36);
static_assert(sizeof(ASIOTimeCode) == 84 && offsetof(ASIOTimeCode, future) == 20);
// 16 reserved bytes plus the 48-byte AsioTimeInfo put timeCode at 64; adding ASIOTimeCode's 84
// bytes (8 + 8 + 4 + 64) gives 148.
static_assert(sizeof(ASIOTime) == 148 && offsetof(ASIOTime, timeInfo) == 16 &&
              offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16);
// Four 8-byte function pointers make 32, so these checks hold only for 64-bit pointers.
static_assert(sizeof(ASIOCallbacks) == 32 && offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
// 4 + 4 + 32 + 124 = 164 puts sysRef at 164, which is not 8-aligned under 4-byte packing; the
// record totals 172.
static_assert(sizeof(ASIODriverInfo) == 172 && offsetof(ASIODriverInfo, sysRef) == 164);
static_assert(sizeof(ASIOInputMonitor) == 20 && sizeof(ASIOChannelControls) == 48);
static_assert(sizeof(ASIOTransportParameters) == 144 && sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOInternalBufferInfo) == 8);

// 64-bit value of a {hi, lo} pair and back.
constexpr std::uint64_t AsioValue(ASIOSamples s) { return (std::uint64_t{s.hi} << 32) | s.lo; }
constexpr std::uint64_t AsioValue(ASIOTimeStamp s) { return (std::uint64_t{s.hi} << 32) | s.lo; }

// The driver interface. After IUnknown's three slots, in the published order; the IID a host asks for
// is the driver's own CLSID.
struct IASIO : public IUnknown {
  // init reports success as an ASIOBool, not an ASIOError.
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;
  virtual ASIOlong getDriverVersion() = 0;
  virtual void getErrorMessage(char* string) = 0;
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(ASIOlong* numInputChannels, ASIOlong* numOutputChannels) = 0;
  virtual ASIOError getLatencies(ASIOlong* inputLatency, ASIOlong* outputLatency) = 0;
  virtual ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferredSize,
                                  ASIOlong* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* numSources) = 0;
  virtual ASIOError setClockSource(ASIOlong reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOlong numChannels, ASIOlong bufferSize,
                                  ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(ASIOlong selector, void* opt) = 0;
  virtual ASIOError outputReady() = 0;

 protected:
  // Protected, so the interface cannot be deleted through an IASIO pointer; lifetime goes through
  // Release.
  ~IASIO() = default;
};
