// The calls a host goes on making on a driver it holds without a stream, in a host's order and each by
// name, for tests that check what every one of them answers after something went wrong underneath.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"

namespace asio_test {

class HeldDriverCalls {
 public:
  struct Call {
    std::string name;
    std::function<ASIOError()> run;
  };

  // `currentRate` is the rate the driver runs at, `otherRate` one it does not; buffers of `frames` for
  // outputs 0 and 1.
  HeldDriverCalls(IASIO* driver, ASIOSampleRate currentRate, ASIOSampleRate otherRate, ASIOlong frames,
                  ASIOCallbacks* callbacks)
      : infos_{{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}} {
    calls_ = {
        {"getChannels", [=, this] { return driver->getChannels(&a_, &b_); }},
        {"getLatencies", [=, this] { return driver->getLatencies(&a_, &b_); }},
        {"getBufferSize", [=, this] { return driver->getBufferSize(&a_, &b_, &c_, &d_); }},
        {"canSampleRate", [=] { return driver->canSampleRate(currentRate); }},
        {"setSampleRate to the rate it has", [=] { return driver->setSampleRate(currentRate); }},
        {"setSampleRate to another", [=] { return driver->setSampleRate(otherRate); }},
        {"getChannelInfo", [=, this] { return driver->getChannelInfo(&info_); }},
        {"start", [=] { return driver->start(); }},
        {"stop", [=] { return driver->stop(); }},
        {"disposeBuffers", [=] { return driver->disposeBuffers(); }},
        {"createBuffers",
         [=, this] { return driver->createBuffers(infos_.data(), 2, frames, callbacks); }},
    };
  }
  HeldDriverCalls(const HeldDriverCalls&) = delete;
  HeldDriverCalls& operator=(const HeldDriverCalls&) = delete;

  const std::vector<Call>& calls() const { return calls_; }

 private:
  ASIOlong a_ = 0, b_ = 0, c_ = 0, d_ = 0;
  ASIOChannelInfo info_{};
  std::vector<ASIOBufferInfo> infos_;
  std::vector<Call> calls_;
};

}  // namespace asio_test
