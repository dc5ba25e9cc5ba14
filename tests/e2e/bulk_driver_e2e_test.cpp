// The shipped driver on the simulated machine: installed as a service, loaded from its library when the
// device arrives, start reads the device through the USB layer (this fixture answers no class request, so
// it describes no format and gets no wave filter), then removal and unload leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/trace/trace_sink.h"
#include "sim/devices/fixtures.h"
#include "sim/machine/machine.h"

namespace {

using platform::usb::UsbSpeed;
using sim::machine::Machine;
using sim::machine::MachineOptions;
namespace fixtures = sim::devices::fixtures;
namespace pnp = platform::km::pnp;

// Searches everything the trace sink has recorded so far for the fragment, so a check passes
// wherever in the run the line was written.
bool Traced(const std::string& fragment) { return platform::trace::Contains(fragment); }

// Formats an id as four lowercase, zero-padded hex digits, as %04x gives them, so 0x3A7D becomes
// "3a7d" and 0x0201 becomes "0201"; the eight-byte buffer holds the four digits and the terminator
// with room to spare.
std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", v);
  return text;
}

// The defaults of Added and false stand when the device cannot be found, so a failed lookup never
// reads as Started or StartFailed.
struct PlugResult {
  NTSTATUS startStatus = STATUS_SUCCESS;
  pnp::DeviceState state = pnp::DeviceState::Added;
  bool loadedAfterStart = false;
};

// Boot, install, plug, look, unplug. The machine shuts down when it goes out of scope.
PlugResult PlugAndPull(Machine& machine, std::shared_ptr<sim::devices::SimUsbDevice> device) {
  PlugResult run;
  PDEVICE_OBJECT pdo = machine.Plug(device);
  // EXPECT rather than ASSERT, because an ASSERT can only return from a function that returns
  // void; a null device object skips the lookup below and leaves the defaults in place.
  EXPECT_NE(pdo, nullptr);
  pnp::DeviceInfo info{};
  if (pdo != nullptr && pnp::FindDevice(pdo, &info)) {
    run.startStatus = info.startStatus;
    run.state = info.state;
  }
  // Read while the device is still plugged in and after start has run, so it shows whether a
  // failed start already unloaded the driver.
  run.loadedAfterStart = pnp::IsDriverLoaded(sim::machine::kBulkServiceName);
  // The device is always unplugged before returning, so callers inspect a machine with no device
  // attached.
  machine.Unplug(device);
  return run;
}

TEST(BulkDriverEndToEnd, StartReadsTheDeviceAndStopsCleanlyAtEachSpeedAndVersion) {
  // The Windows version and bus speed for each pass; speedText is both the failure label and the
  // fragment the driver must trace for that speed.
  struct Case {
    ULONG major;
    ULONG minor;
    UsbSpeed speed;
    const char* speedText;
  };
  const Case cases[] = {
      {10, 0, UsbSpeed::High, "high speed"},  {10, 0, UsbSpeed::Super, "super speed"},
      {10, 0, UsbSpeed::Full, "full speed"},  {6, 1, UsbSpeed::High, "high speed"},
      {6, 2, UsbSpeed::Super, "super speed"},
  };
  for (const auto& c : cases) {
    // Labels every failure in this pass, for example "6.1, high speed".
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + ", " + c.speedText);
    MachineOptions options;
    options.osMajor = c.major;
    options.osMinor = c.minor;
    // A new machine for each pass, so each version boots, installs and unloads against its own
    // registry and driver state.
    Machine machine(options);
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(machine.InstallBulkDriver(), STATUS_SUCCESS);
    const PlugResult run = PlugAndPull(machine, fixtures::MakeBulkAudioDevice(c.speed));

    // A stack that fails to start is torn down, and a driver without devices is unloaded at once.
    EXPECT_FALSE(run.loadedAfterStart);
    // Start fails because this fixture describes no format: the filter descriptor cannot be built,
    // as the trace checked below confirms.
    EXPECT_EQ(run.startStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(run.state, pnp::DeviceState::StartFailed);
    EXPECT_TRUE(Traced("UsbAudio!DriverEntry"));
    // The identity as the driver's USB layer read it, and the class choice it made from it.
    EXPECT_TRUE(
        Traced("device " + Hex4(fixtures::kBulkAudioVendorId) + ":" + Hex4(fixtures::kBulkAudioProductId)));
    EXPECT_TRUE(Traced(c.speedText));
    EXPECT_TRUE(Traced("takes the generic device class"));
    EXPECT_TRUE(Traced("BuildFilterDescriptor: failed"));

    // Checked after the whole run: the unload record must show the unload routine ran and every
    // pool block, IRP and trace registration was given back.
    EXPECT_FALSE(pnp::IsDriverLoaded(sim::machine::kBulkServiceName));
    EXPECT_TRUE(Traced("UsbAudio!DriverUnload"));
    const auto unload = pnp::LastUnload();
    EXPECT_TRUE(unload.unloadRoutineCalled);
    EXPECT_EQ(unload.leakedPoolBlocks, 0u);
    EXPECT_EQ(unload.leakedIrps, 0u);
    EXPECT_EQ(unload.leakedTraceRegistrations, 0u);
    // Shutdown and the verifier count come last, so a stop raised anywhere in this pass is
    // counted.
    EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
    EXPECT_EQ(machine.VerifierStops(), 0u);
  }
}

TEST(BulkDriverEndToEnd, DriverReadsTheInstalledMarginTables) {
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(), STATUS_SUCCESS);
  // The start result is ignored: only the lines the driver traced while reading its parameters
  // matter here.
  PlugAndPull(machine, fixtures::MakeBulkAudioDevice());
  // The expected lines are built from the machine's example tables, field by field in the order
  // limit, multiplier, divisor, addend; SS class 0 entry 0 and HS class 2 entry 1 sample both
  // tables.
  const auto& ss = sim::machine::ExampleMarginFormulaSS().classes[0][0];
  const auto& hs = sim::machine::ExampleMarginFormulaHS().classes[2][1];
  EXPECT_TRUE(Traced("Margin Formula SS class 0 entry 0: limit " + std::to_string(ss.frameLimit) + " x " +
                     std::to_string(ss.multiplier) + " / " + std::to_string(ss.divisor) + " + " +
                     std::to_string(ss.addend)));
  EXPECT_TRUE(Traced("Margin Formula HS class 2 entry 1: limit " + std::to_string(hs.frameLimit) + " x " +
                     std::to_string(hs.multiplier) + " / " + std::to_string(hs.divisor) + " + " +
                     std::to_string(hs.addend)));
}

TEST(BulkDriverEndToEnd, ADeviceWithoutStringsCannotStart) {
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(), STATUS_SUCCESS);
  auto device = fixtures::MakeBulkAudioDevice();
  // A stall on the request for string descriptor 0, which in USB carries the list of language ids,
  // leaves the driver with no strings to read.
  device->AddFault(sim::devices::ControlFault::Stall(
      sim::devices::RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0)));
  const PlugResult run = PlugAndPull(machine, device);
  EXPECT_EQ(run.startStatus, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Traced("USB device init failed"));
  // No "takes the" line means init failed before any class was chosen.
  EXPECT_FALSE(Traced("takes the"));
  EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 0u);
  EXPECT_FALSE(pnp::IsDriverLoaded(sim::machine::kBulkServiceName));
}

TEST(BulkDriverEndToEnd, PerModelIdentitiesChooseTheirClass) {
  struct Case {
    USHORT vendor;
    USHORT product;
    const char* choice;
  };
  const Case cases[] = {
      {0x3A7D, 0x0101, "takes the model B device class"},
      {0x3A7D, 0x0103, "takes the model D device class"},
      {0x3A7E, 0x0001, "takes the model A device class and the model adapter"},
  };
  for (const auto& c : cases) {
    Machine machine;
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(machine.InstallBulkDriver(), STATUS_SUCCESS);
    PlugAndPull(machine, fixtures::MakeBulkAudioDevice(c.vendor, c.product));
    // The case's own text follows a failure, since this loop has no SCOPED_TRACE.
    EXPECT_TRUE(Traced(c.choice)) << c.choice;
    EXPECT_EQ(machine.VerifierStops(), 0u);
  }
}

TEST(BulkDriverEndToEnd, StateFolderKeepsTheRegistryBetweenBoots) {
  // The process id in the folder name keeps runs started at the same time apart, and the removal
  // makes the first boot find no state and report "fresh".
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  MachineOptions options;
  options.stateDirectory = folder.string();
  MarginFormulaTable edited{};
  // Fields in the order the trace prints them: limit 4321, multiplier 5, divisor 4, addend 3,
  // which the last check expects back as "limit 4321 x 5 / 4 + 3".
  edited.classes[1][0] = {4321, 5, 4, 3};
  {
    Machine first(options);
    std::string detail;
    ASSERT_EQ(first.Boot(&detail), STATUS_SUCCESS);
    EXPECT_NE(detail.find("fresh"), std::string::npos) << detail;
    ASSERT_EQ(first.InstallBulkDriver(), STATUS_SUCCESS);
    // A person edits the HS table in the state file between runs: here, straight in the registry.
    platform::registry::Key key;
    ASSERT_EQ(
        platform::registry::Tree().OpenKey(
            nullptr,
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvane_audio_blk\\Parameters", &key),
        STATUS_SUCCESS);
    ASSERT_EQ(
        platform::registry::Tree().SetValue(key, u"Margin Formula HS", REG_BINARY, &edited, sizeof(edited)),
        STATUS_SUCCESS);
    ASSERT_EQ(first.Shutdown(), STATUS_SUCCESS);
  }
  std::ifstream file(folder / "machine.reg");
  std::stringstream text;
  text << file.rdbuf();
  // Both the driver's Parameters key and the SS table must be in the saved file.
  EXPECT_NE(text.str().find("orvane_audio_blk\\Parameters]"), std::string::npos);
  EXPECT_NE(text.str().find("\"Margin Formula SS\"=hex:"), std::string::npos);

  Machine second(options);
  std::string detail;
  ASSERT_EQ(second.Boot(&detail), STATUS_SUCCESS);
  EXPECT_NE(detail.find("registry from"), std::string::npos) << detail;
  ASSERT_EQ(second.InstallBulkDriver(), STATUS_SUCCESS);  // keeps the edited table
  PlugAndPull(second, fixtures::MakeBulkAudioDevice());
  EXPECT_TRUE(Traced("Margin Formula HS class 1 entry 0: limit 4321 x 5 / 4 + 3"));
  EXPECT_EQ(second.Shutdown(), STATUS_SUCCESS);
  // Removed at the end as well as the start, so temp folders do not pile up between runs.
  std::filesystem::remove_all(folder);
}

}  // namespace
