// The Control Panel applet in Windows' Control Panel: its one entry, the messages it ignores, and the
// control-panel program it starts from the key that applies, with a stand-in program in place of the
// panel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/settings_keys.h"
#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ks/ksmedia.h"
#include "platform/trace/etw.h"
#include "sim/hosts/control_panel_shell.h"
#include "sim/machine/generic_class_driver.h"
#include "tests/platform/io/fake_bus.h"

namespace {

namespace reg = platform::registry;
namespace pnp = platform::km::pnp;

constexpr char16_t kProgramName[] = u"orvane_asio_cpl.exe";
constexpr char16_t kPanelPath[] = u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe";
constexpr char16_t kOtherPanelPath[] = u"C:\\Program Files\\ORVANE ASIO\\orvane_asio_cpl.exe";
// Holds a second panel path. The cases show it is used only when a device of the foreign service
// is present.
constexpr char16_t kAsioDeviceSetupKey[] = u"SOFTWARE\\ORVANE\\ORVANE ASIO Device Setup";

// The stand-in panel: a single instance; a second copy finds the first, activates it and ends.
struct StandIn {
  // lock guards every field below, and changed is notified whenever running or ended changes.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::u16string> images;
  std::vector<std::u16string> commandLines;
  std::vector<DWORD> flags;
  // Number of copies currently in their first-instance wait; only 0 or 1 occurs.
  int running = 0;
  // Copies that found a first copy already running and ended at once.
  int activations = 0;
  int ended = 0;
  // Set by the test to let the first copy return.
  bool quit = false;

  void Reset() {
    std::lock_guard guard(lock);
    images.clear();
    commandLines.clear();
    flags.clear();
    running = activations = ended = 0;
    quit = false;
  }

  // Runs in each started copy. It records the copy's image, command line and creation flags. The
  // first copy waits for quit; a copy started while one runs counts an activation and ends at
  // once. Both kinds raise ended.
  int Main(const std::u16string& commandLine) {
    auto& self = platform::win32::Process::Current();
    std::unique_lock guard(lock);
    images.push_back(self.ImagePath());
    commandLines.push_back(commandLine);
    flags.push_back(self.CreationFlags());
    if (running > 0) {
      ++activations;
    } else {
      ++running;
      // Wakes a test waiting for running == 1 before this copy blocks.
      changed.notify_all();
      changed.wait(guard, [&] { return quit; });
      --running;
    }
    ++ended;
    changed.notify_all();
    return 0;
  }
  template <class Pred>
  void WaitFor(Pred pred) {
    std::unique_lock guard(lock);
    changed.wait(guard, pred);
  }
};

// Creates the key under \Registry\Machine and writes the control-panel value there, with the exact
// bytes and type given.
void SetValue(const std::u16string& keyPath, ULONG type, const void* data, size_t bytes) {
  reg::Key key;
  ASSERT_EQ(reg::Tree().CreateKey(nullptr, u"\\Registry\\Machine\\" + keyPath, &key), STATUS_SUCCESS);
  ASSERT_EQ(reg::Tree().SetValue(key, kControlPanelValue, type, data, bytes), STATUS_SUCCESS);
}

void SetPath(const std::u16string& keyPath, const std::u16string& path, ULONG type = REG_SZ) {
  // The byte count includes the terminator: size + 1 characters of 2 bytes each.
  SetValue(keyPath, type, path.c_str(), (path.size() + 1) * sizeof(char16_t));
}

class Applet : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetTree();
    pnp::Reset();
    standIn_.Reset();
    platform::win32::RegisterProgram(kProgramName,
                                     [this](const std::u16string& line) { return standIn_.Main(line); });
  }
  void TearDown() override {
    // Each plugged device is taken off the bus, then reported surprise-removed, then removed.
    for (PDEVICE_OBJECT p : plugged_) {
      bus_.Unplug(p);
      pnp::DeviceSurpriseRemoved(p);
      pnp::DeviceRemoved(p);
    }
    plugged_.clear();
    platform::win32::UnregisterProgram(kProgramName);
    pnp::Reset();
    reg::ResetTree();
  }

  // A started device of `service` with one enabled audio interface.
  void PlugAudioDevice(const std::u16string& service) {
    pnp::DriverImage image;
    image.entry = sim::machine::GenericClassDriverEntry;
    // The hardware id uses the service's first four characters, so the two services tried below
    // get ids differing only in case.
    const std::u16string id = u"USB\\VID_1234&PID_" + service.substr(0, 4);
    // Binds the service and the generic class driver to that hardware id, so the arriving device
    // is started by that service.
    ASSERT_EQ(pnp::InstallService(service, image, {id}), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = bus_.NewPdo();
    ASSERT_EQ(pnp::DeviceArrived(pdo, {id}, id + u"\\1"), STATUS_SUCCESS);
    plugged_.push_back(pdo);
    UNICODE_STRING link{};
    // Registers an audio-category interface on the device and enables it. The symbolic link string
    // is freed once the interface is enabled.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, nullptr, &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);
  }

  StandIn standIn_;
  testing_bus::FakeBus bus_;
  std::vector<PDEVICE_OBJECT> plugged_;
};

TEST_F(Applet, ControlPanelListsOneEntryAndTheAppletIgnoresTheRest) {
  sim::hosts::ControlPanelShell shell;
  // Loading runs the applet's init, which the trace check below relies on.
  ASSERT_TRUE(shell.Load(platform::win32::Widen(ORVANE_APPLET_PATH)));
  ASSERT_EQ(shell.Entries().size(), 1u);
  const auto& entry = shell.Entries()[0];
  EXPECT_EQ(entry.info.idIcon, 101);
  EXPECT_EQ(entry.info.idName, 102);
  EXPECT_EQ(entry.info.idInfo, 103);
  EXPECT_EQ(entry.info.lData, 0);
  EXPECT_EQ(entry.name, u"ORVANE Audio Driver Control Panel");
  EXPECT_EQ(entry.description, u"ORVANE Audio Driver Control Panel");
  EXPECT_TRUE(entry.hasIcon);
  // The trace provider lives from CPL_INIT to CPL_EXIT.
  const GUID provider = {0x08BEAC83, 0x0F47, 0x4192, {0xB3, 0xE8, 0x7B, 0x4A, 0x89, 0x7C, 0xAD, 0xF8}};
  // True while the applet's trace provider appears in the platform's list of registrations.
  auto registered = [&] {
    for (const auto& r : platform::trace::Registrations())
      if (r.provider == provider) return true;
    return false;
  };
  EXPECT_TRUE(registered());
  // A panel path is present, so if any of these messages started the program it would show up.
  SetPath(kControlPanelLocationKey, kPanelPath);
  const struct {
    UINT message;
    LONG result;
  } cases[] = {{CPL_GETCOUNT, 1}, {CPL_SELECT, 0}, {CPL_NEWINQUIRE, 0}, {42, 0}, {CPL_STOP, 0}};
  for (const auto& c : cases) EXPECT_EQ(shell.Send(c.message, 0, 0), c.result) << c.message;
  std::lock_guard guard(standIn_.lock);
  EXPECT_TRUE(standIn_.images.empty());  // none of them starts anything
  shell.Close();
  // Closing the shell ends the applet, and its provider is unregistered with it.
  EXPECT_FALSE(registered());
}

TEST_F(Applet, OpeningTwiceStartsTwoCopiesAndLeavesNoHandleInControlPanel) {
  SetPath(kControlPanelLocationKey, kPanelPath);
  sim::hosts::ControlPanelShell shell;
  ASSERT_TRUE(shell.Load(platform::win32::Widen(ORVANE_APPLET_PATH)));
  // The shell's handle count before opening; after both copies have run it must match again.
  const size_t before = shell.OpenHandles();
  EXPECT_EQ(shell.Open(0), 0);
  // The first copy blocks as the running instance until quit is set.
  standIn_.WaitFor([&] { return standIn_.running == 1; });
  EXPECT_EQ(shell.Open(0), 0);
  // The second copy finds the first running, counts an activation and ends.
  standIn_.WaitFor([&] { return standIn_.activations == 1 && standIn_.ended == 1; });
  // No handle from either start stays open in the shell.
  EXPECT_EQ(shell.OpenHandles(), before);
  {
    std::lock_guard guard(standIn_.lock);
    ASSERT_EQ(standIn_.images.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(standIn_.images[i], kPanelPath);
      // No command line was given: the program sees its quoted path.
      EXPECT_EQ(standIn_.commandLines[i], u"\"" + std::u16string(kPanelPath) + u"\"");
      // Both copies were started with the same creation flags.
      EXPECT_EQ(standIn_.flags[i], 0x30u);
    }
    // Releases the first copy, which is still waiting; the test then waits for both to have ended.
    standIn_.quit = true;
    standIn_.changed.notify_all();
  }
  standIn_.WaitFor([&] { return standIn_.ended == 2; });
  shell.Close();
}

TEST_F(Applet, TheProgramComesFromTheKeyThatAppliesAndAValueThatFits) {
  // "C:\" takes 3 characters, then 104 d's, a backslash and the 19-character program name, giving
  // 127 in all.
  const std::u16string dir = u"C:\\" + std::u16string(127 - 3 - 1 - 19, u'd') + u"\\";
  const std::u16string cutPath = dir + kProgramName;  // 127 characters
  ASSERT_EQ(cutPath.size(), 127u);
  // 128 characters of 2 bytes make 256 bytes. The case expects cutPath: the trailing X gives way
  // so that a terminator fits.
  const std::u16string unterminated = cutPath + u"X";  // 256 bytes, no terminator
  // 129 characters make 258 bytes. The case expects nothing to be started.
  const std::u16string tooLong = cutPath + u"XY";      // 258 bytes
  const struct {
    const char* what;
    std::optional<std::u16string> vandrel;     // "ControlPanel" under the Vandrel Setup key, as REG_SZ
    std::optional<std::u16string> rawVandrel;  // the same without a terminator
    ULONG type;
    std::u16string deviceService;  // a present audio device of this service; empty: none
    std::optional<std::u16string> started;
  } cases[] = {
      {"the Vandrel Setup key", kPanelPath, std::nullopt, REG_SZ, u"", kPanelPath},
      {"a device of our own service", kPanelPath, std::nullopt, REG_SZ, u"orvane_audio_blk", kPanelPath},
      {"a device of the foreign service, any case", kPanelPath, std::nullopt, REG_SZ, u"ORVANE_AUDIO_SVC",
       kOtherPanelPath},
      {"the type is not examined", kPanelPath, std::nullopt, REG_EXPAND_SZ, u"", kPanelPath},
      {"256 bytes without terminator", std::nullopt, unterminated, REG_SZ, u"", cutPath},
      {"a longer value", std::nullopt, tooLong, REG_SZ, u"", std::nullopt},
      {"no key", std::nullopt, std::nullopt, REG_SZ, u"", std::nullopt},
  };
  // Each case runs in a fresh environment, built by calling TearDown and then SetUp by hand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.vandrel) SetPath(kControlPanelLocationKey, *c.vandrel, c.type);
    if (c.rawVandrel)
      SetValue(kControlPanelLocationKey, c.type, c.rawVandrel->data(), c.rawVandrel->size() * 2);
    // Always present, yet the cases show it is read only when a device of the foreign service is
    // plugged.
    SetPath(kAsioDeviceSetupKey, kOtherPanelPath);
    if (!c.deviceService.empty()) PlugAudioDevice(c.deviceService);
    sim::hosts::ControlPanelShell shell;
    ASSERT_TRUE(shell.Load(platform::win32::Widen(ORVANE_APPLET_PATH)));
    const size_t before = shell.OpenHandles();
    // Open returns 0 whether or not a program was started.
    EXPECT_EQ(shell.Open(0), 0);
    if (c.started) {
      standIn_.WaitFor([&] { return standIn_.running == 1; });
      std::lock_guard guard(standIn_.lock);
      ASSERT_EQ(standIn_.images.size(), 1u);
      EXPECT_EQ(standIn_.images[0], *c.started);
      standIn_.quit = true;
      standIn_.changed.notify_all();
    } else {
      std::lock_guard guard(standIn_.lock);
      EXPECT_TRUE(standIn_.images.empty());
    }
    // Holds at once when nothing was started; otherwise it waits until the released copy has
    // ended.
    standIn_.WaitFor([&] { return standIn_.running == 0; });
    // Whether the start succeeded or not, the applet leaves no handle open in the shell.
    EXPECT_EQ(shell.OpenHandles(), before);
    shell.Close();
  }
}

}  // namespace
