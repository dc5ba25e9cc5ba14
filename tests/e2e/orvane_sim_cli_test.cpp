// The command line of ./run: its options, its report and its exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/devices/uac/iso_models.h"
#include "tests/e2e/sim_command.h"

namespace {

using Result = e2e::SimResult;

Result RunSim(const std::string& arguments) { return e2e::RunSimCommand(arguments); }

size_t Lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

std::string ModelFile(const std::string& name) {
  return std::string(ORVANE_FIXTURES_DIR) + "/devices/" + name;
}
std::string RealDeviceFile(const std::string& name) {
  return std::string(ORVANE_SOURCE_DIR) + "/tests/sim/devices/real-devices/" + name;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(OrvaneSimCli, HelpListsTheOptions) {
  const Result result = RunSim("--help");
  EXPECT_EQ(result.exitCode, 0);
  for (const char* option : {"--state", "--os", "--speed", "--id", "--fresh", "--trace", "--help", "--device",
                             "--rates", "--serial", "--device-options", "--seconds", "--no-stream", "--wav", "--iso"})
    EXPECT_NE(result.output.find(option), std::string::npos) << option;
  for (const auto& model : sim::uac::models::kIsoModels)
    EXPECT_NE(result.output.find(std::string(model.name) + ": " + model.description), std::string::npos)
        << model.name;
  for (const auto& model : sim::uac::models::kModels)
    EXPECT_NE(result.output.find(std::string(model.name) + ".bin: " + model.description), std::string::npos)
        << model.name;
}

TEST(OrvaneSimCli, BadOptionsGetOneLineAndExitTwo) {
  const char* cases[] = {"--bogus",   "--speed warp", "--speed",    "--os 5.1", "--id 12345:1",
                         "--id 1209", "--state",      "--help=yes", "extra",
                         "--iso",     "--iso uac2-stereo"};
  for (const char* arguments : cases) {
    const Result result = RunSim(arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments;
    EXPECT_EQ(Lines(result.output), 1u) << arguments << ": " << result.output;
    EXPECT_EQ(result.output.rfind("orvane-sim: ", 0), 0u) << arguments;
  }
}

TEST(OrvaneSimCli, MainJobReportsAndEndsClean) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-cli-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  struct Case {
    std::string arguments;
    std::string speed;
    std::string choice;
  };
  const Case cases[] = {
      // The flow of the main job; streaming at real time is checked by the engine's own tests, where the
      // data do not depend on how busy the machine running the tests is.
      {"--no-stream --speed super", "super speed", "generic device class"},
      {"--no-stream --speed full --os 6.1", "full speed", "generic device class"},
      {"--no-stream --id 3A7D:0102", "high speed", "model C device class"},
  };
  for (const auto& c : cases) {
    const Result result = RunSim("--state " + folder.string() + " " + c.arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    for (const std::string& expected :
         {std::string("UsbAudio!DriverEntry"), std::string("margins:"), c.speed, c.choice,
          std::string("(started)"), std::string("adapter:"), std::string("subdevice:"),
          std::string("asio:      registered \"ORVANE ASIO Device\""),
          std::string("asio:      registered \"ORVANE ASIO Device (Bulk)\""),
          std::string("device unplugged"), std::string("UsbAudio!DriverUnload"),
          std::string("nothing left behind"), std::string("verifier:  clean")}) {
      EXPECT_NE(result.output.find(expected), std::string::npos) << c.arguments << ": " << expected << "\n"
                                                                 << result.output;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "machine.reg"));
  std::filesystem::remove_all(folder);
}

// --device: the driver's model of a device file, then the device through the machine.
TEST(OrvaneSimCli, MidiFunctionCarriesEveryCableThereAndBack) {
  const Result result = RunSim("--machine-clock --midi");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (const char* expected :
       {"start:     interface 1, 2 render and 2 capture cables", "subdevice: Midi", "pin 7 bridge out",
        "pin 0 -> node 0 -> node 6 -> pin 6", "device got  19 90 3C 64, 19 90 3E 64, 14 F0 43 10",
        "read back   90 3C 64 90 3E 64 F0 43 10 4C 00 00 7E 00 F7 F8 80 3C 00", "driver:    unloaded, nothing left behind",
        "verifier:  clean", "verdict:   pass"})
    EXPECT_TRUE(Has(result.output, expected)) << expected << "\n" << result.output;
  EXPECT_FALSE(Has(result.output, "{212EC5C4")) << result.output;
}

TEST(OrvaneSimCli, DeviceFileReportsWhatTheDriverMadeOfIt) {
  struct Case {
    std::string arguments;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      // Class 2.0: the clock sources answer the rates given, behind a selector.
      {"--device " + ModelFile("uac2-stereo.bin") + " --rates 44100,96000 --serial S-1",
       {"class:     USB Audio Class 2.0",
        "ClockSource(16) clock source",
        "ranges 44100 96000",
        "ClockSelector(18) clock selector, inputs ClockSource(16) ClockSource(17), input 1 selected",
        "IT(1) terminal type 0x0101 (USB streaming), 2 channels, clock ClockSelector(18)",
        "Feature(2) feature unit, from IT(1), 3 channels (master included): mute, volume",
        "OT(3) terminal type 0x0301 (SPEAKER), from Feature(2)",
        "interface: 1 render, terminal IT(1), 5 alternate settings",
        "alt 0: zero bandwidth",
        "alt 2: 2 channels, 24 bits in 3-byte slots, bulk OUT endpoint 0x01 of 512 bytes",
        "interface: 2 capture, terminal OT(6)",
        "bulk IN endpoint 0x81",
        "render:    PCM, 2 channels, 16 bits, 44100 Hz",
        "PCM, 2 channels, 32 bits, 96000 Hz",
        "capture:   PCM, 2 channels, 16 bits, 44100 Hz",
        "rates:     44100 to 96000 Hz",
        "filter:    4 pins, 6 nodes, 8 connections, records of 144 and 144 bytes",
        "pin:       0 USB streaming, in, sink",
        "pin:       1 SPEAKER, out, bridge, 1 data range",
        "node:      3 VOLUME of Feature(2)",
        "connection: pin 0 -> node 3",
        "connection: node 1 -> pin 1",
        "plugged:   the device of the file (3A7D:0201), high speed",
        "(started)"},
       {"48000 Hz", "model:"}},
      // Class 1.0: rates come from the descriptors; --rates has nothing to say to it.
      {"--device " + ModelFile("uac1-stereo.bin") + " --rates 96000",
       {"class:     USB Audio Class 1.0", "IT(1) terminal type 0x0101 (USB streaming), 2 channels",
        "render:    PCM, 2 channels, 16 bits, 32000 Hz", "full speed", "(started)"},
       {"96000 Hz", ", clock "}},
      {"--device " + ModelFile("uac2-render-only.bin"),
       {"capture:   no streaming interface", "filter:    2 pins", "(started)"},
       {"interface: 2"}},
      // The bus speed of the file's device can be overridden; row A's ids choose its device class.
      {"--device " + ModelFile("uac2-32ch.bin") + " --speed high",
       {"3A7E:0001, high speed", "model A device class", "PCM, 32 channels, 24 bits, 48000 Hz", "(started)"},
       {}},
      // A real device's dump with the standard audio class goes to the isochronous driver's model, then
      // into that driver alone: it starts, and the driver unloads clean when the device leaves.
      {"--device " + RealDeviceFile("uac2-hs-async-dac-1.bin"),
       {"picked:    the isochronous driver (AudioControl interface of the audio class, 01)",
        "installed: service orvane_audio_iso", "plugged:   the device of the file (", ", high speed, isochronous",
        "(started)", "removed:   the device of the file unplugged",
        "driver:    the isochronous driver unloaded (\"UsbAudio!DriverUnload\"), nothing left behind",
        "verdict:   pass (nothing streamed: --no-stream)"},
       {"service orvane_audio_blk", "not plugged", "its AudioControl interface is of the standard audio class",
        "ignored:"}},
      // Its MIDI interface's header counts the endpoints too, so the driver finds no MIDI function there.
      {"--device " + RealDeviceFile("midi-fs-only-1.bin"),
       {"midi:      a MIDIStreaming interface, not usable by the driver", "verdict:   pass"},
       {"MIDI function on interface"}},
      // What a declined device makes moot is named, not silently dropped.
      {"--device " + RealDeviceFile("midi-fs-only-1.bin") + " --rates 48000 --seconds 2",
       {"ignored:   --rates, --seconds: the driver declines the device", "verdict:   pass"},
       {"stream:"}},
      // A device of the isochronous driver takes --seconds; only the WAV files are not written for it.
      {"--device " + RealDeviceFile("uac1-fs-headset-sync-1.bin") + " --rates 48000 --seconds 2",
       {"(started)", "verdict:   pass"},
       {"stream:", "ignored:"}},
      {"--device " + RealDeviceFile("uac1-fs-headset-sync-1.bin") + " --seconds 2 --wav /nonexistent",
       {"ignored:   --wav: the isochronous stage writes no WAV files", "(started)", "verdict:   pass"},
       {"--seconds,"}},
      // One the isochronous driver's model declines is not plugged; what streaming would use is named.
      {"--device " + RealDeviceFile("uac2-hs-async-headphone-amp-1.bin") + " --seconds 2",
       {"plugged:   not plugged: the isochronous driver's model declined the device",
        "ignored:   --seconds: nothing streams on a device the driver declines"},
       {"installed:"}},
  };
  for (const auto& c : cases) {
    const Result result = RunSim("--no-stream " + c.arguments);
    EXPECT_EQ(result.exitCode, 0) << c.arguments << "\n" << result.output;
    for (const std::string& expected : c.expected)
      EXPECT_TRUE(Has(result.output, expected)) << c.arguments << ": " << expected << "\n" << result.output;
    for (const std::string& absent : c.absent)
      EXPECT_FALSE(Has(result.output, absent)) << c.arguments << ": " << absent << "\n" << result.output;
    EXPECT_TRUE(Has(result.output, "verifier:  clean")) << c.arguments << "\n" << result.output;
  }
}

// Every real device's dump through the runner: the driver each goes to and what that driver's model makes
// of it. The isochronous ones its model accepts are plugged into that driver, start and unload clean.
TEST(OrvaneSimCli, RealDeviceDumpsEachGoToTheirDriver) {
  struct Case {
    std::string file;
    std::string options;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const std::string iso = "picked:    the isochronous driver (AudioControl interface of the audio class, 01)";
  const Case cases[] = {
      {"uac2-hs-async-dac-1.bin",
       "--rates 44100,48000,88200,96000,176400,192000,352800,384000,705600,768000",
       {iso, "capture:   no streaming interface",
        "ClockSelector(40) clock selector, inputs ClockSource(41), input 1 selected (not asked: one input)",
        "rates:     44100 48000 88200 96000 176400 192000 352800 384000 705600 768000: render 2 channels 32 bits",
        "render:    PCM, 2 channels, 32 bits, 44100-384000 Hz", "PCM, 2 channels, 24 bits, 44100-384000 Hz",
        "alt 3: raw data, 2 channels", "no subformat, 2 channels, 32 bits, 44100-384000 Hz",
        "implicit:  no", "timing:    explicit feedback from feedback endpoint 0x81, a packet every 4 ms"},
       {"interface: 2"}},
      {"uac2-hs-async-headphone-amp-1.bin", "",
       {iso, "model:     declined by Init (0xC00000BB STATUS_NOT_SUPPORTED): AudioControl header claims",
        "verdict:   pass (the isochronous driver's model declined the device; nothing plugged)"},
       {"class:"}},
      {"uac2-hs-clock-selector-midi-1.bin", "",
       {iso, "midi:      a MIDIStreaming interface, ignored: the isochronous driver has no MIDI function",
        "implicit:  yes", "timing:    implicit: render packets follow the captured ones",
        "one every 8 microframes (bInterval 4)"},
       {"MIDI function on interface"}},
      {"uac2-hs-implicit-fb-34ch-1.bin", "--rates 48000",
       {iso, "render:    PCM, 34 channels, 24 bits, 48000 Hz", "PCM, 18 channels, 24 bits, 48000 Hz",
        "PCM, 10 channels, 24 bits, 48000 Hz", "capture:   PCM, 34 channels, 24 bits, 48000 Hz", "implicit:  yes",
        "timing:    implicit"},
       {}},
      {"uac2-hs-multiclock-8ch-adaptive-1.bin", "",
       {iso, "interface: 4 render, terminal IT(10), 13 alternate settings",
        "interface: 1 capture, terminal OT(13), 10 alternate settings",
        "interface: 6 render, terminal IT(12), 10 alternate settings (not used: the first of its direction serves)",
        "PCM, 8 channels, 32 bits, 44100-48000 Hz", "timing:    rate pattern (the endpoint follows the host's clock)"},
       {"implicit:  yes", "other, "}},
      {"uac2-hs-explicit-and-implicit-fb-1.bin", "",
       {iso, "implicit:  yes", "timing:    implicit: render packets follow the captured ones (feedback endpoint 0x84"},
       {}},
      {"uac1-fs-headset-async-fb-1.bin", "--speed full",
       {iso, "full speed", "rates:     44100: render 2 channels 16 bits, capture 2 channels 16 bits",
        "feedback endpoint 0x83 (its bSynchAddress) of 3 bytes, bInterval 1, bRefresh 5",
        "(feedback endpoint 0x83, a packet every 32 ms, 12 bytes a transfer, opened, not used)"},
       {}},
      {"uac1-fs-headset-sync-1.bin", "--speed full",
       {iso, "render:    PCM, 2 channels, 16 bits, 8000-48000 Hz", "capture:   PCM, 1 channels, 16 bits, 16000 Hz",
        "implicit:  yes"},
       {}},
      {"uac1-fs-adaptive-multirate-1.bin", "",
       {iso, "alt 3: format type 3", "render:    PCM, 2 channels, 16 bits, 32000-96000 Hz",
        "capture:   PCM, 2 channels, 16 bits, 8000-96000 Hz"},
       {"other, "}},
      {"uac1-hs-async-fb-dup-ep-1.bin", "",
       {iso, "high speed", "interface: 1 render, terminal IT(1), 3 alternate settings",
        "isochronous OUT endpoint 0x06 of 294 bytes, bInterval 4, asynchronous",
        "one every 8 microframes (bInterval 4)"},
       {"alt 3:"}},
      {"uac1-fs-continuous-rate-1.bin", "",
       {iso, "alt 1: PCM, 1 channels, 8 bits in 1-byte slots, 6400-48000 Hz",
        "render:    PCM, 1 channels, 16 bits, 6400-48000 Hz", "capture:   PCM, 1 channels, 16 bits, 6400-48000 Hz"},
       {"8 bits, 6400"}},
      {"midi-fs-only-1.bin", "",
       {"picked:    the bulk driver (no AudioControl interface: no audio function)", "verdict:   pass"},
       {"class:"}},
  };
  for (const auto& c : cases) {
    const Result result = RunSim("--no-stream --device " + RealDeviceFile(c.file) + " " + c.options);
    EXPECT_EQ(result.exitCode, 0) << c.file << "\n" << result.output;
    for (const std::string& expected : c.expected)
      EXPECT_TRUE(Has(result.output, expected)) << c.file << ": " << expected << "\n" << result.output;
    for (const std::string& absent : c.absent)
      EXPECT_FALSE(Has(result.output, absent)) << c.file << ": " << absent << "\n" << result.output;
    // Clean: the report ran, the verifier saw nothing, nothing refused what it was given.
    EXPECT_FALSE(Has(result.output, "did not run")) << c.file << "\n" << result.output;
    EXPECT_TRUE(Has(result.output, "verifier:  clean")) << c.file << "\n" << result.output;
  }
}

// The driver is picked by ids before the AudioControl class: the isochronous model-table device whose
// function is under the vendor class goes to the isochronous driver, a vendor-class device of other ids to
// the bulk driver.
TEST(OrvaneSimCli, ModelTableIdsPickTheIsochronousDriverBeforeTheClass) {
  const auto file = std::filesystem::temp_directory_path() / ("orvane-iso-" + std::to_string(::getpid()) + ".bin");
  {
    auto device = sim::uac::models::MakeIsoPacketHeaderDevice(platform::usb::UsbSpeed::High);
    std::ofstream out(file, std::ios::binary);
    for (const std::vector<UCHAR>& part : {device->DeviceDescriptor(), device->ConfigurationDescriptor(0)})
      out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
  }
  const Result iso = RunSim("--no-stream --device " + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(iso.exitCode, 0) << iso.output;
  for (const char* expected :
       {"picked:    the isochronous driver (3A80:0105 is in its model table)",
        "a device of its model table (vendor-class interfaces, every interface configured, per-packet headers)",
        "class:     USB Audio Class 2.0", "implicit:  yes", "verifier:  clean"})
    EXPECT_TRUE(Has(iso.output, expected)) << expected << "\n" << iso.output;
  const Result bulk = RunSim("--no-stream --device " + ModelFile("uac2-stereo.bin"));
  EXPECT_TRUE(Has(bulk.output, "picked:    the bulk driver (AudioControl interface of the vendor class, FF)"))
      << bulk.output;
}

// Isochronous devices stream for real: Windows audio through the audio engine's client, then the private
// channel duplex, on real time, beside the bulk device or alone. Every stage runs, the device starts and
// the driver unloads leaving nothing behind.
TEST(OrvaneSimCli, IsochronousDevicesStreamWindowsAudioAndThePrivateChannel) {
  const auto file = std::filesystem::temp_directory_path() / ("orvane-iso-run-" + std::to_string(::getpid()) + ".bin");
  {
    auto device = sim::uac::models::MakeIsoUac2FeedbackDevice(platform::usb::UsbSpeed::High);
    std::ofstream out(file, std::ios::binary);
    for (const std::vector<UCHAR>& part : {device->DeviceDescriptor(), device->ConfigurationDescriptor(0)})
      out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
  }
  struct Case {
    std::string arguments;
    std::vector<std::string> expected;
  };
  const std::string duplex = "; capture pin ";
  const std::string busy = "second ACQUIRE: error 170 (busy, as it must be)";
  const std::string channel = "private channel: 48000 Hz, 256 frames: ";
  const std::string unloaded = "driver:    the isochronous driver unloaded (\"UsbAudio!DriverUnload\"), nothing left behind";
  const Case cases[] = {
      // A ready-made model beside the bulk device: both drivers serve at once.
      {"--iso iso-uac2-feedback",
       {"installed: service orvane_audio_blk", "installed: service orvane_audio_iso",
        "plugged:   iso-uac2-feedback (3A80:0102), high speed, isochronous", duplex, busy, channel, "stop ok",
        "round trip: ", unloaded, "removed:   device unplugged"}},
      {"--iso iso-implicit", {"plugged:   iso-implicit (3A80:0103), high speed", duplex, busy, channel}},
      // The same device from its descriptors, in the isochronous driver alone.
      // Alone on a fresh registry: the installation still registers the ASIO drivers the host stage loads.
      {"--device " + file.string(),
       {"plugged:   the device of the file (3A80:0102)", "(started)", duplex, busy, channel, unloaded,
        "asio:      registered \"ORVANE ASIO Device\"", "asio:      \"ORVANE ASIO Device\" loaded"}},
      // A render-only device: nothing comes back, and the channel says it streams one way only.
      {"--device " + RealDeviceFile("uac2-hs-async-dac-1.bin") + " --rates 44100,48000",
       {"plugged:   the device of the file (", "data:      render only: nothing comes back to check",
        "private channel: not streamed duplex: the device streams one way only", unloaded}},
  };
  for (const auto& c : cases) {
    const Result result = RunSim("--seconds 0.5 " + c.arguments);
    for (const std::string& expected : c.expected)
      EXPECT_TRUE(Has(result.output, expected)) << c.arguments << ": " << expected << "\n" << result.output;
    // The data's verdict depends on how busy the machine is (the manual-clock tests judge it); what
    // ran, the start and the clean unload do not.
    EXPECT_TRUE(Has(result.output, "packets:   render 0x01: ")) << c.arguments << "\n" << result.output;
    for (const char* absent : {"fail: the isochronous driver", "fail: the device did not start", ", left "})
      EXPECT_FALSE(Has(result.output, absent)) << c.arguments << ": " << absent << "\n" << result.output;
    EXPECT_TRUE(Has(result.output, "verifier:  clean")) << c.arguments << "\n" << result.output;
  }
  std::filesystem::remove(file);
}

// A device whose capture runs on a clock of its own while render locks to the host slips a frame of its
// loopback every 10,000 at 100 ppm: on the machine clock, where nothing comes late, every gap each stage
// hears is put down to that, and to no count from before a stream, its stop or a stream the panel ended.
TEST(OrvaneSimCli, GapsOfATwoClockDeviceNameItsClocks) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-two-clocks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const Result result =
      RunSim("--state " + folder.string() + " --fresh --machine-clock --seconds 2 --iso iso-packet-header-two-clocks");
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(Has(result.output, "verdict:   pass")) << result.output;
  std::istringstream lines(result.output);
  int stages[3] = {};
  const char* const kStages[] = {"glitch:    Windows audio: ", "glitch:    private channel: ", "glitch:    ASIO host: "};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("glitch:", 0) != 0) continue;
    for (int i = 0; i < 3; ++i) stages[i] += line.rfind(kStages[i], 0) == 0;
    const size_t cause = line.find(": the device's capture clock runs 100 ppm from its render clock: its loop "
                                   "between them held ");
    EXPECT_NE(cause, std::string::npos) << line;
    if (cause != std::string::npos) {
      EXPECT_EQ(line.find(';', cause), std::string::npos) << "nothing else fell behind: " << line;
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_GT(stages[i], 0) << kStages[i] << "\n" << result.output;
}

TEST(OrvaneSimCli, BadDeviceInputGetsOneLineAndExitTwo) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-dev-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto write = [&folder](const std::string& name, const std::string& bytes) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  std::ifstream in(ModelFile("uac2-stereo.bin"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 100u);
  const std::string truncated = write("truncated.bin", whole.substr(0, whole.size() - 7));
  const std::string shortDevice = write("short.bin", whole.substr(0, 10));
  const std::string garbage = write("garbage.bin", std::string(64, '\x5A'));
  const std::string empty = write("empty.bin", "");
  const std::string badOptions = write("bad.options", "rates = 44100\nspeed = warp\n");
  const std::string large = write("large.bin", whole + std::string(64 * 1024, '\0'));
  const std::string fifo = (folder / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string arguments;
    std::string says;  // a part of the one line
  };
  const Case cases[] = {
      {"--device " + (folder / "missing.bin").string(), "missing.bin"},
      {"--device " + truncated, "truncated.bin"},
      {"--device " + shortDevice, "short.bin"},
      {"--device " + garbage, "garbage.bin"},
      {"--device " + empty, "empty.bin"},
      // Not a descriptors file at all: read nothing (a FIFO would block, /dev/zero never ends).
      {"--device " + folder.string(), "a folder, not a file"},
      {"--device " + fifo, "fifo.bin: not a regular file"},
      {"--device /dev/zero", "/dev/zero: not a regular file"},
      {"--device " + large, "large.bin: larger than 64 KiB"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --device-options /dev/zero", "/dev/zero: not a regular"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --device-options " + folder.string(), "a folder"},
      {"--seconds 0", "--seconds"},
      {"--seconds soon", "--seconds"},
      {"--device", "--device needs a value"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --rates 44100,abc", "--rates"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --rates ''", "--rates"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --serial ''", "serial"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --device-options " + badOptions, "bad.options:2"},
      {"--device " + ModelFile("uac2-stereo.bin") + " --id 1209:0001", "--id does not go with --device"},
      {"--rates 44100", "--rates goes with --device"},
      {"--serial X", "--serial goes with --device"},
  };
  for (const auto& c : cases) {
    const Result result = RunSim(c.arguments);
    EXPECT_EQ(result.exitCode, 2) << c.arguments << "\n" << result.output;
    EXPECT_EQ(Lines(result.output), 1u) << c.arguments << ": " << result.output;
    EXPECT_EQ(result.output.rfind("orvane-sim: ", 0), 0u) << c.arguments << ": " << result.output;
    EXPECT_TRUE(Has(result.output, c.says)) << c.arguments << ": " << result.output;
  }
  std::filesystem::remove_all(folder);
}

// Every ready-made model streams the directions it has and the run passes; a device without 44,100 Hz is
// installed at a rate it takes. One second of streaming is enough to see data cross both ways.
TEST(OrvaneSimCli, ReadyMadeModelsStreamAndPass) {
  struct Case {
    std::string arguments;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"--device " + ModelFile("uac2-stereo.bin"),
       {"format:    render pin 0: 44100 Hz 2 ch 16-bit PCM (extensible); capture pin 3: 44100 Hz 2 ch 16-bit",
        "buffer:    render 17640 bytes (4410 frames, 100.0 ms), 2 notifications",
        "stream:    44100 Hz both ways for 1 s: Windows 2 ch 16-bit, the device 2 ch 16-bit",
        "latency:   render to capture "}},
      {"--device " + ModelFile("uac2-stereo.bin") + " --rates 48000",
       {"InitialSampleRate 48000 (the device has no 44100 Hz)", "stream:    48000 Hz both ways"}},
      // Full speed, class 1.0: many small capture transfers, each of which must reach Windows in order.
      {"--device " + ModelFile("uac1-stereo.bin"),
       {"stream:    44100 Hz both ways for 1 s: Windows 2 ch 16-bit, the device 2 ch 16-bit",
        "data:      intact"}},
      {"--device " + ModelFile("uac2-render-only.bin"),
       {"stream:    44100 Hz render for 1 s: Windows 2 ch 24-bit", "capture 0 (0 bytes)"}},
  };
  for (const auto& c : cases) {
    // On the machine clock: the verdict judges the data, not how busy the machine running the tests is.
    const Result result = RunSim("--machine-clock --seconds 1 " + c.arguments);
    EXPECT_EQ(result.exitCode, 0) << c.arguments << "\n" << result.output;
    for (const std::string& expected : c.expected)
      EXPECT_TRUE(Has(result.output, expected)) << c.arguments << ": " << expected << "\n" << result.output;
    // The verdict is the last line, and the usb block is printed once.
    EXPECT_TRUE(Has(result.output, "\nverdict:   pass")) << c.arguments << "\n" << result.output;
    EXPECT_EQ(result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1, 9), "verdict: ")
        << result.output;
    const size_t usb = result.output.find("usb:       device ");
    EXPECT_EQ(result.output.find("usb:       device ", usb + 1), std::string::npos) << result.output;
  }
}

// --wav writes what Windows audio played and recorded as WAV files a person can open.
TEST(OrvaneSimCli, WavFilesHoldWhatWasPlayedAndRecorded) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-wav-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const Result result = RunSim("--machine-clock --seconds 1 --wav " + (folder / "run").string());
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(Has(result.output, "wav:       " + (folder / "run" / "played.wav").string())) << result.output;
  for (const char* name : {"played.wav", "recorded.wav"}) {
    std::ifstream in(folder / "run" / name, std::ios::binary);
    std::string head(12, '\0');
    in.read(head.data(), 12);
    EXPECT_EQ(head.substr(0, 4), "RIFF") << name;
    EXPECT_EQ(head.substr(8, 4), "WAVE") << name;
    // About a second of 44.1 kHz stereo 16-bit audio.
    EXPECT_GT(std::filesystem::file_size(folder / "run" / name), 44100u * 4 / 2) << name;
  }
  std::filesystem::remove_all(folder);
}

// A deliverable that crashes takes only the run's child process with it: the report printed so far stays,
// even with standard output going to a file, and the last line is the verdict naming the stage, the signal
// and where it happened, whether a sanitizer built in ends the child by the signal or by an exit code of
// its own. ORVANE_SIM_CRASH_STAGE makes the named stage crash as it starts.
TEST(OrvaneSimCli, ACrashInAStageStillEndsWithTheVerdict) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    std::string stage;
    std::string arguments;
    std::string printedBefore;  // a line the run printed before the stage
    std::string sanitizer;      // the address sanitizer's options for the run; empty: as launched
  };
  const Case cases[] = {
      {"ASIO host", "--seconds 0.5", "asio:      registered \"ORVANE ASIO Device\"", ""},
      {"bulk driver start", "--no-stream", "installed: service orvane_audio_blk", ""},
      {"bulk driver start", "--no-stream", "installed: service orvane_audio_blk", "abort_on_error=1"},
      {"bulk driver start", "--no-stream", "installed: service orvane_audio_blk", "abort_on_error=0"},
      {"isochronous ASIO host", "--seconds 0.5 --iso iso-uac2-feedback", "private channel: 48000 Hz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sanitizer);
    const auto report = folder / "report.txt";
    const std::string sanitizer = c.sanitizer.empty() ? "" : "ASAN_OPTIONS='" + c.sanitizer + "' ";
    const std::string command = sanitizer + "ORVANE_SIM_CRASH_STAGE='" + c.stage + "' " + ORVANE_SIM_PATH + " " +
                                c.arguments + " >" + report.string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ifstream in(report);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.stage << ": status " << status << "\n" << output;
    EXPECT_TRUE(Has(output, c.printedBefore)) << c.stage << "\n" << output;
    const std::string verdict = "verdict:   fail: " + c.stage + " stage died: SIGSEGV (Segmentation fault) in ";
    const size_t at = output.rfind("\nverdict:");
    ASSERT_NE(at, std::string::npos) << c.stage << "\n" << output;
    EXPECT_EQ(output.substr(at + 1, verdict.size()), verdict) << output.substr(at + 1);
    EXPECT_TRUE(Has(output.substr(at), "CrashForTest")) << output.substr(at + 1);
    EXPECT_EQ(output.find('\n', at + 1), output.size() - 1) << "the verdict is the last line\n" << output;
  }
  std::filesystem::remove_all(folder);
}

// What an earlier run left in the state folder changes no verdict: a state file that does not read is bad
// input that names the way out, and --no-coinstaller installs without co-installers even where an earlier
// run registered them.
TEST(OrvaneSimCli, TheStateFolderDecidesNoVerdict) {
  const auto folder = std::filesystem::temp_directory_path() / ("orvane-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "machine.reg") << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Sys\n\"x\"=dword:zz\n";
  const Result garbled = RunSim("--no-stream --state " + folder.string());
  EXPECT_EQ(garbled.exitCode, 2) << garbled.output;
  EXPECT_EQ(Lines(garbled.output), 1u) << garbled.output;
  EXPECT_TRUE(Has(garbled.output, "machine.reg") && Has(garbled.output, "--fresh")) << garbled.output;

  const Result first = RunSim("--no-stream --fresh --state " + folder.string());
  EXPECT_EQ(first.exitCode, 0) << first.output;
  const Result without = RunSim("--no-stream --no-coinstaller --state " + folder.string());
  EXPECT_EQ(without.exitCode, 0) << without.output;
  EXPECT_TRUE(Has(without.output, "driver:    not loaded: ")) << without.output;
  EXPECT_TRUE(Has(without.output, "verdict:   pass (--no-coinstaller: Windows' class driver won the device)"))
      << without.output;
  std::filesystem::remove_all(folder);
}

}  // namespace
