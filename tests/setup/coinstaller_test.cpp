// Both co-installer builds, loaded as the device installer loads them, against a device with a few
// candidate drivers: which ranks change, which node the class installer then picks, and what the
// debugger shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/trace/trace_sink.h"
#include "tests/platform/win32/driver_store_fixture.h"

using namespace testing_driver_store;
using platform::setupapi::AddInstallationRecord;
using platform::setupapi::InstallCall;

namespace {

// One parameter set per co-installer build: the library path, the manufacturer and description of
// the node that build treats as its own, and the same pair for the sibling build's node. The two
// entries of kBuilds mirror each other, so each build's own pair is the other build's
// foreign-package pair.
struct Build {
  const char* name;
  const char* path;
  std::u16string manufacturer;  // the package's own node
  std::u16string description;
  std::u16string otherManufacturer;  // the other package's own node
  std::u16string otherDescription;
};

// The name field only labels the instantiated tests, through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
const Build kBuilds[] = {
    {"wide", ORVANE_BLK_COINST_PATH, u"KESTRELON", u"ORVANE Q-77v (Bulk)", u"ORVANE",
     u"ORVANE Q-77v (Isoch)"},
    {"narrow", ORVANE_ISO_COINST_PATH, u"ORVANE", u"ORVANE Q-77v (Isoch)", u"KESTRELON",
     u"ORVANE Q-77v (Bulk)"},
};

constexpr DWORD kOwnRank = 0x00FF0001;    // unsigned, the device's own hardware id
constexpr DWORD kGenericRank = 0x2002;    // signed, the audio class id
constexpr DWORD kOtherRank = 0x00FF2002;  // unsigned, the audio class id
// The rank a demoted node is expected to end with; the expected trace line "**** modify Rank to
// 0xffffffff" names the same value.
constexpr DWORD kWorst = 0xFFFFFFFF;
// Injected as the error of a failing setup call; the expected trace lines print it in lower-case
// hex as "(0xe000020e)".
constexpr DWORD kFailure = 0xE000020E;

class CoInstaller : public DriverStore, public ::testing::WithParamInterface<Build> {
 protected:
  // The base set-up runs first. If loading the library or finding its export fails, the ASSERT
  // ends the test before any entry call, and entry_ stays null.
  void SetUp() override {
    DriverStore::SetUp();
    module_ = LoadLibraryW(platform::win32::Widen(GetParam().path).c_str());
    ASSERT_NE(module_, nullptr);
    entry_ = reinterpret_cast<CoInstallerProc>(GetProcAddress(module_, "CoInstallerEntryPoint"));
    ASSERT_NE(entry_, nullptr);
  }
  // module_ stays null when SetUp stopped before LoadLibraryW succeeded, hence the check. The
  // library is released before the base tears its own state down.
  void TearDown() override {
    if (module_) FreeLibrary(module_);
    DriverStore::TearDown();
  }

  // A fresh zero-filled context per call, so no flag carries over between calls. set_ and device_
  // must already have been filled by Open.
  DWORD Call(DI_FUNCTION code) {
    COINSTALLER_CONTEXT_DATA context{};
    return entry_(code, set_, &device_, &context);
  }

  // Matches whole trace lines recorded since the last platform::trace::Clear, so a line that
  // merely contains the text does not count.
  bool Saw(const std::string& line) {
    const auto lines = platform::trace::Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  HMODULE module_ = nullptr;
  CoInstallerProc entry_ = nullptr;
};

// Each case rebuilds the records, reopens the device set, arms at most one failure and runs the
// selection once. Ranks are compared in Nodes() order, which the cases list in the same order as
// their records. With no failure and the own node present, generic and impostor drop to kWorst,
// the sibling package's node keeps kOtherRank, and the own node is chosen. A lookup or enumeration
// failing at node 1 leaves every rank unchanged. A failed store at node 1 skips only that node, so
// the impostor at node 2 still drops.
TEST_P(CoInstaller, SelectionDemotesForeignNodesOnlyWhenTheOwnOneIsThere) {
  const Build& b = GetParam();
  using R = platform::setupapi::InstallationRecord;
  const R own = Record(b.manufacturer, b.description, {u"USB\\VID_3A7D&PID_0101"}, false);
  const R generic = Record(u"Windows", u"USB Audio Device", {u"USB\\Class_01"}, true);
  const R other = Record(b.otherManufacturer, b.otherDescription, {u"USB\\Class_01"}, false);
  // Shares the own node's description but not its manufacturer. In the third case it alone
  // produces no match and keeps its rank, so a description match is not enough.
  const R impostor = Record(u"Contoso", b.description, {u"USB\\Class_01"}, false);
  const struct {
    const char* what;
    std::vector<R> records;
    InstallCall failing;
    DWORD failingNode;  // kAnyNode: no failure
    std::vector<DWORD> ranks;
    // The description Selected() must report once the entry returns. kGenericRank is below both
    // unsigned ranks, so the generic node wins whenever nothing demotes it.
    std::u16string chosen;
    std::vector<std::string> lines;
  } cases[] = {
      {"own plus two foreign and the sibling package's",
       {generic, own, impostor, other},
       InstallCall::EnumDriverInfo,
       platform::setupapi::kAnyNode,
       {kWorst, kOwnRank, kWorst, kOtherRank},
       b.description,
       {"match!!!", "**** modify Rank to 0xffffffff", " Rank = 0x00ff0001", " Rank = 0x00ff2002",
        "           Rank: 0x00002002"}},
      {"no own node",
       {generic, other},
       InstallCall::EnumDriverInfo,
       platform::setupapi::kAnyNode,
       {kGenericRank, kOtherRank},
       u"USB Audio Device",
       {"no more items"}},
      {"own description, other manufacturer",
       {impostor, generic},
       InstallCall::EnumDriverInfo,
       platform::setupapi::kAnyNode,
       {kOtherRank, kGenericRank},
       u"USB Audio Device",
       {}},
      {"lookup fails at node 1",
       {own, generic, other},
       InstallCall::GetDriverInstallParams,
       1,
       {kOwnRank, kGenericRank, kOtherRank},
       u"USB Audio Device",
       {"match!!!", "SetupDiGetDriverInstallParams failed.(0xe000020e)"}},
      {"store fails at node 1",
       {own, generic, impostor},
       InstallCall::SetDriverInstallParams,
       1,
       {kOwnRank, kGenericRank, kWorst},
       u"USB Audio Device",
       {"SetupDiSetDriverInstallParams failed.(0xe000020e)", "**** modify Rank to 0xffffffff"}},
      {"enumeration fails at node 1",
       {own, generic},
       InstallCall::EnumDriverInfo,
       1,
       {kOwnRank, kGenericRank},
       u"USB Audio Device",
       {"SetupDiEnumDriverInfo failed.(0xe000020e)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::setupapi::ClearInstallationRecords();
    for (const auto& r : c.records) AddInstallationRecord(r);
    // The previous case's set is destroyed and a new one is opened after the records change, so
    // the new set's nodes come from this case's records.
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    Open();
    // Failures are cleared and armed only after Open, so Open runs with none armed and only the
    // entry call below can hit the injected one.
    platform::setupapi::ClearInstallCallFailures();
    if (c.failingNode != platform::setupapi::kAnyNode)
      platform::setupapi::FailInstallCall(c.failing, c.failingNode, kFailure);
    platform::trace::Clear();
    EXPECT_EQ(Call(DIF_SELECTBESTCOMPATDRV), static_cast<DWORD>(NO_ERROR));
    // Cleared again right after the call, so reading the ranks and the selection below is not hit
    // by the armed failure.
    platform::setupapi::ClearInstallCallFailures();
    std::vector<DWORD> ranks;
    for (const auto& node : Nodes()) ranks.push_back(node.rank);
    EXPECT_EQ(ranks, c.ranks);
    EXPECT_EQ(Selected(), c.chosen);
    EXPECT_TRUE(Saw("DIF_SELECTBESTCOMPATDRV"));
    for (const auto& line : c.lines) EXPECT_TRUE(Saw(line)) << line;
    // A case with no expected lines instead checks that no match was traced at all.
    if (c.lines.empty()) {
      EXPECT_FALSE(Saw("match!!!"));
    }
  }
}

// With only the own node in the store, the dump is matched line by line and literally, including
// the leading spaces that align its labels.
TEST_P(CoInstaller, TheNodeIsWrittenToTheDebugger) {
  const Build& b = GetParam();
  AddInstallationRecord(Record(b.manufacturer, b.description, {u"USB\\VID_3A7D&PID_0101"}, false));
  Open();
  platform::trace::Clear();
  ASSERT_EQ(Call(DIF_SELECTBESTCOMPATDRV), static_cast<DWORD>(NO_ERROR));
  const std::string description = platform::win32::Narrow(b.description);
  const std::string manufacturer = platform::win32::Narrow(b.manufacturer);
  for (const std::string& line :
       {std::string("  [0]==================================="),
        std::string("     DriverPath: C:\\Windows\\System32\\DriverStore\\FileRepository"),
        "    Description: " + description, "        MfgName: " + manufacturer,
        std::string("   ProviderName: Provider"),
        std::string("     DriverDate: Tuesday, March 5, 2024 2:07:09 PM"),
        std::string("  DriverVersion: 1.2.3.4"), std::string("          Flags: 0x00000000"),
        std::string("-- DoSelectBestCompatDrv"), std::string("  ===================================")})
    EXPECT_TRUE(Saw(line)) << line;
  // The first walk found the own node, so the second ran: two walks, two openings.
  const auto lines = platform::trace::Lines();
  // rfind with position 0 only looks at the start of each line, so this counts the lines that
  // begin with the opening marker.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("++ DoSelectBestCompatDrv(", 0) == 0; }),
            2);
}

// Every code other than the selection must return NO_ERROR and trace exactly one line, either its
// name or "Unknown DIF Code". The table mixes named codes with the gaps between them (22, 31, 37,
// 43) and with the bounds 0 and 0xFFFF.
TEST_P(CoInstaller, EveryCodeIsNamedOrUnknownAndAnsweredWithNoError) {
  AddInstallationRecord(Record(u"Windows", u"USB Audio Device", {u"USB\\Class_01"}, true));
  Open();
  const struct {
    DI_FUNCTION code;
    const char* name;
  } cases[] = {
      {1, "DIF_SELECTDEVICE"},  {2, "DIF_INSTALLDEVICE"},         {21, "DIF_INSTALLDEVICEFILES"},
      {22, "Unknown DIF Code"}, {24, "DIF_ALLOW_INSTALL"},        {30, "DIF_NEWDEVICEWIZARD_FINISHINSTALL"},
      {31, "Unknown DIF Code"}, {32, "DIF_INSTALLINTERFACES"},    {34, "DIF_REGISTER_COINSTALLERS"},
      {37, "Unknown DIF Code"}, {42, "DIF_FINISHINSTALL_ACTION"}, {43, "Unknown DIF Code"},
      {0, "Unknown DIF Code"},  {0xFFFF, "Unknown DIF Code"},
  };
  for (const auto& c : cases) {
    platform::trace::Clear();
    COINSTALLER_CONTEXT_DATA context{};
    EXPECT_EQ(entry_(c.code, set_, &device_, &context), static_cast<DWORD>(NO_ERROR)) << c.code;
    // A one-element vector, so the code may trace nothing besides its name.
    EXPECT_EQ(platform::trace::Lines(), std::vector<std::string>{c.name}) << c.code;
    // The context is zeroed before the call, so this fails only if the entry itself sets
    // PostProcessing.
    EXPECT_FALSE(context.PostProcessing);
  }
  // Nothing but the selection touches a rank.
  EXPECT_EQ(Nodes()[0].rank, kGenericRank);
}

// Test names end in the Build's name, giving a wide and a narrow variant of each test.
INSTANTIATE_TEST_SUITE_P(Builds, CoInstaller, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

// Both packages and Windows' class driver in the store, both co-installers in the class's chain (in either
// order), and the devices each package names: the driver the device installer picks for each.
class PackagesAndDevices : public DriverStore {
 protected:
  // Loads both builds in a fixed order, so entries_[0] is the bulk build and entries_[1] the
  // isochronous one. The test's orders index by that.
  void SetUp() override {
    DriverStore::SetUp();
    for (const char* path : {ORVANE_BLK_COINST_PATH, ORVANE_ISO_COINST_PATH}) {
      HMODULE module = LoadLibraryW(platform::win32::Widen(path).c_str());
      ASSERT_NE(module, nullptr);
      // The module is stored before its export is checked, so a failing ASSERT still leaves it for
      // TearDown to free.
      modules_.push_back(module);
      entries_.push_back(reinterpret_cast<CoInstallerProc>(GetProcAddress(module, "CoInstallerEntryPoint")));
      ASSERT_NE(entries_.back(), nullptr);
    }
  }
  void TearDown() override {
    for (HMODULE module : modules_) FreeLibrary(module);
    DriverStore::TearDown();
  }

  std::vector<HMODULE> modules_;
  std::vector<CoInstallerProc> entries_;  // bulk, isochronous
};

// Runs 4 package sets by 3 device shapes by 2 chain orders, 24 runs in all. Each run rewrites the
// device's hardware and compatible ids, reloads the records, reopens the set and calls both
// entries before reading the selection. For example, with generic and isochronous only, the
// vendor-class bulk device gets the generic driver. Only generic lists USB\Class_FF&SubClass_01;
// the isochronous record lists just USB\Class_01.
TEST_F(PackagesAndDevices, ADeviceAPackageServesGetsThatPackagesDriverWhateverElseIsInstalled) {
  using R = platform::setupapi::InstallationRecord;
  const std::u16string composite = u"USB\\VID_2E8A&PID_1001&MI_00";  // offered isochronous and Vandrel
  const R generic = Record(u"(Generic USB Audio)", u"USB Audio Device",
                           {u"USB\\Class_01", u"USB\\Class_FF&SubClass_01"}, true);
  // Names the bulk device's own id and the composite id, so it reaches those two shapes by
  // hardware id. It lists no class id.
  const R bulk = Record(u"KESTRELON", u"ORVANE Q-77v (Bulk)", {u"USB\\VID_3A7D&PID_0101", composite}, false);
  const R iso = Record(u"ORVANE", u"ORVANE Q-77v (Isoch)", {u"USB\\Class_01"}, false);
  const struct {
    const char* name;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
  } shapes[] = {
      {"audio class function",
       {u"USB\\VID_2E8A&PID_2001&REV_0100", u"USB\\VID_2E8A&PID_2001"},
       DeviceCompatibleIds()},
      {"vendor-class bulk device",
       {u"USB\\VID_3A7D&PID_0101&REV_0100", u"USB\\VID_3A7D&PID_0101"},
       {u"USB\\Class_FF&SubClass_01&Prot_00", u"USB\\Class_FF&SubClass_01", u"USB\\Class_FF"}},
      {"composite device offered in both modes", {u"USB\\VID_2E8A&PID_1001&REV_0100&MI_00", composite},
       DeviceCompatibleIds()},
  };
  const std::u16string kGeneric = u"USB Audio Device", kBulk = u"ORVANE Q-77v (Bulk)",
                       kIso = u"ORVANE Q-77v (Isoch)";
  const struct {
    const char* name;
    std::vector<R> records;
    std::u16string chosen[3];  // per shape, in the order above
  } packages[] = {
      {"generic only", {generic}, {kGeneric, kGeneric, kGeneric}},
      {"generic and bulk", {generic, bulk}, {kGeneric, kBulk, kBulk}},
      {"generic and isochronous", {generic, iso}, {kIso, kGeneric, kIso}},
      {"generic, bulk and isochronous", {generic, bulk, iso}, {kIso, kBulk, kBulk}},
  };
  // Each package set runs with both co-installer orders, so an expected choice must not depend on
  // which co-installer runs first.
  const std::vector<std::vector<int>> orders = {{0, 1}, {1, 0}};
  for (const auto& p : packages) {
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
      for (const auto& order : orders) {
        SCOPED_TRACE(std::string(p.name) + " / " + shapes[s].name +
                     (order[0] == 0 ? " / bulk co-installer first" : " / isochronous co-installer first"));
        platform::registry::Key key;
        ASSERT_EQ(platform::registry::Tree().OpenKey(
                      nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + kInstance, &key),
                  STATUS_SUCCESS);
        WriteMultiString(key, u"HardwareID", shapes[s].hardwareIds);
        WriteMultiString(key, u"CompatibleIDs", shapes[s].compatibleIds);
        platform::setupapi::ClearInstallationRecords();
        for (const auto& r : p.records) AddInstallationRecord(r);
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
        Open();
        // Both entries run on the same set and device in turn, so the second sees any ranks the
        // first changed.
        for (int which : order) {
          COINSTALLER_CONTEXT_DATA context{};
          EXPECT_EQ(entries_[which](DIF_SELECTBESTCOMPATDRV, set_, &device_, &context),
                    static_cast<DWORD>(NO_ERROR));
        }
        EXPECT_EQ(platform::win32::Narrow(Selected()), platform::win32::Narrow(p.chosen[s]));
      }
    }
  }
}

}  // namespace
