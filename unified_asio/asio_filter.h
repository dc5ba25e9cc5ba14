// The one ASIO driver hosts see: it loads a device-specific driver of the package and forwards every host
// call to it, putting its own callback block in the host's place. The driver list, the driver in use and the
// host's callbacks are process-wide. One filter at a time holds the driver: a filter created while another
// holds it gets none (init fails, calls give ASE_NotPresent) and disturbs nothing; the list goes with the
// last filter.
#pragma once

#include "platform/asio/asio.h"
#include "platform/com/com_base.h"

class AsioFilter : public IASIO, public CUnknown {
 public:
  explicit AsioFilter(IUnknown* outer);
  ~AsioFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  ASIOlong getDriverVersion() override;
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(ASIOlong* numInputChannels, ASIOlong* numOutputChannels) override;
  ASIOError getLatencies(ASIOlong* inputLatency, ASIOlong* outputLatency) override;
  ASIOError getBufferSize(ASIOlong* minSize, ASIOlong* maxSize, ASIOlong* preferredSize,
                          ASIOlong* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getClockSources(ASIOClockSource* clocks, ASIOlong* numSources) override;
  ASIOError setClockSource(ASIOlong reference) override;
  ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOlong numChannels, ASIOlong bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError future(ASIOlong selector, void* opt) override;
  ASIOError outputReady() override;

  // The class factory's creation function.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

 private:
  // The driver this filter forwards to: the process's, while this filter holds it.
  IASIO* driver() const;

  ASIOCallbacks filterCallbacks_;
  int driverLoaded_ = 0;  // some load succeeded during construction
  bool holder_ = false;   // this filter holds the process's driver
};

// Names of the device-specific drivers tried at construction, in order; the last that loads stays.
inline constexpr const char* kFilterDriverNames[] = {"ORVANE ASIO Device (old)", "ORVANE ASIO Device (Bulk)",
                                                     "ORVANE ASIO Device (Isoch)"};
