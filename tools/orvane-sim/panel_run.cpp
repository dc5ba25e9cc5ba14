/*
 * Scripts the control-panel stage against a simulated machine, acting as the user on the real
 * panel dialog. PanelStage installs the package and ASIO drivers, plugs a bulk composite-function
 * device and an isochronous device, opens an ASIO host on the isochronous one, then opens the
 * panel through the Control Panel shell. Run calls the steps in a fixed order, and each later step
 * relies on members an earlier one filled (instance IDs, host_, shell_, panel_, the seen-record
 * counters). After each action the stage polls with WaitFor until the stored settings, the
 * dialog's controls or the host's reset count change, then prints them through line_. Only the
 * first failure is kept, and the host is still closed and both devices unplugged.
 */
#include "tools/orvane-sim/panel_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "asio/common/settings_events.h"
#include "asio/common/settings_store.h"
#include "include/settings_keys.h"
#include "panel/program_launch.h"
#include "panel/resource_ids.h"
#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ui/control_messages.h"
#include "platform/ui/prefix_text.h"
#include "platform/ui/window_render.h"
#include "platform/win32/strings.h"
#include "platform/win32/windows.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "sim/hosts/asio_host.h"
#include "sim/hosts/control_panel_shell.h"
#include "sim/hosts/panel_user.h"
#include "tools/orvane-sim/asio_run.h"
#include "tools/orvane-sim/driver_ranking.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/stream_report.h"

namespace orvane_sim {
namespace {

using sim::hosts::PanelUser;
using LineFn = std::function<void(const char*, const std::string&)>;

// The bulk device: a product of the maker that the panel's mode table names, plugged as the first
// function of a composite device, under a description with an ampersand.
constexpr USHORT kBulkVendor = 0x2E8A;
constexpr USHORT kBulkProduct = 0x1001;
// The function ID ends in MI_00 because PlugDevices plugs the bulk device as composite function 0,
// and its VID/PID match kBulkVendor and kBulkProduct; installing the package with this ID puts the
// bulk driver on that function.
constexpr char16_t kBulkFunctionId[] = u"USB\\VID_2E8A&PID_1001&MI_00";
// The panel's list and group box are read back through PrefixDisplayText before they are compared
// with this string, so ListIndexOf and the waits on the group box can tell the bulk device by it.
constexpr char16_t kBulkDescription[] = u"ORVANE Q-77v Audio & MIDI";
// How long the isochronous device takes to change its rate once.
constexpr LONGLONG kSlowRateChange = 2 * platform::km::clock::kTicksPerSecond;
// How long the run waits for the panel, the host or a driver to show a change before it calls it missing.
constexpr auto kPatience = std::chrono::seconds(20);

std::string Utf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Polls `done`, calling Pause(0.002) between checks, until it is true (returns true) or the steady
// clock passes now + kPatience (returns false). `done` is tested before the deadline, so a
// condition that already holds returns at once.
template <class Done>
bool WaitFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Pause(0.002);
  }
  return true;
}

// Reads at most 255 characters into a zero-filled buffer, so a longer title is cut and a window
// with no text gives an empty string.
std::u16string WindowText(HWND window) {
  WCHAR text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

// "[a, *b*, c]" with the selected item starred, then whether the user can change it.
std::string ComboText(HWND combo) {
  const auto items = PanelUser::ItemTexts(combo, CB_GETCOUNT, CB_GETLBTEXT);
  // The selection index is compared with each item's position; CB_ERR (-1) for no selection
  // matches none, so nothing gets starred.
  const LRESULT selected = SendMessageW(combo, CB_GETCURSEL, 0, 0);
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i)
    text += (i ? ", " : "") + (static_cast<LRESULT>(i) == selected ? "*" + Utf8(items[i]) + "*" : Utf8(items[i]));
  return text + "]" + (IsWindowEnabled(combo) ? "" : " (disabled)");
}

// The visible top-level windows titled as the panel.
std::vector<HWND> PanelWindows() {
  // OpenPanel takes the first match as the panel, and SecondCopy expects exactly one to remain
  // once the second copy has ended.
  std::vector<HWND> found;
  for (HWND w : platform::win32::TopLevelWindows())
    if (WindowText(w) == kControlPanelTitle && IsWindowVisible(w)) found.push_back(w);
  return found;
}

// Uppercase hex padded with zeros to `digits`: Hex(0x21, 2) gives "21", Hex(0x100, 4) gives
// "0100".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// One control transfer as the report names it.
std::string RequestText(const platform::usb::WireRecord& r) {
  const auto& s = r.setup;
  const bool ok = USBD_SUCCESS(r.status);
  // Builds a little-endian value from up to the first four data bytes; data 80 BB 00 gives 0xBB80,
  // which prints as "48000 Hz".
  auto u32 = [&r] {
    std::uint32_t v = 0;
    for (size_t i = 0; i < std::min<size_t>(4, r.data.size()); ++i) v |= std::uint32_t{r.data[i]} << (8 * i);
    return v;
  };
  std::string text;
  // Matches a class request (type bits 0x60 equal 0x20) whose bRequest is 0x01 or 0x81 by its low
  // seven bits, with control selector 1 in wValue's high byte and at least three data bytes. Bit
  // 0x80 of bmRequestType picks "read" or "set", and only the low 24 bits of the value are
  // printed.
  if ((s.bmRequestType & 0x60) == 0x20 && (s.bRequest & 0x7F) == 0x01 && s.wValue >> 8 == 0x01 &&
      r.data.size() >= 3) {
    // The sampling-frequency control: class 2.0 CUR on the clock source, class 1.0 on the endpoint.
    text = std::string(s.bmRequestType & 0x80 ? "read rate " : "set rate ") + std::to_string(u32() & 0xFFFFFFu) + " Hz";
  } else if ((s.bmRequestType & 0x60) == 0x20 && s.bRequest == 0x02 && s.wValue >> 8 == 0x01) {
    text = "read rate range";
  } else if (s.bmRequestType == 0x40 && s.bRequest == 0x01) {
    text = "vendor transfer mode " + std::to_string(s.wValue);
  } else {
    // Anything else prints raw, e.g. "request A1/02 wValue 0100 wIndex 0000".
    text = "request " + Hex(s.bmRequestType, 2) + "/" + Hex(s.bRequest, 2) + " wValue " + Hex(s.wValue, 4) +
           " wIndex " + Hex(s.wIndex, 4);
  }
  // A failed USBD status is still reported, with the request marked as refused.
  return text + (ok ? "" : " (refused)");
}

// One run of the stage, made by RunPanelStage and used once through Run. PlugDevices fills the
// device members, OpenHost fills host_ and OpenPanel fills shell_ and panel_, so each later step
// assumes the earlier ones succeeded.
class PanelStage {
 public:
  PanelStage(sim::machine::Machine& machine, std::string screenshot, LineFn line)
      : machine_(machine), screenshot_(std::move(screenshot)), line_(std::move(line)) {}

  PanelRunReport Run();

 private:
  // Only the first reason is stored; later calls leave it unchanged, so the report names the
  // earliest check that failed.
  void Fail(const std::string& why) {
    if (report_.failure.empty()) report_.failure = why;
  }
  bool Install();
  bool PlugDevices();
  bool OpenHost();
  bool OpenPanel();
  void SecondCopy();
  void ShowOtherDevice();
  void ChangeMode();
  void ChangeRate();
  void ChangeBufferSize();
  void HostLeavesWithDsd();
  void ClosePanel();
  void Unplug();

  void Settings();
  void Requests();
  void PanelLine();
  void HostLine(const char* what);
  std::u16string Selected();
  int ListIndexOf(const std::u16string& instanceId);
  // Looks a control up in the panel dialog by ID; panel_ is null until OpenPanel has found the
  // window.
  HWND Item(int id) const { return GetDlgItem(panel_, id); }

  sim::machine::Machine& machine_;
  std::string screenshot_;
  LineFn line_;
  PanelRunReport report_;

  std::shared_ptr<sim::uac::UacDevice> bulkModel_;
  std::shared_ptr<sim::uac::UacDevice> isoModel_;
  std::shared_ptr<sim::streaming::BulkStreamDevice> bulk_;
  std::shared_ptr<sim::streaming::IsoStreamDevice> iso_;
  std::u16string bulkInstance_;
  std::u16string isoInstance_;
  // How many wire records of each device Requests has already reported; it starts from these and
  // then moves them to the end of the record list.
  size_t bulkSeen_ = 0;
  size_t isoSeen_ = 0;
  std::unique_ptr<sim::hosts::AsioHost> host_;
  bool hostOpen_ = false;
  // The host's reset-request count as of the last report; HostLine prints the difference, and the
  // waits compare against it.
  int resetsSeen_ = 0;
  std::unique_ptr<sim::hosts::ControlPanelShell> shell_;
  HWND panel_ = nullptr;
  // Counts ended panel processes. It is held by a shared pointer because the end hook that Install
  // registers keeps its own copy and updates it from there.
  std::shared_ptr<std::atomic<int>> panelsEnded_ = std::make_shared<std::atomic<int>>(0);
};

std::u16string PanelStage::Selected() {
  // The stored "selected" instance ID, read into a buffer of kSelectedIdBufferChars; Settings and
  // ShowOtherDevice compare it with the two instance IDs.
  WCHAR selected[kSelectedIdBufferChars] = {};
  CmnRegUtil().getSelected(selected, kSelectedIdBufferChars);
  return selected;
}

void PanelStage::Settings() {
  const std::u16string selected = Selected();
  const char* which = selected == bulkInstance_ ? " (the bulk device)" : selected == isoInstance_ ? " (the isochronous device)" : "";
  line_("settings:", "selected " + Utf8(selected) + which + ", sampling_rate " +
                         std::to_string(CmnRegUtil().getSamplingRate()) + ", buffer_size_index " +
                         std::to_string(CmnRegUtil().getBufferSizeIndex()) + ", xfermode " +
                         std::to_string(readTransferMode()));
}

// The control transfers each device got since the last report, the enumeration's own left out.
void PanelStage::Requests() {
  // Each entry pairs a label with its device and the counter of records already shown for it.
  const struct {
    const char* name;
    std::shared_ptr<platform::usb::UsbDeviceModel> device;
    size_t* seen;
  } devices[] = {{"bulk", bulk_, &bulkSeen_}, {"isochronous", iso_, &isoSeen_}};
  for (const auto& d : devices) {
    // The whole record list is fetched on every call, and only the entries from *d.seen on are
    // new.
    const auto records = machine_.Bus().WireOf(d.device).Records();
    // Runs of the same request once, with their count.
    std::vector<std::pair<std::string, int>> runs;
    for (size_t i = *d.seen; i < records.size(); ++i) {
      const auto& s = records[i].setup;
      // Type bits 0x60 equal to zero mark a standard request, which is skipped.
      if ((s.bmRequestType & 0x60) == 0) continue;  // standard requests: the drivers' own set-up
      std::string request = RequestText(records[i]);
      // Consecutive identical texts merge: three "read rate 48000 Hz" and then one "set rate 96000
      // Hz" print as "read rate 48000 Hz x3; set rate 96000 Hz".
      if (!runs.empty() && runs.back().first == request)
        ++runs.back().second;
      else
        runs.emplace_back(std::move(request), 1);
    }
    std::string text;
    for (const auto& [request, count] : runs)
      text += (text.empty() ? "" : "; ") + request + (count > 1 ? " x" + std::to_string(count) : "");
    *d.seen = records.size();
    line_("usb:", std::string(d.name) + " device: " + (text.empty() ? "nothing" : text));
  }
}

int PanelStage::ListIndexOf(const std::u16string& instanceId) {
  // The list is in the drivers' enumeration order: find the entry by its description.
  const auto items = PanelUser::ItemTexts(Item(IDC_DEVICE_LIST), LB_GETCOUNT, LB_GETTEXT);
  // Only bulk versus not-bulk is told apart. For bulkInstance_ this returns the first entry whose
  // text is kBulkDescription, for any other ID the first entry whose text is not, and -1 when none
  // matches.
  for (size_t i = 0; i < items.size(); ++i)
    if ((platform::ui::PrefixDisplayText(items[i]) == kBulkDescription) == (instanceId == bulkInstance_))
      return static_cast<int>(i);
  return -1;
}

void PanelStage::PanelLine() {
  const auto items = PanelUser::ItemTexts(Item(IDC_DEVICE_LIST), LB_GETCOUNT, LB_GETTEXT);
  std::string list;
  for (size_t i = 0; i < items.size(); ++i)
    list += (i ? " | " : "") + Utf8(platform::ui::PrefixDisplayText(items[i]));
  line_("panel:", "list " + list + "; group \"" + Utf8(platform::ui::PrefixDisplayText(WindowText(Item(IDC_SETTING_GROUP)))) +
                      "\"");
  line_("panel:", "rate " + ComboText(Item(IDC_RATE_COMBO)) + "; mode " + ComboText(Item(IDC_MODE_COMBO)));
  const HWND slider = Item(IDC_BUFFER_SLIDER);
  line_("panel:", "buffer slider " + std::to_string(SendMessageW(slider, TBM_GETPOS, 0, 0)) +
                      (IsWindowEnabled(slider) ? "" : " (disabled)") + ", latency \"" +
                      Utf8(WindowText(Item(IDC_LATENCY_TEXT))) + "\"");
}

// Prints the resets since the last report and moves the baseline: counts of 3 and then 5 print "2
// times".
void PanelStage::HostLine(const char* what) {
  const auto r = host_->Report();
  const int resets = r.resetRequests - resetsSeen_;
  resetsSeen_ = r.resetRequests;
  line_("asio:", std::string(what) + ": \"" + r.driverName + "\" asked its host for a reset " +
                     std::to_string(resets) + (resets == 1 ? " time" : " times"));
}

bool PanelStage::Install() {
  NTSTATUS status = machine_.InstallPackage({kBulkFunctionId});
  // The generic class driver is installed only if the package installed first.
  if (NT_SUCCESS(status)) status = machine_.InstallGenericClassDriver();
  if (!NT_SUCCESS(status)) {
    Fail("the package did not install (" + StatusText(status) + ")");
    return false;
  }
  line_("installed:", "the package (services orvane_audio_blk, orvane_audio_iso, the co-installers, the applet "
                      "and \"ControlPanel\"), the bulk driver also for " + Utf8(kBulkFunctionId) +
                          "; Windows' class driver usbaudio");
  std::vector<AsioDriverLibrary> libraries = PackageAsioDrivers();
  libraries.push_back({ORVANE_ASIO_ISO_PATH, "ORVANE ASIO Device (Isoch)"});
  const AsioStageReport registered = RegisterAsioDrivers(libraries);
  for (const auto& [label, text] : registered.lines) line_(label.c_str(), text);
  // A failed ASIO registration is recorded, yet the panel program and the end hook are still set
  // up before false stops Run.
  if (!registered.ok) Fail(registered.failure);
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);
  platform::win32::Process::AddEndHook([ended = panelsEnded_](platform::win32::Process& p, bool) {
    const std::u16string& image = p.ImagePath();
    // 19 is the length of "orvane_asio_cpl.exe". Shorter paths cannot match, and the compare
    // checks only the path's end.
    if (image.size() >= 19 && image.compare(image.size() - 19, 19, u"orvane_asio_cpl.exe") == 0) ++*ended;
  });
  return registered.ok;
}

bool PanelStage::PlugDevices() {
  bulkModel_ = sim::uac::models::MakeUac2StereoDevice();
  bulkModel_->SetIds(kBulkVendor, kBulkProduct);
  sim::streaming::StreamOptions streaming;
  // Both streaming devices are built from the same StreamOptions, so they run at the same
  // kDevicePpm.
  streaming.ppm = kDevicePpm;
  bulk_ = std::make_shared<sim::streaming::BulkStreamDevice>(bulkModel_, streaming);
  PrepareStreamingDevice(*bulk_, 0);
  platform::usb::PlugOptions asFunction;
  asFunction.compositeFunction = 0;
  PDEVICE_OBJECT bulkPdo = machine_.Plug(bulk_, asFunction);
  isoModel_ = sim::uac::models::MakeIsoUac2FeedbackDevice();
  iso_ = std::make_shared<sim::streaming::IsoStreamDevice>(isoModel_, streaming);
  PDEVICE_OBJECT isoPdo = machine_.Plug(iso_);
  // Both devices are plugged before the check, so bulk_ and iso_ are set even when this fails, and
  // Run still unplugs them.
  if (bulkPdo == nullptr || isoPdo == nullptr) {
    Fail("a device could not be plugged");
    return false;
  }
  bulkInstance_ = platform::km::io::InstanceIdOf(bulkPdo);
  isoInstance_ = platform::km::io::InstanceIdOf(isoPdo);
  // The description the maker's setup file gives the composite device's audio function.
  platform::registry::Key key;
  // Writes DeviceDesc under the bulk instance's enum key; this is the name the panel lists and
  // ListIndexOf looks for.
  platform::registry::Tree().CreateKey(nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + bulkInstance_,
                                       &key);
  platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, kBulkDescription, sizeof kBulkDescription);
  for (const auto& [label, text] : DriverRankingLines(machine_.Installations())) line_(label.c_str(), text);
  bool ok = true;
  for (auto [pdo, name, instance, service] :
       {std::tuple{bulkPdo, "bulk", &bulkInstance_, sim::machine::kBulkServiceName},
        std::tuple{isoPdo, "isochronous", &isoInstance_, sim::machine::kIsoServiceName}}) {
    platform::km::pnp::DeviceInfo info{};
    const bool found = platform::km::pnp::FindDevice(pdo, &info);
    // A device counts as started only if it is found, its service is the expected driver's and its
    // start status succeeded.
    const bool started = found && info.service == service && NT_SUCCESS(info.startStatus);
    line_("plugged:", std::string(name) + " device " + Utf8(*instance) + ": " +
                          (found ? Utf8(info.service) + ", " + StatusText(info.startStatus) : std::string("unknown")));
    if (!started) {
      Fail(std::string("the ") + name + " device did not start under its driver");
      ok = false;
    }
  }
  const auto devices = DeviceListLines();
  // Only the first line carries the "devices:" label; the rest follow with an empty one.
  for (size_t i = 0; i < devices.size(); ++i) line_(i == 0 ? "devices:" : "", devices[i]);
  return ok;
}

bool PanelStage::OpenHost() {
  // The isochronous device is the active one when the host opens "ORVANE ASIO Device".
  CmnRegUtil().createDefaults();
  // The defaults are created first, so selecting the isochronous device sits on a complete set of
  // settings, and the host opens at the stored rate.
  CmnRegUtil().setSelected(isoInstance_.c_str());
  Settings();
  sim::hosts::AsioHostOptions options;
  options.sampleRate = CmnRegUtil().getSamplingRate();
  platform::win32::Process::Options process;
  process.imagePath = u"C:\\Program Files\\Host\\host.exe";
  host_ = std::make_unique<sim::hosts::AsioHost>(platform::win32::Process::Create(process), options);
  const bool opened = host_->Open();
  hostOpen_ = opened;
  const auto r = host_->Report();
  if (!opened) {
    Fail("the ASIO host could not open \"ORVANE ASIO Device\"" + (r.errorMessage.empty() ? "" : ": " + r.errorMessage));
    return false;
  }
  // A refused Start is printed but not failed; the following steps still run.
  const bool started = host_->Start();
  line_("asio:", "a host opened \"ORVANE ASIO Device\", which loaded \"" + r.driverName + "\": buffer " +
                     std::to_string(r.bufferSize) + " frames at " + std::to_string(static_cast<int>(options.sampleRate)) +
                     " Hz, " + (started ? "streaming" : "prepared (start refused)"));
  // The baseline is the count at open, so later steps count only the resets their own changes
  // cause.
  resetsSeen_ = r.resetRequests;
  return true;
}

bool PanelStage::OpenPanel() {
  const auto applets = sim::hosts::ControlPanelShell::RegisteredApplets();
  shell_ = std::make_unique<sim::hosts::ControlPanelShell>();
  // The first registered applet is used; the step fails if there is none, it does not load, or it
  // has no entries.
  if (applets.empty() || !shell_->Load(applets.front()) || shell_->Entries().empty()) {
    Fail("Control Panel found no entry of the package's applet");
    return false;
  }
  line_("control:", "Control Panel lists \"" + Utf8(shell_->Entries()[0].name) + "\" from " + Utf8(applets.front()));
  shell_->Open(0);
  if (!WaitFor([] { return !PanelWindows().empty(); })) {
    Fail("the entry opened no panel");
    return false;
  }
  panel_ = PanelWindows().front();
  line_("control:", "opened: the panel's dialog shows; Control Panel holds " + std::to_string(shell_->OpenHandles()) +
                        " handles");
  PanelLine();
  if (!screenshot_.empty()) {
    // A screenshot that cannot be written is recorded as a failure, but OpenPanel still returns
    // true and the user steps go on.
    const bool written = platform::ui::RenderWindowToPng(panel_, screenshot_.c_str());
    line_("screenshot:", written ? screenshot_ : "not written: " + screenshot_);
    if (!written) Fail("the screenshot could not be written");
  }
  return true;
}

void PanelStage::SecondCopy() {
  // The first copy is minimised so that its restoring can be seen. The ended count is taken before
  // the second copy opens, so only its exit raises it.
  ShowWindow(panel_, SW_MINIMIZE);
  const int ended = *panelsEnded_;
  shell_->Open(0);
  const bool endedAgain = WaitFor([&] { return *panelsEnded_ > ended; });
  const bool restored = WaitFor([&] { return !IsIconic(panel_); });
  const size_t windows = PanelWindows().size();
  line_("control:", std::string("a second copy ") + (endedAgain ? "ended" : "did not end") + "; the first " +
                        (restored ? "restored" : "still minimised") +
                        (GetForegroundWindow() == panel_ ? " and in front" : ", not in front") + "; " +
                        std::to_string(windows) + " panel window" + (windows == 1 ? "" : "s") +
                        "; Control Panel holds " + std::to_string(shell_->OpenHandles()) + " handles");
  if (!endedAgain || !restored || windows != 1) Fail("the second copy did not hand over to the first");
}

void PanelStage::ShowOtherDevice() {
  line_("step:", "the user clicks the bulk device while the host holds the isochronous one");
  // While the host holds the driver, clicking the other device must retitle the group box but
  // leave the stored selection unchanged.
  const std::u16string before = Selected();
  PanelUser::ClickListItem(Item(IDC_DEVICE_LIST), ListIndexOf(bulkInstance_));
  const bool shown = WaitFor([&] {
    return platform::ui::PrefixDisplayText(WindowText(Item(IDC_SETTING_GROUP))) == kBulkDescription;
  });
  PanelLine();
  Settings();
  Requests();
  if (!shown) Fail("the group box did not take the clicked device's name");
  if (Selected() != before) Fail("\"selected\" moved while a host held the driver");
}

void PanelStage::ChangeMode() {
  const HWND modes = Item(IDC_MODE_COMBO);
  const auto items = PanelUser::ItemTexts(modes, CB_GETCOUNT, CB_GETLBTEXT);
  // Needs the bulk device to be showing, as ShowOtherDevice left it; the item text must match
  // exactly, and a disabled combo fails the step as well.
  const auto at = std::find(items.begin(), items.end(), u"Vandrel mode3");
  line_("step:", "the user picks \"Vandrel mode3\" for the bulk device");
  if (at == items.end() || !IsWindowEnabled(modes)) {
    line_("panel:", "the mode combo does not offer it: " + ComboText(modes));
    Fail("the bulk device's mode combo does not offer mode 3");
    return;
  }
  PanelUser::PickComboItem(modes, static_cast<int>(at - items.begin()));
  const bool stored = WaitFor([] { return readTransferMode() == 3; });
  PanelLine();
  Settings();
  Requests();
  if (!stored) Fail("\"xfermode\" did not become 3");
}

void PanelStage::ChangeRate() {
  line_("step:", "the user clicks the isochronous device again and picks 96000 Hz; the device takes 2 s, "
                 "and the user picks 44100 Hz meanwhile");
  PanelUser::ClickListItem(Item(IDC_DEVICE_LIST), ListIndexOf(isoInstance_));
  // The wait's result is not used; it only gives the panel time to show the isochronous device
  // before the rate combo is read.
  WaitFor([&] { return IsWindowEnabled(Item(IDC_BUFFER_SLIDER)); });
  const HWND rates = Item(IDC_RATE_COMBO);
  const auto items = PanelUser::ItemTexts(rates, CB_GETCOUNT, CB_GETLBTEXT);
  const auto at96 = std::find(items.begin(), items.end(), u"96000 Hz");
  const auto at44 = std::find(items.begin(), items.end(), u"44100 Hz");
  if (at96 == items.end() || at44 == items.end()) {
    line_("panel:", "the rate combo: " + ComboText(rates));
    Fail("the isochronous device's rate combo lacks 44100 or 96000 Hz");
    return;
  }
  Requests();  // what showing the device sent
  // The sampling-frequency control's SET CUR.
  sim::devices::RequestMatch rateSet = sim::devices::RequestMatch::Request(0x21, 0x01);
  rateSet.wValue = 0x0100;
  isoModel_->AddFault(sim::devices::ControlFault::Delay(
                          rateSet,
                          kSlowRateChange)
                          .Times(1));
  PanelUser::PickComboItem(rates, static_cast<int>(at96 - items.begin()));
  // `held` means the 96000 Hz request reached the device and is being delayed. The 44100 Hz click
  // then comes, and `clickedWhileHeld` records whether the delay was still running.
  const bool held = WaitFor([&] { return isoModel_->DelayedRequests() > 0; });
  PanelUser::PickComboItem(rates, static_cast<int>(at44 - items.begin()));
  const bool clickedWhileHeld = isoModel_->DelayedRequests() > 0;
  // The rate counts as taken only when 96000 is stored and no request is still held.
  const bool taken = WaitFor([&] { return CmnRegUtil().getSamplingRate() == 96000 && isoModel_->DelayedRequests() == 0; });
  const bool reset = WaitFor([&] { return host_->Report().resetRequests > resetsSeen_; });
  // Give the panel's queue a turn: a click that was not dropped would now change the rate again.
  SendMessageW(panel_, WM_NULL, 0, 0);
  line_("panel:", std::string("the click during the change ") +
                      (CmnRegUtil().getSamplingRate() == 96000 ? "was dropped" : "took effect") +
                      (held && clickedWhileHeld ? "" : " (it came after the change: nothing to tell)"));
  PanelLine();
  Settings();
  Requests();
  HostLine("the rate");
  if (!taken) Fail("96000 Hz was not stored");
  // Still 96000 here means the 44100 Hz click was not applied.
  if (CmnRegUtil().getSamplingRate() != 96000) Fail("input during a slow rate change was not dropped");
  if (!reset) Fail("the ASIO driver did not ask for a reset after the rate change");
}

void PanelStage::ChangeBufferSize() {
  line_("step:", "the user drags the buffer slider through 3 and 4 to 5");
  // The lambda runs at once. `reset` is true only if the index reached 5 and the host's reset
  // count rose above the baseline that HostLine moved after the rate step.
  const bool reset = [&] {
    PanelUser::DragSlider(Item(IDC_BUFFER_SLIDER), {3, 4, 5});
    return WaitFor([] { return CmnRegUtil().getBufferSizeIndex() == 5; }) &&
           WaitFor([&] { return host_->Report().resetRequests > resetsSeen_; });
  }();
  PanelLine();
  Settings();
  Requests();
  HostLine("the buffer size");
  if (CmnRegUtil().getBufferSizeIndex() != 5) Fail("buffer_size_index did not become 5");
  if (!reset) Fail("the ASIO driver did not ask for a reset after the buffer-size change");
}

void PanelStage::HostLeavesWithDsd() {
  // With the active device shown, the panel would put a PCM rate in place of a DSD rate the device has no
  // native DSD for; shown another device, it leaves the stored rate alone.
  line_("step:", "the user shows the bulk device again; 2822400 Hz (DSD) is stored as a host's DSD session "
                 "leaves it, and the host leaves");
  PanelUser::ClickListItem(Item(IDC_DEVICE_LIST), ListIndexOf(bulkInstance_));
  WaitFor([&] { return platform::ui::PrefixDisplayText(WindowText(Item(IDC_SETTING_GROUP))) == kBulkDescription; });
  // The DSD rate is written straight into the store and announced, as a host's DSD session would
  // leave it, while the bulk device is the one shown.
  CmnRegUtil().setSamplingRate(2822400);
  signalSettingsChanged();
  WaitFor([&] { return host_->Report().resetRequests > resetsSeen_; });
  HostLine("the DSD rate");
  host_->Stop();
  host_->Close();
  // Cleared so that Run does not close the host a second time.
  hostOpen_ = false;
  // With the host gone, the stored rate is expected to turn into 2822400 / 32 = 88200.
  const bool turned = WaitFor([] { return CmnRegUtil().getSamplingRate() == 2822400 / 32; });
  PanelLine();
  Settings();
  Requests();
  if (!turned) Fail("the stored DSD rate did not become 88200 once the host left");
}

void PanelStage::ClosePanel() {
  // The count is taken before the close, so the wait sees only this panel's exit. The shell is
  // closed and the program unregistered whether or not it ended.
  const int ended = *panelsEnded_;
  PanelUser::CloseDialog(panel_);
  const bool closed = WaitFor([&] { return *panelsEnded_ > ended; });
  shell_->Close();
  line_("control:", std::string("the user closes the panel: ") + (closed ? "it ended" : "it did not end") +
                        "; Control Panel unloaded the applet and holds " + std::to_string(shell_->OpenHandles()) +
                        " handles");
  if (!closed) Fail("the panel did not end when closed");
  shell_.reset();
  unregisterControlPanelProgram();
}

void PanelStage::Unplug() {
  // The host goes first, so both devices leave with no ASIO host attached; each service must then
  // be unloaded.
  host_.reset();
  machine_.Unplug(bulk_);
  machine_.Unplug(iso_);
  line_("removed:", "both devices unplugged");
  for (const auto* service : {sim::machine::kBulkServiceName, sim::machine::kIsoServiceName})
    if (platform::km::pnp::IsDriverLoaded(service)) Fail(Utf8(service) + " stayed loaded after its last device left");
}

PanelRunReport PanelStage::Run() {
  // The chain stops at the first false. An OpenPanel failure skips every user step, but the
  // cleanup below still runs.
  if (Install() && PlugDevices() && OpenHost()) {
    if (OpenPanel()) {
      SecondCopy();
      ShowOtherDevice();
      ChangeMode();
      ChangeRate();
      ChangeBufferSize();
      HostLeavesWithDsd();
      ClosePanel();
    }
  }
  // Closes the host only if it is still open; after HostLeavesWithDsd it is not.
  if (hostOpen_) host_->Close();
  // Both pointers are null if Install failed, so nothing is unplugged.
  if (bulk_ && iso_) Unplug();
  return report_;
}

}  // namespace

// Builds a temporary stage and returns its report by value.
PanelRunReport RunPanelStage(sim::machine::Machine& machine, const std::string& screenshot, const LineFn& line) {
  return PanelStage(machine, screenshot, line).Run();
}

}  // namespace orvane_sim
