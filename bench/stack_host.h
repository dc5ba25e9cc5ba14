// The ASIO host of the stack benchmarks and what it measures. It plays the counting pattern of the
// simulated hosts (sim/hosts/pattern_follower.h) on every output and finds it again on the first input,
// which gives the round trip (input stream position minus output stream position of the frame that came
// back), and hands each filled output over with outputReady as the simulated hosts' default profile does
// (the driver's reported latencies assume it); it counts buffer switches and the CPU time of its own
// callback. A window covers one measured
// stretch; everything it reports happened inside it.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bench/cpu_time.h"
#include "platform/asio/asio.h"
#include "platform/km/dpc_interrupt.h"
#include "sim/hosts/asio_host_profiles.h"
#include "sim/hosts/pattern_follower.h"
#include "tools/orvane-sim/late_switch.h"

namespace bench {

class StackHost {
 public:
  struct Window {
    std::uint64_t switches = 0;
    double callbackCpu = 0;             // seconds
    std::vector<double> intervalsUs;    // between consecutive switches
    std::vector<std::int64_t> roundTrips;  // frames, one per switch whose first input carried the pattern
    Window& operator+=(const Window& o) {
      switches += o.switches;
      callbackCpu += o.callbackCpu;
      intervalsUs.insert(intervalsUs.end(), o.intervalsUs.begin(), o.intervalsUs.end());
      roundTrips.insert(roundTrips.end(), o.roundTrips.begin(), o.roundTrips.end());
      return *this;
    }
  };

  // The profile of the simulated hosts' default, whose driver calls this host makes.
  static const sim::hosts::AsioHostTraits& Traits() {
    return sim::hosts::TraitsOf(sim::hosts::AsioHostProfile::PortAudio);
  }
  // The answer to the driver's asioMessage: the profile's engine version, nothing else offered.
  static ASIOlong Message(ASIOlong selector) {
    return selector == kAsioEngineVersion ? Traits().engineVersion : 0;
  }

  // The buffers createBuffers filled, and their sample types from the driver; probes outputReady.
  void Prepare(IASIO* driver, ASIOBufferInfo* buffers, int count, ASIOlong frames) {
    std::lock_guard guard(lock_);
    driver_ = driver;
    outputReady_ = sim::hosts::CallsOutputReady(Traits(), driver->outputReady() == ASE_OK);
    channels_.clear();
    for (int i = 0; i < count; ++i) {
      ASIOChannelInfo info{};
      info.channel = buffers[i].channelNum;
      info.isInput = buffers[i].isInput;
      const unsigned bytes = driver->getChannelInfo(&info) == ASE_OK ? sim::hosts::PatternSampleBytes(info.type) : 4;
      channels_.push_back({&buffers[i], bytes});
    }
    frames_ = frames;
    switches_ = 0;
    measuring_ = false;
  }

  void BeginWindow() {
    std::lock_guard guard(lock_);
    window_ = {};
    last_ = {};
    measuring_ = true;
  }
  Window EndWindow() {
    std::lock_guard guard(lock_);
    measuring_ = false;
    return std::move(window_);
  }

  void Switch(ASIOlong index) {
    const double cpuStart = ThreadCpuSeconds();
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t position = static_cast<std::int64_t>(switches_) * frames_;
    std::int64_t roundTrip = -1;
    bool inputSeen = false;
    for (const Channel& c : channels_) {
      auto* bytes = static_cast<std::uint8_t*>(c.info->buffers[index]);
      if (c.info->isInput) {
        if (inputSeen) continue;
        inputSeen = true;
        const std::int64_t wrap = std::int64_t{1} << sim::hosts::PatternFrameBits(c.bytes);
        for (ASIOlong f = 0; f < frames_; ++f) {
          const std::int32_t v = sim::hosts::ReadPatternSample(bytes + static_cast<size_t>(f) * c.bytes, c.bytes);
          if (v == 0) continue;
          // Output frame k went out at output stream position k - 1 (the pattern starts at 1).
          const std::int64_t sent = static_cast<std::int64_t>(sim::hosts::PatternFrame(v)) - 1;
          roundTrip = ((position + f - sent) % wrap + wrap) % wrap;
          break;
        }
        continue;
      }
      for (ASIOlong f = 0; f < frames_; ++f)
        sim::hosts::WritePatternSample(bytes + static_cast<size_t>(f) * c.bytes, c.bytes,
                                       sim::hosts::PatternSample(static_cast<std::uint64_t>(position + f + 1),
                                                                 c.info->channelNum));
    }
    if (outputReady_) driver_->outputReady();
    ++switches_;
    std::lock_guard guard(lock_);
    if (!measuring_) return;
    ++window_.switches;
    if (last_ != std::chrono::steady_clock::time_point{})
      window_.intervalsUs.push_back(std::chrono::duration<double, std::micro>(now - last_).count());
    last_ = now;
    if (roundTrip >= 0) window_.roundTrips.push_back(roundTrip);
    window_.callbackCpu += ThreadCpuSeconds() - cpuStart;
  }

 private:
  struct Channel {
    ASIOBufferInfo* info;
    unsigned bytes;
  };
  std::mutex lock_;
  std::vector<Channel> channels_;
  IASIO* driver_ = nullptr;
  bool outputReady_ = false;
  ASIOlong frames_ = 0;
  std::uint64_t switches_ = 0;  // since Prepare; the stream thread's alone
  bool measuring_ = false;
  Window window_;
  std::chrono::steady_clock::time_point last_{};
};

// CPU seconds per layer over a measured stretch: the process (without the benchmark thread), the device
// model's own work, the platform's service threads outside DPC routines, the host's callback; the driver
// is what remains (its threads and DPCs, the simulated bus's routines with them).
class CpuWindow {
 public:
  template <typename ModelSeconds>
  explicit CpuWindow(ModelSeconds model) {
    process_ = ProcessCpuSeconds();
    self_ = ThreadCpuSeconds();
    model_ = model();
    platform_ = platform::km::dpc::ServiceCpuSeconds();
  }
  struct Spent {
    double process = 0, model = 0, platform = 0, host = 0;
    double Driver() const { return process - model - platform - host; }
    Spent& operator+=(const Spent& o) {
      process += o.process;
      model += o.model;
      platform += o.platform;
      host += o.host;
      return *this;
    }
  };
  template <typename ModelSeconds>
  Spent End(ModelSeconds model, double host) const {
    Spent s;
    s.process = (ProcessCpuSeconds() - process_) - (ThreadCpuSeconds() - self_);
    s.model = model() - model_;
    s.platform = platform::km::dpc::ServiceCpuSeconds() - platform_;
    s.host = host;
    return s;
  }

 private:
  double process_ = 0, self_ = 0, model_ = 0, platform_ = 0;
};

// The counters both stack benchmarks report, per second of the device's audio. `transferUs` is the period
// of one of the device's capture transfers (0: none the switches wait for); late switches are told as the
// simulated hosts tell them.
template <typename State>
void ReportStack(State& state, const CpuWindow::Spent& cpu, double audioSeconds, double switchesDue,
                 const StackHost::Window& all, ASIOlong inputLatency, ASIOlong outputLatency, double nominalUs,
                 double transferUs) {
  const double a = audioSeconds > 0 ? audioSeconds : 1;
  state.counters["cpu_process_s_per_audio_s"] = cpu.process / a;
  state.counters["cpu_driver_s_per_audio_s"] = cpu.Driver() / a;
  state.counters["cpu_model_s_per_audio_s"] = cpu.model / a;
  state.counters["cpu_platform_s_per_audio_s"] = cpu.platform / a;
  state.counters["cpu_host_s_per_audio_s"] = cpu.host / a;
  state.counters["latency_in_frames"] = inputLatency;
  state.counters["latency_out_frames"] = outputLatency;
  const double reported = static_cast<double>(inputLatency) + static_cast<double>(outputLatency);
  state.counters["latency_reported_frames"] = reported;
  state.counters["switches_made"] = static_cast<double>(all.switches);
  state.counters["switches_due"] = switchesDue;
  state.counters["switches_made_per_due"] = switchesDue > 0 ? static_cast<double>(all.switches) / switchesDue : 0;
  const std::vector<double>& intervals = all.intervalsUs;
  if (!intervals.empty()) {
    double sum = 0;
    for (double v : intervals) sum += v;
    state.counters["switch_mean_us"] = sum / static_cast<double>(intervals.size());
    state.counters["switch_max_us"] = *std::max_element(intervals.begin(), intervals.end());
    constexpr double kTicksPerUs = 10;
    std::vector<std::int64_t> ticks;
    for (double v : intervals) ticks.push_back(static_cast<std::int64_t>(v * kTicksPerUs));
    state.counters["switches_late"] =
        static_cast<double>(orvane_sim::LateSwitches(ticks, nominalUs * kTicksPerUs, transferUs * kTicksPerUs));
  }
  std::vector<std::int64_t> trips = all.roundTrips;
  if (trips.empty()) return;
  std::sort(trips.begin(), trips.end());
  const double median = static_cast<double>(trips[trips.size() / 2]);
  state.counters["round_trip_frames"] = median;
  state.counters["round_trip_min_frames"] = static_cast<double>(trips.front());
  state.counters["round_trip_max_frames"] = static_cast<double>(trips.back());
  state.counters["round_trip_per_reported"] = reported > 0 ? median / reported : 0;
}

}  // namespace bench
