#include "tests/asio/iso/driver_fixture.h"

#include "asio/common/settings_store.h"
#include "platform/win32/windows.h"

namespace testing_iso {

namespace {

void Fill(ASIOlong index) {
  HostRecord& h = Host();
  const int n = h.switches.load();
  std::vector<std::int32_t> inputs;
  int outputNumber = 0;
  for (int k = 0; k < h.bufferCount; ++k) {
    auto* samples = static_cast<std::int32_t*>(h.buffers[k].buffers[index]);
    if (h.buffers[k].isInput) {
      inputs.insert(inputs.end(), samples, samples + h.frames);
      continue;
    }
    for (ASIOlong f = 0; f < h.frames; ++f)
      samples[f] = Pattern(outputNumber, static_cast<std::int64_t>(n) * h.frames + f);
    ++outputNumber;
  }
  {
    std::lock_guard g(h.lock);
    h.indexes.push_back(index);
    h.inputs.push_back(std::move(inputs));
  }
  if (h.onSwitch) h.onSwitch(n);
  {
    std::lock_guard g(h.lock);
    ++h.switches;
  }
  h.changed.notify_all();
}

void OnSwitch(ASIOlong index, ASIOBool) { Fill(index); }

ASIOTime* OnSwitchTimeInfo(ASIOTime* time, ASIOlong index, ASIOBool) {
  {
    std::lock_guard g(Host().lock);
    const ASIOSamples& p = time->timeInfo.samplePosition;
    Host().positions.push_back(static_cast<double>(p.hi) * 4294967296.0 + p.lo);
    Host().timeFlags.push_back(time->timeInfo.flags);
  }
  Fill(index);
  return time;
}

ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  HostRecord& h = Host();
  switch (selector) {
    case kAsioEngineVersion:
      return h.engineVersion;
    case kAsioSupportsTimeInfo:
      return h.timeInfo;
    case kAsioResetRequest: {
      {
        std::lock_guard g(h.lock);
        h.resetReasons.push_back(h.driver != nullptr ? h.driver->resetReason() : 0);
      }
      h.changed.notify_all();
      return 1;
    }
    default:
      return 0;
  }
}

ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, OnSwitchTimeInfo};

}  // namespace

HostRecord& Host() {
  static auto* host = new HostRecord();
  return *host;
}

ASIOCallbacks* HostCallbacks() { return &callbacks; }

void DriverMachine::SetUp() {
  IsoMachine::SetUp();
  CRegUtil2 settings;
  settings.createDefaults();
  HostRecord& h = Host();
  std::lock_guard g(h.lock);
  h.resetReasons.clear();
  h.indexes.clear();
  h.positions.clear();
  h.timeFlags.clear();
  h.inputs.clear();
  h.buffers = nullptr;
  h.bufferCount = 0;
  h.engineVersion = 2;
  h.timeInfo = 0;
  h.onSwitch = nullptr;
  h.switches = 0;
  h.driver = nullptr;
}

void DriverMachine::TearDown() {
  if (driver_ != nullptr) Release(driver_);
  Host().onSwitch = nullptr;
  IsoMachine::TearDown();
}

CZolAsioDriver* DriverMachine::Create() {
  HRESULT hr = S_OK;
  CUnknown* unknown = CZolAsioDriver::CreateInstance(nullptr, &hr);
  if (unknown == nullptr) return nullptr;
  void* object = nullptr;
  unknown->NonDelegatingQueryInterface(CLSID_OrvaneAsioIso, &object);
  auto* driver = static_cast<CZolAsioDriver*>(static_cast<IASIO*>(object));
  Host().driver = driver;
  return driver;
}

void DriverMachine::Release(CZolAsioDriver*& driver) {
  if (Host().driver == driver) Host().driver = nullptr;
  driver->Release();
  driver = nullptr;
}

ASIOError DriverMachine::CreateBuffers(CZolAsioDriver* driver, std::vector<int> inputs,
                                       std::vector<int> outputs, ASIOlong frames) {
  infos_.clear();
  for (int c : inputs) infos_.push_back({ASIOTrue, c, {nullptr, nullptr}});
  for (int c : outputs) infos_.push_back({ASIOFalse, c, {nullptr, nullptr}});
  HostRecord& h = Host();
  h.buffers = infos_.data();
  h.bufferCount = static_cast<int>(infos_.size());
  h.frames = frames;
  return driver->createBuffers(infos_.data(), static_cast<ASIOlong>(infos_.size()), frames, HostCallbacks());
}

void DriverMachine::WriteSettings(std::uint32_t rate, std::uint32_t index) {
  CRegUtil2 settings;
  settings.setSamplingRate(rate);
  settings.setBufferSizeIndex(index);
}

std::uint32_t DriverMachine::StoredRate() { return CRegUtil2().getSamplingRate(); }

void DriverMachine::WaitSwitches(int n) {
  std::unique_lock g(Host().lock);
  Host().changed.wait(g, [&] { return Host().switches.load() >= n; });
}

void DriverMachine::WaitResets(std::size_t n) {
  std::unique_lock g(Host().lock);
  Host().changed.wait(g, [&] { return Host().resetReasons.size() >= n; });
}

}  // namespace testing_iso
