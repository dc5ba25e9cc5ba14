// The driver's open channels (in practice the selected device) under one lock. Each operation runs over
// all of them in order, rolling back where the kernel's state machine needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "asio/iso/device_channel.h"

class CAsioDeviceSet {
 public:
  CAsioDeviceSet();
  ~CAsioDeviceSet();
  CAsioDeviceSet(const CAsioDeviceSet&) = delete;
  CAsioDeviceSet& operator=(const CAsioDeviceSet&) = delete;

  int openDevice(const WCHAR* path, const WCHAR* instanceId, const WCHAR* description);
  void closeAll();
  int acquireAll();
  int releaseAll();
  int prepareAll(std::uint32_t frames, std::uint32_t bytesPerSample, std::uint32_t capture,
                 std::uint32_t playback, std::uint32_t percent, std::uint16_t format);
  int unprepareAll();
  int startAll();
  int stopAll();
  int setRingReadyAll();
  int pingAll();
  int setRateAll(std::uint32_t rate);
  int getAbortedAll();
  int alignPositions();
  int readHalfAll(std::uint32_t i);
  // onStreamThread: see CAsioDeviceChannel::writeHalf.
  int writeHalfAll(std::uint32_t i, bool onStreamThread);
  int waitHalfAll(std::uint32_t i, HANDLE quitEvent);
  int cancelIoAll();
  int cancelIoEveryThreadAll();
  // Until every half's request has completed (see CAsioDeviceChannel).
  void waitHalvesIdleAll();
  void fillSilenceAll();
  // Nonzero when a write of any channel failed in its completion routine since the last call.
  int takeWriteErrorAll();
  int getPowerStateAll(BOOL* on);
  int getLatenciesAll(std::uint32_t frames, std::uint32_t* inputOut, std::uint32_t* outputOut,
                      std::uint32_t percent = 0);
  int dsdSupportedAll();
  std::uint32_t totalInputChannels();
  std::uint32_t totalOutputChannels();
  std::uint32_t minBits();
  std::pair<std::uint32_t, std::uint32_t> commonRange();
  // Throws std::out_of_range when no channel holds globalIndex.
  std::pair<std::uint32_t, std::uint32_t> locateChannel(bool isInput, std::uint32_t globalIndex);
  void getChannelName(bool isInput, std::uint32_t globalIndex, char* name);

  // The stream's copies reach the halves directly; the stream thread holds no set lock while it copies.
  std::size_t size() const { return channels.size(); }
  CAsioDeviceChannel& at(std::size_t i) { return *channels[i]; }

  CRITICAL_SECTION lock{};
  bool lockInitialised = false;
  std::vector<std::unique_ptr<CAsioDeviceChannel>> channels;

 private:
  template <class Transfer>
  int issueAll(const Transfer& transfer);
  template <class Run, class Undo>
  int allOrUndo(Run&& run, Undo&& undo);
};
