/*
 * Tests the .reg text layer over RegistryTree: ExportReg renders a tree as regedit-style text,
 * ImportReg parses such text (8-bit or UTF-16LE with a byte-order mark) into a tree, and
 * ExportRegFile and ImportRegFile do the same through a file on disk. Fill builds a tree from a
 * list of Entry records, and Snapshot flattens a tree back into such a list, so two trees compare
 * with one EXPECT_EQ. Value data is written out as little-endian bytes: Bytes gives raw bytes and
 * Wide gives UTF-16 strings. Refusal cases check the exact "line N: ..." error text and also that
 * the target tree stayed empty.
 */
#include "platform/km/reg_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace platform::registry;

namespace {

// Each int is narrowed to one byte, so a list reads like a hex dump; the tests pass only 0 to
// 0xFF.
std::vector<UCHAR> Bytes(std::initializer_list<int> b) {
  std::vector<UCHAR> v;
  for (int x : b) v.push_back(static_cast<UCHAR>(x));
  return v;
}

// Writes each UTF-16 code unit low byte first, the layout of REG_SZ data; u"hi" gives 68 00 69 00
// 00 00, or 68 00 69 00 with terminate false. A surrogate pair stays two units, which is four
// bytes.
std::vector<UCHAR> Wide(std::u16string_view s, bool terminate = true) {
  std::vector<UCHAR> v;
  for (char16_t c : s) v.push_back(c & 0xFF), v.push_back(static_cast<UCHAR>(c >> 8));
  if (terminate) v.push_back(0), v.push_back(0);
  return v;
}

// One value with its key path; the same record holds expected entries for Fill and actual entries
// from Snapshot.
struct Entry {
  std::u16string key;  // kernel path
  std::u16string name;
  ULONG type;
  std::vector<UCHAR> data;
};

// A null parent means e.key is absolute, and one CreateKey call makes every missing key on the
// way. A failing ASSERT here only returns from Fill, so the calling test keeps running after it.
void Fill(RegistryTree& tree, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    Key k;
    ASSERT_EQ(tree.CreateKey(nullptr, e.key, &k), STATUS_SUCCESS);
    ASSERT_EQ(tree.SetValue(k, e.name, e.type, e.data.data(), e.data.size()), STATUS_SUCCESS);
  }
}

// Every key below the root with its values, in enumeration order, as one comparable list.
void Snapshot(const RegistryTree& tree, const Key& key, const std::u16string& path, std::vector<Entry>* out) {
  // Values come first, in the key's stored order. After them a "<key>" marker entry is added, so a
  // key with no values, such as Empty\Deeper, still takes part in the comparison.
  Value v;
  for (ULONG i = 0; NT_SUCCESS(tree.EnumerateValue(key, i, &v)); ++i)
    out->push_back({path, v.name, v.type, v.data});
  // The root has an empty path and gets no marker; every other key gets one.
  if (path.size() > 0) out->push_back({path, u"<key>", 0, {}});
  std::u16string child;
  // Children are visited in EnumerateKey order, which is name order, so trees with equal content
  // give equal lists whatever order their keys were created in.
  for (ULONG i = 0; NT_SUCCESS(tree.EnumerateKey(key, i, &child)); ++i) {
    Key sub;
    tree.OpenKey(key, child, &sub);
    Snapshot(tree, sub, path + u"\\" + child, out);
  }
}

// EXPECT_EQ on two vectors of Entry needs this; it sits in the same unnamed namespace as Entry, so
// lookup finds it.
bool operator==(const Entry& a, const Entry& b) {
  return a.key == b.key && a.name == b.name && a.type == b.type && a.data == b.data;
}

// An absolute kernel path; on export the \Registry\Machine part is written as HKEY_LOCAL_MACHINE.
const std::u16string kSvc = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbAudio";

// Export writes a header for every key from the first one under the root, including System,
// CurrentControlSet and Services, which have no values; each section ends with a blank line.
// REG_DWORD bytes 2a 00 00 00 become dword:0000002a, the empty name becomes @, and quotes and
// backslashes in strings are escaped.
TEST(RegFile, ExportWritesTheRegeditFormat) {
  RegistryTree tree;
  Fill(tree, {
                 {kSvc, u"ImagePath", REG_SZ, Wide(u"C:\\drivers\\orvane_audio_blk.so")},
                 {kSvc, u"Start", REG_DWORD, Bytes({0x2a, 0, 0, 0})},
                 {kSvc + u"\\Parameters", u"", REG_SZ, Wide(u"say \"hi\"")},
                 {kSvc + u"\\Parameters", u"Blob", REG_BINARY, Bytes({1, 0xab})},
                 {kSvc + u"\\Parameters", u"Path", REG_EXPAND_SZ, Wide(u"%A%")},
             });
  // REG_EXPAND_SZ is written as hex(2): with its raw UTF-16 bytes: "%A%" is 25,00,41,00,25,00 and
  // the terminator adds 00,00.
  std::string expected =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\System]\n\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet]\n\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services]\n\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\UsbAudio]\n"
      "\"ImagePath\"=\"C:\\\\drivers\\\\orvane_audio_blk.so\"\n"
      "\"Start\"=dword:0000002a\n\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\UsbAudio\\Parameters]\n"
      "@=\"say \\\"hi\\\"\"\n"
      "\"Blob\"=hex:01,ab\n"
      "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n\n";
  EXPECT_EQ(ExportReg(tree), expected);
}

// These shapes include bytes a quoted string or dword line can't spell directly (no terminator,
// odd length, embedded NUL, three-byte dword, unknown type). The test checks only that import
// gives back identical bytes and that nothing is skipped; it does not check which form each value
// was written in.
TEST(RegFile, EveryValueShapeSurvivesARoundTrip) {
  // 192 bytes of i*7 mod 256 make a hex line of about 576 characters, so it has to be split over
  // backslash continuation lines.
  std::vector<UCHAR> table(192);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<UCHAR>(i * 7);
  const std::u16string hku = u"\\Registry\\User\\S-1-5-21-1\\Software\\Orvane";
  std::vector<Entry> entries = {
      {kSvc, u"Margin Formula SS", REG_BINARY, table},  // wraps over several continuation lines
      {kSvc, u"plain", REG_SZ, Wide(u"text")},
      {kSvc, u"empty string", REG_SZ, Wide(u"")},
      {kSvc, u"no terminator", REG_SZ, Wide(u"abc", false)},
      {kSvc, u"odd length", REG_SZ, Bytes({0x41, 0, 0x42})},
      {kSvc, u"zero bytes", REG_SZ, {}},
      {kSvc, u"line break", REG_SZ, Wide(u"a\r\nb")},
      {kSvc, u"embedded nul", REG_SZ, Wide(std::u16string(u"a\0b", 3))},
      {kSvc, u"unicode \u00e9\u4e2d", REG_SZ, Wide(u"\u00fcber \U0001F3B5")},
      {kSvc, u"quote \" and \\ in name", REG_DWORD, Bytes({1, 2, 3, 4})},
      {kSvc, u"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {kSvc, u"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {kSvc, u"multi", REG_MULTI_SZ, Wide(std::u16string(u"a\0bc\0\0", 6), false)},
      {kSvc, u"none", REG_NONE, {}},
      {kSvc, u"odd type", 0x12345, Bytes({9})},
      {kSvc, u"", REG_DWORD, Bytes({0, 0, 0, 0x80})},
      {hku, u"sampling_rate", REG_DWORD, Bytes({0x44, 0xac, 0, 0})},
  };
  RegistryTree tree;
  Fill(tree, entries);
  // An empty key two levels down; Snapshot's "<key>" markers make it count in the comparison.
  Key empty;
  ASSERT_EQ(tree.CreateKey(nullptr, kSvc + u"\\Empty\\Deeper", &empty), STATUS_SUCCESS);
  std::vector<std::u16string> skipped;
  // skipped receives the paths export can't write; every path here is under a Win32 root, so none
  // is expected.
  std::string text = ExportReg(tree, &skipped);
  EXPECT_TRUE(skipped.empty());
  RegistryTree back;
  std::string error;
  // On failure the whole exported text is printed next to the error, so the offending line can be
  // found.
  ASSERT_EQ(ImportReg(back, text, &error), STATUS_SUCCESS) << error << "\n" << text;
  std::vector<Entry> a, b;
  Snapshot(tree, tree.Root(), u"", &a);
  Snapshot(back, back.Root(), u"", &b);
  EXPECT_EQ(a, b) << text;
  // The wrapped table keeps regedit's 80-column lines.
  size_t start = 0;
  // Export ends each line with '\n' (the first test's text ends with a blank line), so find
  // succeeds for every line; a line with no '\n' would give npos and fail the length check.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
}

// Covers a UTF-16LE byte-order mark, CRLF line ends, ';' comments, a hex line continued by a
// trailing backslash and indented bytes, lower- and upper-case hex in dword:2A, hex(b) read as
// REG_QWORD (type 11), and the short root name HKCR.
TEST(RegFile, ImportReadsWhatRegeditWrites) {
  // UTF-16LE with a byte-order mark and CRLF, comments, continuation lines, every root spelling.
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"; a comment\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
      u"\"Bin\"=hex:01,02,\\\r\n"
      u"  03,04\r\n"
      u"\"Count\"=dword:2A\r\n"
      u"@=\"default\"\r\n"
      u"\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Orvane]\r\n"
      u"\"x\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      u"[HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001}]\r\n";
  // FF FE is the UTF-16LE byte-order mark; each code unit then follows, low byte first.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text)
    bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));
  RegistryTree tree;
  std::string error;
  // The last argument is the user component that HKEY_CURRENT_USER maps to, under \Registry\User.
  ASSERT_EQ(ImportReg(tree, bytes, &error, u"S-1-5-21-9"), STATUS_SUCCESS) << error;
  // The second expectation looks up "count" although the file says "Count", which relies on value
  // lookup ignoring case.
  struct Expect {
    std::u16string key, name;
    ULONG type;
    std::vector<UCHAR> data;
  } expects[] = {
      {u"\\Registry\\Machine\\Software\\Orvane", u"Bin", REG_BINARY, Bytes({1, 2, 3, 4})},
      {u"\\Registry\\Machine\\Software\\Orvane", u"count", REG_DWORD, Bytes({0x2a, 0, 0, 0})},
      {u"\\Registry\\Machine\\Software\\Orvane", u"", REG_SZ, Wide(u"default")},
      {u"\\Registry\\User\\S-1-5-21-9\\Software\\Orvane", u"x", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& e : expects) {
    Key k;
    Value v;
    ASSERT_EQ(tree.OpenKey(nullptr, e.key, &k), STATUS_SUCCESS);
    ASSERT_EQ(tree.QueryValue(k, e.name, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.type, e.type);
    EXPECT_EQ(v.data, e.data);
  }
  // HKCR maps under \Registry\Machine\Software\Classes. The key has only a header line and no
  // values, yet import still creates it.
  Key k;
  EXPECT_EQ(tree.OpenKey(
                nullptr,
                u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", &k),
            STATUS_SUCCESS);
}

// "[-path]" deletes a key and everything below it. Value lines after such a header are dropped,
// and "name"=- deletes one value. Deleting a value or a key that doesn't exist is not an error.
TEST(RegFile, DeletionLinesRemoveKeysAndValues) {
  RegistryTree tree;
  Fill(tree, {{u"\\Registry\\Machine\\Software\\A\\B", u"v", REG_DWORD, Bytes({1, 0, 0, 0})},
              {u"\\Registry\\Machine\\Software\\C", u"keep", REG_DWORD, Bytes({1, 0, 0, 0})},
              {u"\\Registry\\Machine\\Software\\C", u"drop", REG_DWORD, Bytes({1, 0, 0, 0})}});
  std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\A]\n"
      "\"ignored\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\Software\\C]\n"
      "\"drop\"=-\n"
      "\"missing\"=-\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\NotThere]\n";
  std::string error;
  ASSERT_EQ(ImportReg(tree, text, &error), STATUS_SUCCESS) << error;
  Key k;
  Value v;
  // If the "ignored" line had been applied, A would exist again.
  EXPECT_EQ(tree.OpenKey(nullptr, u"\\Registry\\Machine\\Software\\A", &k), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(tree.OpenKey(nullptr, u"\\Registry\\Machine\\Software\\C", &k), STATUS_SUCCESS);
  EXPECT_EQ(tree.QueryValue(k, u"keep", &v), STATUS_SUCCESS);
  EXPECT_EQ(tree.QueryValue(k, u"drop", &v), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(RegFile, BadTextIsRefusedWithItsLineAndChangesNothing) {
  struct Case {
    const char* body;  // after the header line
    const char* error;
  } cases[] = {
      {"\"v\"=dword:1\n", "line 2: value before any key"},
      {"[HKEY_NOWHERE\\X]\n", "line 2: unknown root key"},
      {"[HKEY_LOCAL_MACHINE\\X\n", "line 2: key line without ']'"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:123456789\n", "line 3: dword needs 1 to 8 hex digits"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=dword:12g4\n", "line 3: bad hex digit in dword"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:01,2\n", "line 3: bad hex bytes"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex:01,\n", "line 3: bad hex bytes"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=hex(zz):01\n", "line 3: bad hex(type)"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v=\"x\"\n", "line 3: expected '=' after the value name"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"x\n", "line 3: unterminated string"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=\"x\" y\n", "line 3: text after the string"},
      {"[HKEY_LOCAL_MACHINE\\X]\n\"v\"=sz:x\n", "line 3: unknown value form"},
      {"[HKEY_LOCAL_MACHINE\\X]\nv=1\n", "line 3: not a key or value line"},
      {"[HKEY_LOCAL_MACHINE\\X]\n[HKEY_LOCAL_MACHINE\\X\\\\Y]\n", "line 3: bad key name"},
  };
  for (const auto& c : cases) {
    RegistryTree tree;
    std::string error;
    std::string text = std::string("Windows Registry Editor Version 5.00\n") + c.body;
    EXPECT_NE(ImportReg(tree, text, &error), STATUS_SUCCESS) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
    std::u16string n;
    // STATUS_NO_MORE_ENTRIES at index 0 means the root has no subkeys at all.
    EXPECT_EQ(tree.EnumerateKey(tree.Root(), 0, &n), STATUS_NO_MORE_ENTRIES) << c.body;
  }
  RegistryTree tree;
  std::string error;
  // The older REGEDIT4 header is refused; only the 5.00 header is accepted.
  EXPECT_NE(ImportReg(tree, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n", &error), STATUS_SUCCESS);
  EXPECT_EQ(error, "line 1: missing \"Windows Registry Editor Version 5.00\" header");
  // A 0xC3 lead byte followed by '(' is not valid UTF-8, and import refuses the text; the error
  // message is not checked here.
  EXPECT_NE(ImportReg(tree, "Windows Registry Editor Version 5.00\n\xC3(", &error), STATUS_SUCCESS);
}

// A key outside \Registry, and a value whose name contains a line break, are reported in skipped
// as key path plus "\" plus name. The Software key still gets its header, with no value line under
// it.
TEST(RegFile, KeysOutsideTheWin32RootsAreReportedNotWritten) {
  RegistryTree tree;
  Fill(tree, {{u"\\Elsewhere", u"v", REG_DWORD, Bytes({1, 0, 0, 0})},
              {u"\\Registry\\Machine\\Software", u"line\nbreak", REG_DWORD, Bytes({1, 0, 0, 0})}});
  std::vector<std::u16string> skipped;
  std::string text = ExportReg(tree, &skipped);
  EXPECT_EQ(skipped,
            (std::vector<std::u16string>{u"\\Elsewhere", u"\\Registry\\Machine\\Software\\line\nbreak"}));
  EXPECT_EQ(text, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n");
}

TEST(RegFile, FileRoundTripReplacesTheFileWhole) {
  // mkdtemp replaces XXXXXX in place, giving a fresh directory for each run.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane_reg_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::filesystem::path dir = pattern;
  std::string path = (dir / "registry.reg").string();
  RegistryTree tree;
  Fill(tree, {{kSvc, u"Start", REG_DWORD, Bytes({3, 0, 0, 0})}});
  ASSERT_EQ(ExportRegFile(tree, path), STATUS_SUCCESS);
  // After ExportRegFile returns, no sibling .tmp file is left behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  RegistryTree back;
  ASSERT_EQ(ImportRegFile(back, path), STATUS_SUCCESS);
  Key k;
  Value v;
  ASSERT_EQ(back.OpenKey(nullptr, kSvc, &k), STATUS_SUCCESS);
  ASSERT_EQ(back.QueryValue(k, u"Start", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.data, Bytes({3, 0, 0, 0}));
  std::string error;
  // A missing file maps to STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_EQ(ImportRegFile(back, (dir / "missing.reg").string(), &error), STATUS_OBJECT_NAME_NOT_FOUND);
  // This runs only if every ASSERT above passed, because a failing ASSERT returns from the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
