// The hive file registry: its text form, the five operations, and the safety of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileRegistry.h"
#include "platform/RegistryHiveText.h"

namespace fs = std::filesystem;

namespace {

// It ends with the blank line the formatter puts after the signature, so tests that compare whole
// files can append the first section directly. The parser does not need that blank line, as some
// cases below leave it out.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n\n";
constexpr const char16_t* kHorvaneKey = u"Software\\Quenbrook\\Horvane";

// Registry strings are stored as UTF-16LE with their terminator counted in the data. Each unit
// goes out low byte first and two zero bytes follow, so u"ab" becomes 61 00 62 00 00 00, six
// bytes, and an empty text still gives two.
std::vector<uint8_t> StringBytes(std::u16string_view text) {
  std::vector<uint8_t> data;
  for (char16_t c : text) {
    data.push_back(uint8_t(c & 0xFF));
    data.push_back(uint8_t(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// ASCII text as a UTF-16LE file with its byte order mark, as regedit exports it.
std::string Utf16LeFile(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (char c : ascii) {
    bytes += c;
    // Zero is the high byte of an ASCII character in UTF-16. It is appended as a character, so the
    // string's length counts it and the text does not end there.
    bytes += '\0';
  }
  return bytes;
}

// Every entry gets its own '\n', the last one too, so an empty entry yields a blank line: {"a",
// ""} gives "a\n\n". This is how the expected files spell the blank line that ends each section.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// A hive file in a fresh temporary folder, two levels below it so that making the
// folders is part of every first write.
class HiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "horvane-registry-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of a std::string.
    // The folder name is known only after the call, which is why m_root is set below it.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    m_hive = m_root / "config" / "horvane" / "HKEY_CURRENT_USER.reg";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  // Puts bytes on disk without going through FileRegistry, so a test can start from any content,
  // damaged or not. It makes the folders itself and replaces a file already there. The temporary
  // stream closes at the end of the statement, so the bytes can be read back on the next line.
  void WriteHive(std::string_view bytes) const {
    fs::create_directories(m_hive.parent_path());
    std::ofstream(m_hive, std::ios::binary) << bytes;
  }
  // A file that cannot be opened yields an empty string, the same as an empty file, so compare
  // against known content to prove that a file exists.
  static std::string FileBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::string HiveBytes() const { return FileBytes(m_hive); }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_hive.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. Sorting lets tests compare whole lists and rely on
    // positions, such as ".reg" before ".reg.damaged-" before ".reg.lock".
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_root;
  fs::path m_hive;
};

// Fills in the arguments the tests do not vary. On success the caller holds an open key and has to
// close it with RegCloseKey on the same registry object.
LONG Create(FileRegistry& registry, const char16_t* path, HKEY* key, DWORD* disposition = nullptr) {
  return registry.RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, key, disposition);
}

// Splits the number low byte first by shifting, so the stored data does not depend on the host's
// byte order: 0x2A becomes 2A 00 00 00.
LONG SetDword(FileRegistry& registry, HKEY key, const char16_t* name, uint32_t number) {
  const uint8_t bytes[4] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16),
                            uint8_t(number >> 24)};
  return registry.RegSetValueExW(key, name, 0, REG_DWORD, bytes, 4);
}

// Gives nullopt when the key is missing, the value is missing or the data is not four bytes long.
// The stored type is not asked for, so any four-byte value would be returned as a number.
std::optional<uint32_t> QueryDword(FileRegistry& registry, const char16_t* path,
                                   const char16_t* name) {
  HKEY key = nullptr;
  if (registry.RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  uint8_t bytes[4] = {};
  DWORD size = 4;
  LONG status = registry.RegQueryValueExW(key, name, nullptr, nullptr, bytes, &size);
  // Closing before the status is judged releases the handle on both the failing and the succeeding
  // path.
  registry.RegCloseKey(key);
  if (status != ERROR_SUCCESS || size != 4) return std::nullopt;
  // A uint8_t is promoted to int before a shift. The cast on the top byte keeps a value of 0x80 or
  // more from being shifted into the sign bit.
  return uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
}

// ----- The text form -----

TEST(HiveTextTest, EveryValueTypeSurvivesFormatAndParse) {
  std::vector<uint8_t> longBinary(100);
  // The product wraps at 256, so byte 37 is 259 - 256 = 3. The hundred bytes are all different,
  // and a lost or swapped byte at a line fold would show.
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    RegistryValue value;
    std::string_view line;  // the value's first line in the file
  };
  // The quoted form is expected only where it can give back the exact bytes. Text with a line
  // break, no terminator, an odd length or a lone surrogate falls back to hex(1), and a REG_DWORD
  // that is not four bytes long falls back to hex(4). Other types carry their number in hex, so
  // 0xB is written hex(b), while REG_BINARY is plain hex.
  const Case cases[] = {
      {"dword", {u"V", REG_DWORD, {0x78, 0x56, 0x34, 0x12}}, "\"V\"=dword:12345678"},
      {"dword of three bytes", {u"V", REG_DWORD, {1, 2, 3}}, "\"V\"=hex(4):01,02,03"},
      {"string", {u"V", REG_SZ, StringBytes(u"Direct")}, "\"V\"=\"Direct\""},
      {"empty string", {u"V", REG_SZ, StringBytes(u"")}, "\"V\"=\"\""},
      {"string with quote and backslash",
       {u"V", REG_SZ, StringBytes(u"a\\b\"c")},
       "\"V\"=\"a\\\\b\\\"c\""},
      {"string beyond ASCII",
       {u"V", REG_SZ, StringBytes(u"Z\u00fcrich \u20ac \U0001F552")},
       "\"V\"=\"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x95\x92\""},
      {"string with a line break",
       {u"V", REG_SZ, StringBytes(u"a\nb")},
       "\"V\"=hex(1):61,00,0a,00,62,00,00,00"},
      {"string without terminator", {u"V", REG_SZ, {0x31, 0x00}}, "\"V\"=hex(1):31,00"},
      {"string of odd length", {u"V", REG_SZ, {0x31, 0x00, 0x00}}, "\"V\"=hex(1):31,00,00"},
      {"string with a lone surrogate",
       {u"V", REG_SZ, {0x00, 0xD8, 0x00, 0x00}},
       "\"V\"=hex(1):00,d8,00,00"},
      {"expandable string",
       {u"V", 2, StringBytes(u"%HOME%")},
       "\"V\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00"},
      {"multi-string",
       {u"V", 7, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
       "\"V\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {"qword", {u"V", 0xB, {1, 0, 0, 0, 0, 0, 0, 0}}, "\"V\"=hex(b):01,00,00,00,00,00,00,00"},
      {"binary", {u"V", REG_BINARY, {0xAB, 0x01}}, "\"V\"=hex:ab,01"},
      {"empty binary", {u"V", REG_BINARY, {}}, "\"V\"=hex:"},
      {"long binary", {u"V", REG_BINARY, longBinary}, ""},
      {"no type", {u"V", REG_NONE, {}}, "\"V\"=hex(0):"},
      {"unusual type", {u"V", 0x12345, {9}}, "\"V\"=hex(12345):09"},
      {"default value", {u"", REG_SZ, StringBytes(u"x")}, "@=\"x\""},
      {"name with quote and backslash",
       {u"a\"b\\c", REG_DWORD, {0, 0, 0, 0}},
       "\"a\\\"b\\\\c\"=dword:00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHive hive{{{u"Software\\Test", {c.value}}}};
    std::string text = FormatHiveText(hive);
    std::string prefix = std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Test]\n";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // The long binary has no expected line because its list, 299 characters for 100 bytes, has to
    // be folded. The width check and the round trip below still cover it.
    if (!c.line.empty()) {
      // Comparing all the text after the section line also proves that the value takes one line
      // and that a single blank line closes the section.
      EXPECT_EQ(text.substr(prefix.size()), std::string(c.line) + "\n\n");
    }
    std::istringstream lines(text);
    // The limit of 80 counts bytes, not characters, and holds for each physical line, the folded
    // pieces of a list included.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    auto parsed = ParseHiveText(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The round trip is the real requirement: whatever form the formatter chose, reading it back
    // has to give an equal hive.
    EXPECT_EQ(*parsed, hive) << text;
  }
}

// Pins three layout rules. The key with an empty path is the root itself and gets no trailing
// backslash, a key without values still gets a section, and keys keep the order of the hive:
// Software\Quenbrook\Horvane comes before Software\Empty, so nothing is sorted.
TEST(HiveTextTest, FileIsLaidOutAsRegeditWritesIt) {
  RegistryHive hive{{
      {u"", {{u"", REG_SZ, StringBytes(u"root")}}},
      {u"Software\\Quenbrook\\Horvane", {{u"ConnectionType", REG_DWORD, {1, 0, 0, 0}}}},
      {u"Software\\Empty", {}},
  }};
  EXPECT_EQ(FormatHiveText(hive),
            std::string(kHeader) + Lines({
                                       "[HKEY_CURRENT_USER]",
                                       "@=\"root\"",
                                       "",
                                       "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                       "\"ConnectionType\"=dword:00000001",
                                       "",
                                       "[HKEY_CURRENT_USER\\Software\\Empty]",
                                       "",
                                   }));
}

TEST(HiveTextTest, ReadsWhatRegeditAndEditorsWrite) {
  // Serves two cases, once as it stands and once widened to UTF-16LE. The Blob list runs over
  // three lines: a backslash at the end of a line continues it, and the indent of the next line is
  // not part of the data.
  const std::string regeditExport =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\r\n"
      "\"ConnectionType\"=dword:00000001\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,04,\\\r\n"
      "  05\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string key;
    // The one value looked up after parsing. Other lines of the case, such as the DWORD:1F entry,
    // only have to be accepted.
    RegistryValue value;
  };
  // Two rows settle less obvious rules. When key and value are listed twice in different case, the
  // sections merge and the later data wins under the first spelling, so V with 01 and then v with
  // 02 reads as V with 02. In "[HKEY_CURRENT_USER\A]]" the last bracket closes the section, which
  // leaves the key name "A]".
  const Case cases[] = {
      {"regedit's CRLF export with a continued list",
       regeditExport,
       kHorvaneKey,
       {u"Blob", REG_BINARY, {1, 2, 3, 4, 5}}},
      {"regedit's UTF-16LE export",
       Utf16LeFile(regeditExport),
       kHorvaneKey,
       {u"ConnectionType", REG_DWORD, {1, 0, 0, 0}}},
      {"UTF-8 with byte order mark",
       "\xEF\xBB\xBF" + Lines({"Windows Registry Editor Version 5.00", "", "[HKEY_CURRENT_USER\\A]",
                               "\"V\"=\"\xc3\xa9\""}),
       u"A",
       {u"V", REG_SZ, StringBytes(u"\u00e9")}},
      {"no final line break",
       "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n@=hex:07",
       u"A",
       {u"", REG_BINARY, {7}}},
      {"short and upper-case numbers",
       Lines({"Windows Registry Editor Version 5.00", "[HKEY_CURRENT_USER\\A]", "\"V\"=DWORD:1F",
              "\"W\"=hex(B):A,0B"}),
       u"A",
       {u"W", 0xB, {0x0A, 0x0B}}},
      {"blanks, comments and spaces around =",
       Lines({"Windows Registry Editor Version 5.00", "; written by hand", "",
              "  [HKEY_CURRENT_USER\\A]  ", "\t\"V\" = dword:00000002 ", "", ""}),
       u"A",
       {u"V", REG_DWORD, {2, 0, 0, 0}}},
      {"root spelled in lower case",
       Lines({"Windows Registry Editor Version 5.00", "[hkey_current_user\\A]", "\"V\"=hex:"}),
       u"A",
       {u"V", REG_BINARY, {}}},
      {"key listed twice, value twice",
       Lines({"Windows Registry Editor Version 5.00", "[HKEY_CURRENT_USER\\A]", "\"V\"=hex:01",
              "[HKEY_CURRENT_USER\\a]", "\"v\"=hex:02"}),
       u"A",
       {u"V", REG_BINARY, {2}}},
      {"key name with a bracket",
       Lines({"Windows Registry Editor Version 5.00", "[HKEY_CURRENT_USER\\A]]", "\"V\"=hex:03"}),
       u"A]",
       {u"V", REG_BINARY, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hive = ParseHiveText(c.bytes);
    ASSERT_TRUE(hive.has_value());
    const RegistryKey* key = hive->FindKey(c.key);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(key, nullptr);
    const RegistryValue* value = key->FindValue(c.value.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, c.value);
  }
}

// Parsing is all or nothing: one bad line anywhere makes the whole file unreadable instead of
// giving a partial hive. A partial result would be dangerous, since the next write would save it
// and lose the rest.
TEST(HiveTextTest, AnythingElseIsDamaged) {
  // These two beginnings are valid by themselves, so in the cases built on them it is the appended
  // part that causes the rejection.
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  const std::string key = head + "[HKEY_CURRENT_USER\\A]\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Some literals are built with care. "\x7F" stands apart from "ELF" because a hex escape would
  // swallow the E as another digit. The rows with a zero byte pass an explicit length, 11 and 2,
  // since a plain C string would end at the zero. "dword too long" has nine digits and is refused
  // although its value is 1: the limit is on digits, and fewer than eight are fine.
  const Case cases[] = {
      {"garbage",
       "\x7F"
       "ELF\x02\x01\x01 binary junk"},
      {"empty file", ""},
      {"no header", "[HKEY_CURRENT_USER\\A]\n\"V\"=dword:00000001\n"},
      {"older format", "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n"},
      {"truncated section", head + "[HKEY_CURRENT_USER\\Software\\Quen"},
      {"bad hex byte", key + "\"V\"=hex:01,zz\n"},
      {"three-digit byte", key + "\"V\"=hex:100\n"},
      {"trailing comma", key + "\"V\"=hex:01,\n"},
      {"continued list cut off", key + "\"V\"=hex:01,\\\n"},
      {"value before any key", head + "\"V\"=dword:00000001\n"},
      {"unterminated name", key + "\"V=dword:00000001\n"},
      {"unterminated string", key + "\"V\"=\"abc\n"},
      {"unknown escape", key + "\"V\"=\"a\\nb\"\n"},
      {"text after a string", key + "\"V\"=\"a\" junk\n"},
      {"dword too long", key + "\"V\"=dword:000000001\n"},
      {"dword not hex", key + "\"V\"=dword:0000000g\n"},
      {"empty dword", key + "\"V\"=dword:\n"},
      {"bad type number", key + "\"V\"=hex(zz):01\n"},
      {"unknown data form", key + "\"V\"=qword:1\n"},
      {"no equals sign", key + "\"V\" dword:00000001\n"},
      {"bare word", key + "V=dword:00000001\n"},
      {"value deletion", key + "\"V\"=-\n"},
      {"key deletion", head + "[-HKEY_CURRENT_USER\\A]\n"},
      {"another root", head + "[HKEY_LOCAL_MACHINE\\A]\n"},
      {"root run on", head + "[HKEY_CURRENT_USERS\\A]\n"},
      {"empty key part", head + "[HKEY_CURRENT_USER\\A\\\\B]\n"},
      {"trailing backslash in key", head + "[HKEY_CURRENT_USER\\A\\]\n"},
      {"invalid UTF-8", key + "\"V\"=\"\xC3\x28\"\n"},
      {"overlong UTF-8", key + "\"V\"=\"\xC0\xAF\"\n"},
      {"null byte", key + std::string("\"V\"=\"a\0b\"\n", 11)},
      {"odd-length UTF-16", Utf16LeFile(key) + "x"},
      {"UTF-16 lone surrogate", Utf16LeFile(key) + std::string("\x00\xD8", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseHiveText(c.bytes).has_value());
  }
}

// ----- The operations -----

TEST_F(HiveFileTest, OpenSucceedsOnlyForKeysThatExist) {
  // Only the deepest key has a section. Its parents have to open all the same, because they are
  // implied by its path.
  WriteHive(std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n");
  struct Case {
    const char16_t* path;
    LONG result;
  };
  // Names match without regard to case but only as whole parts, so "Software\Quen" is not found
  // although it begins an existing path. An empty or null path means the root key. A path with an
  // empty part or a control character is a wrong argument, not a missing key.
  const Case cases[] = {
      {u"Software\\Quenbrook\\Horvane", ERROR_SUCCESS},
      {u"SOFTWARE\\QUENBROOK\\HORVANE", ERROR_SUCCESS},
      {u"Software", ERROR_SUCCESS},
      {u"", ERROR_SUCCESS},
      {nullptr, ERROR_SUCCESS},
      {u"Software\\Quen", ERROR_FILE_NOT_FOUND},
      {u"Software\\Quenbrook\\Horvane\\Deeper", ERROR_FILE_NOT_FOUND},
      {u"Other", ERROR_FILE_NOT_FOUND},
      {u"\\Software", ERROR_INVALID_PARAMETER},
      {u"Software\\\\Quenbrook", ERROR_INVALID_PARAMETER},
      {u"Soft\nware", ERROR_INVALID_PARAMETER},
  };
  FileRegistry registry(m_hive);
  for (const auto& c : cases) {
    // The trace text narrows each UTF-16 unit to a char, which is enough for these ASCII paths.
    // The null row needs its own branch, since the length of a null string cannot be taken.
    SCOPED_TRACE(c.path ? std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path))
                        : "null");
    // Starting from a non-null value proves that a failing open resets the output to null and does
    // not merely leave it alone.
    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, c.path, 0, KEY_ALL_ACCESS, &key), c.result);
    EXPECT_EQ(key != nullptr, c.result == ERROR_SUCCESS);
    if (key) {
      EXPECT_EQ(registry.RegCloseKey(key), ERROR_SUCCESS);
    }
  }

  HKEY key = nullptr;
  // A handle value that is neither HKEY_CURRENT_USER nor one this registry gave out, so using it
  // as a root has to fail as an invalid handle.
  HKEY otherRoot = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
  EXPECT_EQ(registry.RegOpenKeyExW(otherRoot, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, nullptr),
            ERROR_INVALID_PARAMETER);
}

// No file at all gives the same answer as a file without the key, so a caller has one "not there"
// result to handle on a first run.
TEST_F(HiveFileTest, OpenFailsWithoutAFile) {
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(fs::exists(m_hive.parent_path())) << "a read must not make folders";
}

TEST_F(HiveFileTest, QueryCopiesWhatFitsAndReportsTypeAndSize) {
  WriteHive(std::string(kHeader) + Lines({
                                       "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                       "\"Number\"=dword:00000102",
                                       "\"Text\"=\"ab\"",
                                       "@=\"default\"",
                                   }));
  constexpr uint8_t E = 0xEE;  // what the buffer held before
  // The size argument works both ways: bufferSize is the room the caller states, and size is what
  // the call has to leave there. The buffer field lists all eight bytes expected afterwards, the
  // untouched ones included.
  struct Case {
    const char* name;
    const char16_t* value;
    bool withBuffer;
    DWORD bufferSize;
    LONG result;
    DWORD type;
    DWORD size;
    std::vector<uint8_t> buffer;
  };
  // Sizes include the terminator: "ab" needs 2 * 2 + 2 = 6 bytes and "default" needs 7 * 2 + 2 =
  // 16. When the room is too small the type and the needed size are reported, but not one byte is
  // copied. Without a buffer the same report counts as success. A missing value leaves type and
  // size as the caller set them, 99 and 4. Number is 0x102, hence the bytes 2, 1, 0, 0.
  const Case cases[] = {
      {"exact fit", u"Number", true, 4, ERROR_SUCCESS, REG_DWORD, 4, {2, 1, 0, 0, E, E, E, E}},
      {"name in other case",
       u"NUMBER",
       true,
       4,
       ERROR_SUCCESS,
       REG_DWORD,
       4,
       {2, 1, 0, 0, E, E, E, E}},
      {"room to spare", u"Number", true, 8, ERROR_SUCCESS, REG_DWORD, 4, {2, 1, 0, 0, E, E, E, E}},
      {"too long for the buffer",
       u"Text",
       true,
       4,
       ERROR_MORE_DATA,
       REG_SZ,
       6,
       {E, E, E, E, E, E, E, E}},
      {"size only", u"Text", false, 0, ERROR_SUCCESS, REG_SZ, 6, {E, E, E, E, E, E, E, E}},
      {"default value", nullptr, true, 8, ERROR_MORE_DATA, REG_SZ, 16, {E, E, E, E, E, E, E, E}},
      {"missing value", u"Missing", true, 4, ERROR_FILE_NOT_FOUND, 99, 4, {E, E, E, E, E, E, E, E}},
  };
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  ASSERT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has eight bytes even when the call is told four, so a write past the stated size
    // would show as a changed 0xEE.
    std::vector<uint8_t> buffer(8, E);
    DWORD type = 99;
    DWORD size = c.bufferSize;
    EXPECT_EQ(registry.RegQueryValueExW(key, c.value, nullptr, &type,
                                        c.withBuffer ? buffer.data() : nullptr, &size),
              c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buffer, c.buffer);
  }
  // The reserved argument has to be null, even when it points to a zero.
  DWORD reserved = 0;
  DWORD size = 4;
  uint8_t buffer[4];
  EXPECT_EQ(registry.RegQueryValueExW(key, u"Number", &reserved, nullptr, buffer, &size),
            ERROR_INVALID_PARAMETER);
  // A buffer without a size pointer is refused, since the call could not know how much room it
  // has.
  EXPECT_EQ(registry.RegQueryValueExW(key, u"Number", nullptr, nullptr, buffer, nullptr),
            ERROR_INVALID_PARAMETER);
  registry.RegCloseKey(key);
}

TEST_F(HiveFileTest, CreateMakesTheKeyAndItsParents) {
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(Create(registry, kHorvaneKey, &key, &disposition), ERROR_SUCCESS);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(registry.RegCloseKey(key), ERROR_SUCCESS);
  // Only the key asked for gets a section. Software and Software\Quenbrook exist through its path,
  // as the open of Software\Quenbrook below confirms.
  EXPECT_EQ(HiveBytes(),
            std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n\n");

  // A different case finds the key already there, so the disposition says opened and no second
  // section is made.
  ASSERT_EQ(Create(registry, u"SOFTWARE\\QUENBROOK\\HORVANE", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  registry.RegCloseKey(key);
  ASSERT_EQ(
      registry.RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Quenbrook", 0, KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  registry.RegCloseKey(key);

  // A new key below existing ones keeps their spelling.
  ASSERT_EQ(Create(registry, u"SOFTWARE\\QUENBROOK\\Other", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  registry.RegCloseKey(key);
  // The path was given in upper case, but only its new last part is taken over as written. The
  // parents stay "Software\Quenbrook".
  EXPECT_EQ(HiveBytes(),
            std::string(kHeader) + Lines({
                                       "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                       "",
                                       "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Other]",
                                       "",
                                   }));

  HKEY otherRoot = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
  EXPECT_EQ(registry.RegCreateKeyExW(otherRoot, kHorvaneKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     &key, nullptr),
            ERROR_INVALID_HANDLE);
  // A trailing backslash makes an empty last part, which is refused like any other empty part, and
  // the output handle has to be null afterwards.
  EXPECT_EQ(Create(registry, u"Software\\", &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key, nullptr);
}

TEST_F(HiveFileTest, HandlesAreKnownUntilClosed) {
  FileRegistry registry(m_hive);
  HKEY first = nullptr;
  HKEY second = nullptr;
  ASSERT_EQ(Create(registry, kHorvaneKey, &first), ERROR_SUCCESS);
  ASSERT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &second),
            ERROR_SUCCESS);
  // Each open gives a handle of its own, even for the same key. That is why closing the first one
  // below leaves the second usable.
  EXPECT_NE(first, second);
  EXPECT_NE(first, HKEY_CURRENT_USER);
  EXPECT_EQ(registry.RegCloseKey(first), ERROR_SUCCESS);
  // A closed handle is unknown to every operation from then on: closing, setting and querying all
  // answer ERROR_INVALID_HANDLE.
  EXPECT_EQ(registry.RegCloseKey(first), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetDword(registry, first, u"V", 1), ERROR_INVALID_HANDLE);
  DWORD size = 4;
  uint8_t buffer[4];
  EXPECT_EQ(registry.RegQueryValueExW(first, u"V", nullptr, nullptr, buffer, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetDword(registry, second, u"V", 1), ERROR_SUCCESS);
  EXPECT_EQ(registry.RegCloseKey(second), ERROR_SUCCESS);

  // Handles belong to the registry object that gave them.
  FileRegistry other(m_hive);
  ASSERT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &first),
            ERROR_SUCCESS);
  EXPECT_EQ(other.RegCloseKey(first), ERROR_INVALID_HANDLE);
  // The close still succeeds here, which shows that the refusal by the other object did not touch
  // this one's handle.
  EXPECT_EQ(registry.RegCloseKey(first), ERROR_SUCCESS);
}

TEST_F(HiveFileTest, SetValueChangesOnlyThatValue) {
  // The text is already in the formatter's own layout, so a rewrite has to reproduce it byte for
  // byte apart from the changed values. The keys around Horvane and the types hex(b) and hex(7)
  // are there to show that foreign data is carried over.
  const std::string before =
      std::string(kHeader) + Lines({
                                 "[HKEY_CURRENT_USER\\Software\\Other]",
                                 "\"Q\"=hex(b):01,02,03,04,05,06,07,08",
                                 "",
                                 "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                 "\"First\"=\"one\"",
                                 "\"Number\"=dword:00000005",
                                 "\"Last\"=hex(7):61,00,00,00,00,00",
                                 "",
                                 "[HKEY_CURRENT_USER\\Software\\Zeta]",
                                 "@=hex:",
                                 "",
                             });
  WriteHive(before);
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  ASSERT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // The upper-case name has to find "Number" and change its data in place, keeping both the stored
  // spelling and the position between First and Last.
  EXPECT_EQ(SetDword(registry, key, u"NUMBER", 0x2A), ERROR_SUCCESS);
  const uint8_t bytes[] = {0xCA, 0xFE};
  EXPECT_EQ(registry.RegSetValueExW(key, u"Added", 0, REG_BINARY, bytes, 2), ERROR_SUCCESS);
  // Neither refused call may leave a trace. The comparison at the end would show a stray "Bad" or
  // "Null" value.
  EXPECT_EQ(registry.RegSetValueExW(key, u"Bad\nName", 0, REG_BINARY, bytes, 2),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry.RegSetValueExW(key, u"Null", 0, REG_BINARY, nullptr, 2),
            ERROR_INVALID_PARAMETER);
  registry.RegCloseKey(key);

  // The expected file is the old one with two edits. The replaced entry is 23 characters long: 8
  // for the quoted name, 1 for the equals sign, 6 for "dword:" and 8 digits. The new value goes in
  // one character past the found line break, which places it after Last and before the blank line
  // that ends the section.
  std::string after = before;
  after.replace(after.find("\"Number\"=dword:00000005"), 23, "\"Number\"=dword:0000002a");
  after.insert(after.find("\n\n[HKEY_CURRENT_USER\\Software\\Zeta]") + 1, "\"Added\"=hex:ca,fe\n");
  EXPECT_EQ(HiveBytes(), after);
}

TEST_F(HiveFileTest, FileIsTheUsersAloneAndNoTemporaryFileStays) {
  mode_t saved = ::umask(0);  // even when the umask would let everyone in
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  // Results are stored and checked only once the umask is restored. A failing ASSERT returns from
  // the test at once and would leave a umask of 0 for the tests that follow.
  LONG created = Create(registry, kHorvaneKey, &key);
  LONG set = SetDword(registry, key, u"ConnectionType", 1);
  registry.RegCloseKey(key);
  ::umask(saved);
  ASSERT_EQ(created, ERROR_SUCCESS);
  ASSERT_EQ(set, ERROR_SUCCESS);

  struct stat status {};
  ASSERT_EQ(::stat(m_hive.c_str(), &status), 0);
  // The mask 07777 drops the file type but keeps the set-user, set-group and sticky bits, so those
  // have to be off as well.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Both folders the registry had to make are checked, horvane and then config above it. The
  // temporary folder over them was made by mkdtemp.
  ASSERT_EQ(::stat(m_hive.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(m_hive.parent_path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((m_hive.string() + ".lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Listing the folder exactly catches any leftover under any name. The lock file is expected to
  // stay.
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(HiveFileTest, DamagedFileReadsAsMissingAndIsKeptAsideWhenReplaced) {
  const std::string key =
      std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", "\x89PNG\r\n\x1A\n not a hive at all"},
      {"truncated section", std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Hor"},
      {"bad hex byte", key + "\"ConnectionType\"=hex:01,0x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so a damaged copy or lock file from the case before
    // cannot upset the count of three entries.
    fs::remove_all(m_hive.parent_path());
    WriteHive(c.bytes);
    FileRegistry registry(m_hive);
    HKEY key = nullptr;
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
    // Even the root key, which opens with any readable file, counts as missing when the file is
    // damaged.
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, u"", 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(HiveBytes(), c.bytes) << "a read must leave the file alone";

    // Create treats the damaged file as an empty hive and writes a new one, after which SetDword
    // finds a sound file. One damaged copy is therefore expected, not two.
    ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(registry, key, u"ConnectionType", 1), ERROR_SUCCESS);
    registry.RegCloseKey(key);
    EXPECT_EQ(HiveBytes(),
              std::string(kHeader) + Lines({
                                         "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                         "\"ConnectionType\"=dword:00000001",
                                         "",
                                     }));

    auto entries = FolderEntries();
    // The count has to stop the test when it is wrong, because fixed positions are read below. The
    // sort order puts the damaged copy between the hive and its lock file.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "HKEY_CURRENT_USER.reg");
    EXPECT_TRUE(entries[1].starts_with("HKEY_CURRENT_USER.reg.damaged-")) << entries[1];
    EXPECT_EQ(entries[2], "HKEY_CURRENT_USER.reg.lock");
    EXPECT_EQ(FileBytes(m_hive.parent_path() / entries[1]), c.bytes);
  }
}

TEST_F(HiveFileTest, EveryDamagedFileIsKeptEvenWithinOneSecond) {
  FileRegistry registry(m_hive);
  for (const char* garbage : {"first garbage", "second garbage", "third garbage"}) {
    // Overwrites the sound hive that the previous round's Create left, so every round has a
    // damaged file of its own to set aside.
    WriteHive(garbage);
    HKEY key = nullptr;
    ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
    registry.RegCloseKey(key);
  }
  // The copies are compared by content, because only the ".damaged-" part of their names is fixed.
  // If two shared a name, one text would be missing here. The contents are sorted since their
  // order need not follow the names.
  std::vector<std::string> kept;
  for (const auto& name : FolderEntries()) {
    if (name.find(".damaged-") != std::string::npos) {
      kept.push_back(FileBytes(m_hive.parent_path() / name));
    }
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first garbage", "second garbage", "third garbage"}));
}

// Unreadable is not the same as damaged: the content is unknown, so a create has to give up with
// ERROR_ACCESS_DENIED and neither replace the file nor set it aside. A folder in its place fails
// to read even for root, which removing permissions would not achieve.
TEST_F(HiveFileTest, FileThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(m_hive);  // a folder where the file belongs
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  EXPECT_NE(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(Create(registry, kHorvaneKey, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(fs::is_directory(m_hive));
}

TEST_F(HiveFileTest, ConcurrentWritersKeepEachOthersValuesAndReadersSeeWholeFiles) {
  constexpr uint32_t kRounds = 150;
  // Each writer counts in a key of its own and in a value of its own in a shared key.
  auto writer = [this](const char16_t* ownKey, const char16_t* sharedName) {
    // Made inside the child process, so the writers share no memory and have only the files on
    // disk to coordinate through.
    FileRegistry registry(m_hive);
    for (uint32_t i = 0; i < kRounds; ++i) {
      for (const char16_t* path : {ownKey, kHorvaneKey}) {
        HKEY key = nullptr;
        if (Create(registry, path, &key) != ERROR_SUCCESS) return 1;
        // The pointer comparison tells the two passes of the inner loop apart: "Count" goes into
        // the writer's own key and its personal name into the shared key.
        LONG set = SetDword(registry, key, path == ownKey ? u"Count" : sharedName, i);
        registry.RegCloseKey(key);
        if (set != ERROR_SUCCESS) return 1;
      }
    }
    return 0;
  };
  auto reader = [this] {
    FileRegistry registry(m_hive);
    bool seen = false;
    for (int i = 0; i < 3000; ++i) {
      std::ifstream file(m_hive, std::ios::binary);
      // Until a writer has made the file there is nothing to judge, so the round is skipped.
      if (!file) continue;
      std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      // Reads the raw file without the registry. A half-written hive would fail to parse, so a
      // writer may only ever expose complete files.
      if (!ParseHiveText(bytes)) return 2;
      HKEY key = nullptr;
      LONG opened = registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key);
      if (opened == ERROR_SUCCESS) {
        // Failure to open is fine until the shared key first appears. From then on it may not
        // vanish, not even for a moment while a file is being replaced.
        seen = true;
        registry.RegCloseKey(key);
      } else if (seen) {
        return 3;
      }
    }
    return 0;
  };

  std::vector<pid_t> children;
  auto spawn = [&children](auto work) {
    pid_t pid = ::fork();
    // The child reports through its exit code, because a failed expectation in its copy of the
    // test program would not reach the parent. _exit skips exit handlers and the flushing of
    // output buffers copied by the fork.
    if (pid == 0) ::_exit(work());
    children.push_back(pid);
  };
  spawn([&] { return writer(u"Software\\WriterA", u"A"); });
  spawn([&] { return writer(u"Software\\WriterB", u"B"); });
  spawn(reader);
  for (pid_t child : children) {
    // A failed fork is recorded as -1 and stops the test here, before waitpid could take that
    // value to mean any child.
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails as well as one with a code other than 0: 1 is a failed
    // write, 2 a file that did not parse, 3 a key that vanished.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << child << " " << status;
  }

  FileRegistry registry(m_hive);
  // Each counter has to end at its last round, 149. Had one writer saved a hive it read before the
  // other's final write, that write would be undone and the other's counter would be lower.
  EXPECT_EQ(QueryDword(registry, u"Software\\WriterA", u"Count"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, u"Software\\WriterB", u"Count"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"A"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"B"), kRounds - 1);
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

// ----- Where the file lives -----

class ScopedEnvironment {
 public:
  // Sets the variable for the object's lifetime, or removes it when value is null. The old value
  // is copied into a string first, because the pointer from getenv may not survive the change.
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than set to empty. The path rules
  // are tested on that very difference.
  ~ScopedEnvironment() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object. String literals, as used
  // below, do.
  const char* m_name;
  // No value means the variable was not set, which differs from holding an empty string.
  std::optional<std::string> m_old;
};

TEST(DefaultHivePathTest, FollowsTheConfigurationFolderRules) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once, because getpwuid returns storage that a later call may overwrite.
  const fs::path accountHome = account->pw_dir;
  struct Case {
    const char* name;
    // A null xdg or home means the variable is unset for the case, while "" means set but empty.
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // The order is XDG_CONFIG_HOME, then .config below HOME, then .config below the account's home
  // folder. An empty or relative XDG_CONFIG_HOME counts as unset, so "config" with HOME=/home/u
  // still leads to /home/u/.config.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "/xdg/config", "/home/u", "/xdg/config/horvane/HKEY_CURRENT_USER.reg"},
      {"empty XDG_CONFIG_HOME", "", "/home/u", "/home/u/.config/horvane/HKEY_CURRENT_USER.reg"},
      {"relative XDG_CONFIG_HOME", "config", "/home/u",
       "/home/u/.config/horvane/HKEY_CURRENT_USER.reg"},
      {"HOME alone", nullptr, "/home/u", "/home/u/.config/horvane/HKEY_CURRENT_USER.reg"},
      {"neither", nullptr, nullptr, accountHome / ".config/horvane/HKEY_CURRENT_USER.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects end with the loop body, so each case starts from the original environment.
    // DefaultHivePath has to read the variables on every call for the later cases to pass.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(FileRegistry::DefaultHivePath(), c.expected);
  }
}

}  // namespace
