// The isochronous ASIO driver object on a machine with scripted isochronous devices, and a small host
// whose callbacks record what the driver hands it. The test thread moves the device one period at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "asio/common/settings_events.h"
#include "asio/iso/iso_driver.h"
#include "tests/asio/iso/host_record.h"
#include "tests/asio/iso/iso_fixture.h"

namespace testing_iso {


class DriverMachine : public IsoMachine {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new driver object (one reference); null when the factory refuses.
  CZolAsioDriver* Create();
  void Release(CZolAsioDriver*& driver);
  // Buffers for the given input and output channels, in that order; the host fills the outputs with Pattern.
  ASIOError CreateBuffers(CZolAsioDriver* driver, std::vector<int> inputs, std::vector<int> outputs,
                          ASIOlong frames);
  static void WriteSettings(std::uint32_t rate, std::uint32_t index = 7);
  static std::uint32_t StoredRate();
  // Waits until the host saw `n` switches (or reset requests), on the host's record, not on time; a wait
  // past the hang guard's limit ends the program with a message.
  static void WaitSwitches(int n);
  static void WaitResets(std::size_t n);

  std::vector<ASIOBufferInfo> infos_;
  CZolAsioDriver* driver_ = nullptr;
};

}  // namespace testing_iso
