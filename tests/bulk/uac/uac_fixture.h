// Common ground of the USB Audio Class model's tests: a device model plugged into the simulated bus, the
// driver's CUSBAudioCL on its PDO (the real USB layer below it), and readers for the wire and the model.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/bulk/filter_descriptor.h"
#include "drivers/bulk/usb_audio_device.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_builder.h"
#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace uac_test {

using platform::usb::CompletionMode;
using platform::usb::HostController;
using platform::usb::PlugOptions;
using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using platform::usb::WireRecord;
using sim::devices::Bytes;
using sim::devices::ControlFault;
using sim::devices::RequestMatch;
using sim::devices::SimUsbDevice;
using sim::uac::AltSpec;
using sim::uac::ClockOptions;
using sim::uac::FuControls;
using sim::uac::UacDevice;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;
namespace models = sim::uac::models;

// A device from a function builder, under the generic vendor id (no per-model class).
std::shared_ptr<UacDevice> Assemble(const UacFunctionBuilder& function, UsbSpeed speed,
                                    USHORT productId = models::kProductUac2Stereo);
// A plain device serving `configuration` exactly as given (no audio function behind it: class requests
// go to a handler the test sets, or stall).
std::shared_ptr<SimUsbDevice> RawDevice(Bytes configuration, UsbSpeed speed);

// Byte surgery on a configuration: replaces the first class-specific interface descriptor of `subtype`
// (and entity id `id`, when given) with `replacement`, keeping wTotalLength of the configuration and of
// the AudioControl header in step. With `streaming` only AudioStreaming descriptors (the n-th one when
// `skip` is n) are looked at. Returns false when no such descriptor exists.
bool ReplaceClassDescriptor(Bytes& configuration, UCHAR subtype, std::optional<UCHAR> id,
                            const Bytes& replacement, bool streaming = false, int skip = 0);

// Setup packets as the driver sends them.
SetupPacket ClassGet(UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity, USHORT length,
                     UCHAR interfaceNumber = models::kControlInterface);
SetupPacket ClassSet(UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity, USHORT length,
                     UCHAR interfaceNumber = models::kControlInterface);
SetupPacket SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
SetupPacket SetConfiguration(UCHAR value);
SetupPacket GetDescriptor(UCHAR type, UCHAR index, USHORT length);

// A class 2.0 RANGE answer of 4-byte subranges: count, then {min, max, res} each.
Bytes RangeAnswer(USHORT count, const std::vector<UacSubrange>& subranges);
Bytes Le32(ULONG value);

// Entity names in list order ("IT(1)").
std::vector<std::string> EntityNames(CUSBAudioCL& audio);

class UacTest : public blk_test::DriverTest {
 protected:
  void TearDown() override;

  // Plugs the model and makes the driver's device object for it (not yet initialised).
  CUSBAudioCL& Plug(std::shared_ptr<SimUsbDevice> device, UsbAudioModel model = UsbAudioModel::Base,
                    CompletionMode mode = CompletionMode::Dpc);
  NTSTATUS Init(PULONG midi = nullptr);
  // Init and Start, both required to succeed; the wire is cleared afterwards.
  void Ready();

  std::vector<SetupPacket> Wire();
  std::vector<WireRecord> Records();
  void ClearWire();

  SimUsbDevice& Device() { return *device_; }
  // The audio function of a UacDevice model (null for a raw device).
  sim::uac::UacFunction* Function();
  CUSBAudioCL& Audio() { return *audio_; }

  std::unique_ptr<HostController> bus_;
  std::shared_ptr<SimUsbDevice> device_;
  std::unique_ptr<CUSBAudioCL> audio_;
};

}  // namespace uac_test
