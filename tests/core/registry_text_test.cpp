// SPDX-License-Identifier: MIT
// The hive's text form: every value type through format and parse, what regedit and
// editors write, what is damaged, and large files.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/RegistryHiveText.h"
#include "support/HiveFiles.h"

namespace {

// Runs hives through FormatHiveText and ParseHiveText, and checks the results against text and
// hives spelled out by hand. Written files are compared as exact text and then read back into an
// equal hive. Hand-made files check how lenient the reader is, and damaged ones that it returns an
// empty optional and not a partial hive. Most tests walk a table of named cases. The last one
// generates its input and the expected hive side by side.
constexpr std::string_view kHeader = kHiveFileHeader;

TEST(HiveTextTest, EveryValueTypeSurvivesFormatAndParse) {
  std::vector<uint8_t> longBinary(100);
  // The cast keeps the low byte, so the pattern wraps: index 36 gives 252 and index 37 gives 259 -
  // 256 = 3. One- and two-digit hex values both occur.
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    RegistryValue value;
    std::string_view line;  // the value's first line in the file
  };
  // The short forms are used only when they lose nothing. A REG_DWORD needs exactly four bytes,
  // lowest first, so 78 56 34 12 becomes dword:12345678, while three bytes fall back to hex(4). A
  // REG_SZ is quoted only if it is well-formed UTF-16 with its terminator and has no line break;
  // otherwise its raw bytes go out as hex(1), so that reading returns the same bytes. REG_BINARY
  // is plain hex, and other types carry their number in hex.
  const Case cases[] = {
      {"dword", {u"V", REG_DWORD, {0x78, 0x56, 0x34, 0x12}}, "\"V\"=dword:12345678"},
      {"dword of three bytes", {u"V", REG_DWORD, {1, 2, 3}}, "\"V\"=hex(4):01,02,03"},
      {"string", {u"V", REG_SZ, StringValueBytes(u"Direct")}, "\"V\"=\"Direct\""},
      {"empty string", {u"V", REG_SZ, StringValueBytes(u"")}, "\"V\"=\"\""},
      {"string with quote and backslash",
       {u"V", REG_SZ, StringValueBytes(u"a\\b\"c")},
       "\"V\"=\"a\\\\b\\\"c\""},
      {"string beyond ASCII",
       {u"V", REG_SZ, StringValueBytes(u"Z\u00fcrich \u20ac \U0001F552")},
       "\"V\"=\"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x95\x92\""},
      {"string with a line break",
       {u"V", REG_SZ, StringValueBytes(u"a\nb")},
       "\"V\"=hex(1):61,00,0a,00,62,00,00,00"},
      {"string without terminator", {u"V", REG_SZ, {0x31, 0x00}}, "\"V\"=hex(1):31,00"},
      {"string of odd length", {u"V", REG_SZ, {0x31, 0x00, 0x00}}, "\"V\"=hex(1):31,00,00"},
      {"string with a lone surrogate",
       {u"V", REG_SZ, {0x00, 0xD8, 0x00, 0x00}},
       "\"V\"=hex(1):00,d8,00,00"},
      {"expandable string",
       {u"V", 2, StringValueBytes(u"%HOME%")},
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
      {"default value", {u"", REG_SZ, StringValueBytes(u"x")}, "@=\"x\""},
      {"name with quote and backslash",
       {u"a\"b\\c", REG_DWORD, {0, 0, 0, 0}},
       "\"a\\\"b\\\\c\"=dword:00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHive hive{{{u"Software\\Test", {c.value}}}};
    std::string text = FormatHiveText(hive);
    std::string prefix = std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Test]\n";
    // Must stop the test on failure: the substr below throws if the text is shorter than the
    // prefix.
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // The long binary leaves its line empty because 100 bytes at about three characters each
    // spread over several lines. It is covered by the width check and the round trip.
    if (!c.line.empty()) {
      // Compares everything after the key line, so extra output fails too. The second line break
      // is the blank line that ends a key.
      EXPECT_EQ(text.substr(prefix.size()), std::string(c.line) + "\n\n");
    }
    std::istringstream lines(text);
    // The limit counts UTF-8 bytes, not characters, and leaves out the line break that getline
    // removes.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    auto parsed = ParseHiveText(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, hive) << text;
  }
}

// Keys come out in the hive's order, not sorted. The key with an empty name is the root itself and
// gets no backslash, and a key without values still gets its line, so it isn't lost on reading.
TEST(HiveTextTest, FileIsLaidOutAsRegeditWritesIt) {
  RegistryHive hive{{
      {u"", {{u"", REG_SZ, StringValueBytes(u"root")}}},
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
  // Shared by the first two cases, once as these bytes and once as UTF-16. The backslash after a
  // comma continues the list on the next line, whose indent is skipped, so Blob reads as 1 to 5.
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
    RegistryValue value;
  };
  // Each case looks up one value, but the whole file has to parse: DWORD:1F is never compared, yet
  // refusing it would fail the case. Names match without regard to case and a later value wins, so
  // V=01 followed by v=02 under the key's second listing gives 2. The last bracket on a line
  // closes the key name, which makes "A]]" the key "A]".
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
       {u"V", REG_SZ, StringValueBytes(u"\u00e9")}},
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
    ASSERT_NE(key, nullptr);
    const RegistryValue* value = key->FindValue(c.value.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, c.value);
  }
}

TEST(HiveTextTest, AnythingElseIsDamaged) {
  // Both prefixes are well formed, so what a case appends is the reason for its refusal.
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  const std::string key = head + "[HKEY_CURRENT_USER\\A]\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Number lengths are strict: a byte has at most two digits and a dword at most eight, so
  // 000000001 is refused although its value would fit. Deletions, other roots and the REGEDIT4
  // header are refused too, though regedit knows them. The garbage literal is split because \x
  // would take the E of ELF as another hex digit. Strings holding a null byte need an explicit
  // length, or they would end there.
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

// Widens char by char without decoding, so it is right for ASCII only.
std::u16string Widen(std::string_view ascii) {
  return {ascii.begin(), ascii.end()};
}

TEST(HiveTextTest, LargeFileWithKeysAndValuesListedTwiceMergesAsShortOnesDo) {
  // Every key listed twice, the second time in upper case with its values named in
  // upper case: one key each, its values replaced where they stand.
  constexpr int kKeys = 400;
  constexpr int kValues = 50;
  RegistryHive expected;
  for (int k = 0; k < kKeys; ++k) {
    expected.keys.push_back({u"Software\\Key" + Widen(std::to_string(k)), {}});
    // The data stays empty here and is filled in while the text is built.
    for (int v = 0; v < kValues; ++v) {
      expected.keys.back().values.push_back({u"Value" + Widen(std::to_string(v)), REG_DWORD, {}});
    }
  }
  std::string text(kHeader);
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kKeys; ++k) {
      text += pass == 0 ? "[HKEY_CURRENT_USER\\Software\\Key" : "[HKEY_CURRENT_USER\\SOFTWARE\\KEY";
      text += std::to_string(k) + "]\n";
      for (int v = 0; v < kValues; ++v) {
        // Makes every number unique: v stays below 256 and k below 65536, so the fields don't
        // overlap. Pass 1, key 399, value 49 gives 01018f31.
        auto number = uint32_t(pass << 24 | k << 8 | v);
        char line[64];
        std::snprintf(line, sizeof line, "\"%s%d\"=dword:%08x\n", pass == 0 ? "Value" : "VALUE", v,
                      number);
        text += line;
        // The second pass overwrites the first, leaving the data that the later listing must win
        // with. Bytes are stored lowest first: 01018f31 becomes 31 8f 01 01.
        expected.keys[k].values[v].data = {uint8_t(number), uint8_t(number >> 8),
                                           uint8_t(number >> 16), uint8_t(number >> 24)};
      }
    }
  }
  // Keeps the input large if the counts above are changed: 40,000 value lines of 24 or 25 bytes
  // make up nearly all of it.
  ASSERT_GT(text.size(), 900'000u);
  auto parsed = ParseHiveText(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, expected);
  // Compares the optional directly with the hive. An empty optional equals no hive, so a failed
  // parse fails here as well.
  EXPECT_EQ(ParseHiveText(FormatHiveText(expected)), expected);
}

}  // namespace
