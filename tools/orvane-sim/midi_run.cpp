/*
 * Runs the MIDI scenario end to end and prints one labeled line per finding. It boots the
 * simulated machine and installs the bulk driver for the hardware id of a loopback MIDI device. It
 * then plugs the device, finds the port of the "Midi" subdevice and prints that filter's pins and
 * node chains. For each cable it writes a fixed byte sequence and compares what comes back, then
 * unplugs the device and checks that the driver unloaded with no leaked pool blocks or IRPs and
 * that the verifier never stopped. Only a boot or install failure returns 1 at once; other
 * failures go through one lambda that keeps the first reason, so later stages still run and print.
 */
#include "tools/orvane-sim/midi_run.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/fixtures.h"
#include "sim/devices/uac/midi_device.h"
#include "sim/hosts/midi_client.h"
#include "sim/machine/machine.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/report.h"

namespace orvane_sim {

namespace {

// Left-aligns the label in ten columns so every report value starts in the same column; an empty
// label indents a continuation line.
void Print(const char* label, const std::string& text) { std::printf("%-10s %s\n", label, text.c_str()); }

// Two uppercase hex digits per byte, separated by single spaces, so {0x90, 0x3C} gives "90 3C"; an
// empty vector gives "(none)" rather than an empty field. `item` holds the two digits and the
// terminator.
std::string HexBytes(const std::vector<UCHAR>& bytes) {
  std::string text;
  char item[4];
  for (UCHAR b : bytes) {
    std::snprintf(item, sizeof item, "%02X", b);
    text += (text.empty() ? "" : " ") + std::string(item);
  }
  return text.empty() ? "(none)" : text;
}

// Keeps only packets whose first byte has `cable` in its high four bits, so a packet starting 0x19
// belongs to cable 1 and one starting 0x09 to cable 0. Each kept packet prints as its hex bytes,
// with packets separated by commas.
std::string HexPackets(const std::vector<sim::uac::MidiPacket>& packets, ULONG cable) {
  std::string text;
  for (const auto& p : packets) {
    if (static_cast<ULONG>(p[0] >> 4) != cable) continue;
    text += (text.empty() ? "" : ", ") + HexBytes({p.begin(), p.end()});
  }
  return text.empty() ? "(none)" : text;
}

// Running status, a system-exclusive message split over packets, and a real-time byte inside a message.
const std::vector<UCHAR> kWritten = {0x90, 0x3C, 0x64, 0x3E, 0x64,                          //
                                     0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7,  //
                                     0x80, 0x3C, 0xF8, 0x00};
// What comes back: running status spelled out, the real-time byte ahead of the message it interrupted.
const std::vector<UCHAR> kReadBack = {0x90, 0x3C, 0x64, 0x90, 0x3E, 0x64,                          //
                                      0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7,  //
                                      0xF8, 0x80, 0x3C, 0x00};

// Used for both the render and capture cable counts of the simulated device, and as the number of
// cables the run opens and checks.
constexpr UCHAR kCables = 2;

// Bridge pins are named by flow alone; every other pin is reported as streaming, render when data
// flows in and capture otherwise.
const char* PinKind(const KSPIN_DESCRIPTOR& pin) {
  const bool in = pin.DataFlow == KSPIN_DATAFLOW_IN;
  if (pin.Communication == KSPIN_COMMUNICATION_BRIDGE) return in ? "bridge in" : "bridge out";
  return in ? "render streaming" : "capture streaming";
}

// Prints each pin, then one line per connection that leaves a filter pin, following ToNode links
// until a hop returns to the filter.
void PrintFilter(const PCFILTER_DESCRIPTOR& filter) {
  for (ULONG p = 0; p < filter.PinCount; ++p)
    Print(p == 0 ? "filter:" : "", "pin " + std::to_string(p) + " " + PinKind(PcFilterPin(filter, p)->KsPinDescriptor));
  std::string connections;
  auto end = [](ULONG node, ULONG pin) {
    return node == PCFILTER_NODE ? "pin " + std::to_string(pin) : "node " + std::to_string(node);
  };
  for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = filter.Connections[i];
    if (c.FromNode != PCFILTER_NODE) continue;  // one line per chain, from its filter pin
    std::string chain = end(c.FromNode, c.FromNodePin);
    ULONG node = c.ToNode;
    // The walk is capped at ConnectionCount steps so a cycle among nodes cannot loop forever. At
    // each node the first connection leaving it is followed, so only the first branch of a node
    // with several outgoing connections is shown.
    for (ULONG step = 0; step < filter.ConnectionCount && node != PCFILTER_NODE; ++step) {
      chain += " -> node " + std::to_string(node);
      for (ULONG j = 0; j < filter.ConnectionCount; ++j) {
        if (filter.Connections[j].FromNode != node) continue;
        node = filter.Connections[j].ToNode;
        // Only the last hop back to the filter is named by its pin; inner nodes are appended on
        // the next pass of the outer loop.
        if (node == PCFILTER_NODE) chain += " -> " + end(node, filter.Connections[j].ToNodePin);
        break;
      }
    }
    Print("", chain);
  }
  Print("", std::to_string(filter.NodeCount) + " nodes, " + std::to_string(filter.ConnectionCount) +
                " connections");
}

}  // namespace

int RunMidi(const Options& options) {
  // Turns echo on for --trace but never turns off an echo that is already enabled.
  platform::trace::SetEcho(options.trace || platform::trace::Echo());
  std::string failure;
  // Keeps only the first failure; later stages still run, so their output still appears in the
  // report.
  auto failWith = [&failure](const std::string& why) {
    if (failure.empty()) failure = why;
  };

  sim::machine::Machine machine(MachineOptionsFor(options));
  std::string detail;
  if (!NT_SUCCESS(machine.Boot(&detail))) {
    std::fprintf(stderr, "orvane-sim: cannot boot: %s\n", detail.c_str());
    return 1;
  }
  Print("machine:", detail);

  sim::devices::DeviceIdentity identity;
  // Without --id, the device uses the fixture bulk-audio vendor and product ids.
  identity.vendorId = options.vendorId.value_or(sim::devices::fixtures::kBulkAudioVendorId);
  identity.productId = options.productId.value_or(sim::devices::fixtures::kBulkAudioProductId);
  const platform::usb::UsbSpeed speed = options.speed.value_or(platform::usb::UsbSpeed::Full);
  sim::uac::MidiSpec spec;
  spec.renderCables = spec.captureCables = kCables;
  auto device = sim::uac::MakeMidiDevice(spec, speed, identity);
  // Loopback makes the device send back on MIDI IN what it receives on MIDI OUT, which the
  // read-back comparison depends on.
  device->SetLoopback(true);
  USB_DEVICE_DESCRIPTOR descriptor{};
  // The descriptor is read before installing because the service is registered for the last
  // hardware id that HardwareIds derives from it.
  platform::usb::ReadDeviceDescriptor(*device, &descriptor);
  NTSTATUS status = machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(),
                                              {platform::usb::HostController::HardwareIds(descriptor).back()});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the driver service (%s)\n", StatusText(status).c_str());
    return 1;
  }
  PDEVICE_OBJECT pdo = machine.Plug(device);
  Print("plugged:", "a USB MIDI function, " + std::to_string(kCables) + " embedded jacks each way, " +
                        platform::usb::SpeedName(speed) + " speed, looping its MIDI OUT back to MIDI IN");
  // Echoes the driver's trace lines from parsing, start and subdevice installation, with the
  // prefix cut off and status numbers given their names.
  for (const char* prefix : {"ParseMidiInterface: ", "StartDevice: ", "InstallSubdevices: "})
    for (const auto& line : TraceLinesStartingWith(prefix)) Print("start:", NameStatuses(line.substr(std::string(prefix).size())));

  platform::km::pnp::DeviceInfo info{};
  PUNKNOWN port = nullptr;
  // A null PDO, a device PnP does not know, or a failed start all count as not started; port then
  // stays null, and every later stage that needs it is skipped.
  if (pdo == nullptr || !platform::km::pnp::FindDevice(pdo, &info) || !NT_SUCCESS(info.startStatus)) {
    failWith("the device did not start");
  } else {
    for (const auto& s : platform::portcls::Subdevices(IoGetAttachedDevice(pdo))) {
      Print("subdevice:", std::string(s.name.begin(), s.name.end()));
      // Only the subdevice named "Midi" supplies the port; the others are just listed.
      if (s.name == u"Midi") port = s.port;
    }
    if (port == nullptr) failWith("no \"Midi\" subdevice");
  }
  platform::portcls::PortView view{};
  if (port != nullptr && platform::portcls::ViewPort(port, &view) && view.descriptor != nullptr)
    PrintFilter(*view.descriptor);

  // The port test in the loop condition skips every cable when no Midi subdevice was found.
  for (ULONG cable = 0; port != nullptr && cable < kCables; ++cable) {
    const std::string label = "cable " + std::to_string(cable) + ":";
    // A fresh client for each cable, opened on that cable of the port and closed before the next.
    sim::hosts::MidiClient client;
    status = client.Open(port, cable);
    if (!NT_SUCCESS(status)) {
      failWith("cable " + std::to_string(cable) + " did not open (" + StatusText(status) + ")");
      // A cable that fails to open is recorded as a failure, and the next cable is still tried.
      continue;
    }
    client.Write(kWritten);
    // Asks for at least as many bytes as the expected reply holds, because the check below
    // compares the whole sequence, order included.
    const std::vector<UCHAR> read = client.ReadAtLeast(kReadBack.size());
    Print(label.c_str(), "wrote       " + HexBytes(kWritten));
    // Received and Sent hold the device's packets for all cables; HexPackets keeps only this
    // cable's.
    Print("", "device got  " + HexPackets(device->Received(), cable));
    Print("", "device sent " + HexPackets(device->Sent(), cable));
    Print("", "read back   " + HexBytes(read));
    if (read != kReadBack) failWith("cable " + std::to_string(cable) + " read back other bytes");
    client.Close();
  }

  machine.Unplug(device);
  Print("removed:", "device unplugged");
  // The unload record is taken right after the unplug; its leak counts are judged only when the
  // driver is no longer loaded.
  const auto unload = platform::km::pnp::LastUnload();
  if (platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    failWith("the driver stayed loaded after its last device left");
  } else if (unload.leakedPoolBlocks != 0 || unload.leakedIrps != 0) {
    failWith("the driver left " + std::to_string(unload.leakedPoolBlocks) + " pool blocks and " +
             std::to_string(unload.leakedIrps) + " IRPs behind");
  } else {
    Print("driver:", "unloaded, nothing left behind");
  }
  // Verifier stops are counted after shutdown, so a stop during teardown also fails the run.
  machine.Shutdown();
  if (machine.VerifierStops() != 0) failWith("the verifier stopped " + std::to_string(machine.VerifierStops()) + " times");
  else Print("verifier:", "clean");
  Print("verdict:", failure.empty() ? "pass" : "fail: " + failure);
  // 0 when nothing failed, 1 otherwise, matching the verdict line above.
  return failure.empty() ? 0 : 1;
}

}  // namespace orvane_sim
