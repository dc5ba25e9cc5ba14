// A simulated ASIO host application: it runs in its own simulated process, loads a driver by CLSID and
// drives it the way the chosen host profile does, from one control thread of that process. While the
// driver streams, the host writes a counting pattern to every output, checks that what comes back on the
// inputs continues without a gap, checks the sample positions, and measures the intervals between buffer
// switches on the machine clock. A host can also be killed: its process ends without releasing anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32/process.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/asio_host_profiles.h"
#include "sim/hosts/pattern_follower.h"

namespace sim::hosts {

struct AsioHostOptions {
  AsioHostProfile profile = AsioHostProfile::PortAudio;
  CLSID clsid{};  // null: the installed driver named `driverName`, found as hosts find drivers
  std::u16string driverName = u"ORVANE ASIO Device";
  double sampleRate = 48000;
  ASIOlong bufferSize = 0;  // 0: the driver's preferred size
  // Quirks of particular hosts, switched on one by one.
  bool skipOutputReadyOnLast = false;         // no outputReady in the switch that asks to stop
  std::uint64_t stopInsideCallbackAfter = 0;  // > 0: calls stop() from inside that buffer switch
  bool callsBeforeInit = false;               // getChannels, stop, disposeBuffers before init
  // A device without outputs sends its own tagged frames (sample_tags.h) of this layout: the inputs, in
  // channel order, are checked as those frames. Empty: not checked so.
  sim::streaming::TagLayout deviceTags;
};

struct AsioHostReport {
  bool created = false;
  CLSID clsid{};  // the class the host created
  bool initialized = false;
  bool prepared = false;
  std::string driverName;
  std::string errorMessage;
  ASIOlong driverVersion = 0;
  ASIOlong inputs = 0, outputs = 0;
  ASIOlong minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
  ASIOlong inputLatency = 0, outputLatency = 0;
  std::vector<double> supportedRates;
  std::vector<ASIOSampleType> channelTypes;  // inputs, then outputs
  ASIOlong bufferSize = 0;
  bool outputReadySupported = false;
  std::vector<ASIOError> beforeInitResults;
  std::uint64_t callbacks = 0;
  std::uint64_t timeInfoCallbacks = 0;
  std::vector<std::int64_t> intervals;  // machine-clock ticks (100 ns) between buffer switches
  std::uint64_t samplesChecked = 0;
  std::uint64_t dataErrors = 0;  // every break in the pattern, a gap of silence included
  // The breaks told apart (PatternFollower): silence, or a jump ahead to frames never seen, is a gap (late
  // or lost data, a glitch); a frame that goes back, or the jump returning from it, is wrong data.
  std::uint64_t gaps = 0;
  std::uint64_t gapSamples = 0;
  std::uint64_t skippedFrames = 0;  // frames the inputs jumped over without silence
  std::uint64_t wrongData = 0;
  // The first few wrong samples, each told in full: where, what came, what was expected.
  std::vector<std::string> wrongSamples;
  // Frames from a pattern frame leaving an output to its return on the same-numbered input (the first
  // one seen): input stream position minus output stream position; -1 until a frame came back.
  std::int64_t roundTripFrames = -1;
  // The inputs checked as the device's tagged frames (deviceTags), when asked for.
  std::optional<sim::streaming::TagCheckReport> deviceFrames;
  std::uint64_t positionErrors = 0;  // switches whose sample position is not the host's count of frames
  // The first reported position minus the host's count, and the switches whose difference was another.
  std::int64_t positionLead = 0;
  std::uint64_t positionShifts = 0;
  std::uint64_t callbacksAfterStop = 0;
  std::vector<ASIOlong> messages;  // asioMessage selectors received
  int resetRequests = 0;
  std::vector<double> rateChanges;
};

class AsioHost {
 public:
  AsioHost(std::shared_ptr<platform::win32::Process> process, AsioHostOptions options);
  ~AsioHost();
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // Creation, init and the profile's whole open sequence up to createBuffers.
  bool Open();
  bool Start();
  // Waits until at least `count` buffer switches have been checked; false when the stream stopped first.
  bool WaitForCallbacks(std::uint64_t count);
  bool Stop();
  // The profile's close path: stop if it does so, disposeBuffers, Release.
  void Close();
  // Ends the host's process as a crash would: nothing is stopped, disposed or released.
  void Kill();

  AsioHostReport Report() const;
  platform::win32::Process& GetProcess() { return *process_; }
  IASIO* Driver() const { return driver_; }
  // Runs `fn` on the host's control thread (the thread every driver call of the host comes from).
  void Run(const std::function<void()>& fn);

  // Mean, smallest and largest interval between buffer switches, in machine ticks.
  static void IntervalStats(const std::vector<std::int64_t>& intervals, double* mean, std::int64_t* min,
                            std::int64_t* max);

 private:
  struct Channel {
    bool isInput;
    ASIOlong number;
    std::uint8_t* halves[2];
    unsigned sampleBytes;  // of the channel's sample type
  };
  bool OpenOnControlThread();
  void CloseOnControlThread();
  void ControlLoop();
  void* SysHandle() const;
  void BufferSwitch(ASIOlong index, ASIOTime* time);
  void NotePosition(std::uint64_t reported, std::uint64_t expected);  // under lock_
  ASIOlong Message(ASIOlong selector, ASIOlong value);
  static void OnBufferSwitch(ASIOlong index, ASIOBool direct);
  static void OnSampleRateDidChange(ASIOSampleRate rate);
  static ASIOlong OnAsioMessage(ASIOlong selector, ASIOlong value, void* message, double* opt);
  static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* time, ASIOlong index, ASIOBool direct);
  static AsioHost* ForCurrentProcess();

  std::shared_ptr<platform::win32::Process> process_;
  AsioHostOptions options_;
  const AsioHostTraits& traits_;
  IASIO* driver_ = nullptr;
  void* library_ = nullptr;  // the library a host without COM loaded itself
  ASIOCallbacks callbacks_{};
  std::vector<Channel> channels_;
  std::vector<size_t> inputOrder_;  // channels_ indices of the inputs, by channel number
  std::optional<sim::streaming::TagChecker> deviceFrames_;
  std::vector<std::uint8_t> interleaved_;
  bool running_ = false;
  bool comInitialized_ = false;
  bool killed_ = false;

  // Control thread: commands queue here and run one at a time.
  std::mutex queueLock_;
  std::deque<std::function<void()>> queue_;
  void* queueEvent_ = nullptr;  // HANDLE in the host's process
  bool quit_ = false;
  std::shared_ptr<platform::win32::Thread> controlThread_;

  // Stream state, shared with the driver's callback thread.
  mutable std::mutex lock_;
  std::condition_variable progress_;
  AsioHostReport report_;
  std::uint64_t written_ = 0;             // frames written to the outputs
  std::vector<PatternFollower> followers_;  // per channel; inputs only
  std::int64_t lastSwitch_ = -1;
  bool positionSeen_ = false;
  bool stopRequested_ = false;
};

}  // namespace sim::hosts
