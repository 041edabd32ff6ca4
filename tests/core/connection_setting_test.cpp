// SPDX-License-Identifier: MIT
// The stored connection type: the reading rule over stored values, storing, and the calls made.
#include "settings/ConnectionSetting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/FileRegistry.h"
#include "support/HiveFiles.h"

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

namespace {

// Serves as input and as expected output, so a store has to write this header back byte for byte.
const std::string kHeader(kHiveFileHeader);
// The same key path, without its root, stands in ExpectOpen and in the create expectation; a
// change to one needs the others changed too.
const std::string kSection = "[HKEY_CURRENT_USER\\SOFTWARE\\Quenbrook\\Horvane]\n";

// A hive file in a fresh temporary folder; the user's own settings are never touched.
class StoredSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // end with them. m_root is set only after success, which leaves TearDown an empty path when
    // creation fails.
    std::string pattern = (fs::temp_directory_path() / "horvane-setting-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // The "horvane" folder is not created here. A test that stores without calling WriteHive first
    // therefore also shows that the store creates the folder.
    m_hive = m_root / "horvane" / "HKEY_CURRENT_USER.reg";
  }
  void TearDown() override {
    // With an error code, remove_all reports a file system failure there instead of throwing, so a
    // failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  void WriteHive(const std::string& text) const {
    fs::create_directories(m_hive.parent_path());
    // Opening truncates, so the text replaces the whole file. The temporary stream closes at the
    // end of the statement, so the text is on file before a registry reads it.
    std::ofstream(m_hive, std::ios::binary) << text;
  }
  // A missing file gives an empty string, which fails a comparison with expected text.
  std::string HiveText() const {
    std::ifstream file(m_hive, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  fs::path m_root;
  fs::path m_hive;
};

TEST_F(StoredSettingTest, ReadingRuleOverStoredValues) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    uint32_t expected;
  };
  // The value is pasted in raw, so each case supplies its own type prefix or quotes.
  const auto stored = [](const std::string& value) {
    return kHeader + kSection + "\"ConnectionType\"=" + value + "\n";
  };
  // Up to four bytes count whatever their type, least significant first, with absent high bytes
  // zero: 01,02,03 gives 0x01 + 0x0200 + 0x030000 = 0x030201. More than four bytes give 0, not a
  // cut-off number. Strings are UTF-16 with their terminator: "1" is 31 00 00 00 and fits, while
  // "10" takes six bytes. In the damaged file the good line comes first, yet it does not count
  // either.
  const Case cases[] = {
      {"no file", std::nullopt, 0},
      {"no key",
       kHeader + "[HKEY_CURRENT_USER\\SOFTWARE\\Other]\n\"ConnectionType\"=dword:00000001\n", 0},
      {"key without the value", kHeader + kSection + "\"Other\"=dword:00000001\n", 0},
      {"0", stored("dword:00000000"), 0},
      {"1", stored("dword:00000001"), 1},
      {"2", stored("dword:00000002"), 2},
      {"0xFFFFFFFF", stored("dword:ffffffff"), 0xFFFFFFFF},
      {"key and name in other case",
       kHeader + "[HKEY_CURRENT_USER\\software\\QUENBROOK\\horvane]\n\"connectiontype\"=dword:1\n",
       1},
      {"string \"1\": its first two bytes", stored("\"1\""), 0x31},
      {"empty string: two zero bytes", stored("\"\""), 0},
      {"longer string: more than four bytes", stored("\"10\""), 0},
      {"one byte", stored("hex:01"), 1},
      {"two zero bytes", stored("hex:00,00"), 0},
      {"three bytes, least significant first", stored("hex:01,02,03"), 0x030201},
      {"four bytes of another type", stored("hex(5):00,00,00,01"), 0x01000000},
      {"five bytes", stored("hex:01,00,00,00,00"), 0},
      {"qword", stored("hex(b):01,00,00,00,00,00,00,00"), 0},
      {"damaged file", stored("dword:00000001") + "\"Broken\"=hex:0g\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears the file of the case before, so a case without a file finds none wherever it stands
    // in the table.
    fs::remove(m_hive, ignored);
    if (c.file) WriteHive(*c.file);
    FileRegistry registry(m_hive);
    EXPECT_EQ(ConnectionSetting(registry).ReadConnectionType(), c.expected);
  }
}

TEST_F(StoredSettingTest, StoredNumberReadsBack) {
  // One registry serves all the cases, so each store works on what the one before left. The
  // ConnectionSetting objects are new each time, so the number read back must have come through
  // the registry.
  FileRegistry registry(m_hive);
  struct Case {
    uint32_t value;
    const char* line;
  };
  const Case cases[] = {
      {0, "\"ConnectionType\"=dword:00000000"},  // first store: no file, no key yet
      {1, "\"ConnectionType\"=dword:00000001"},
      {1, "\"ConnectionType\"=dword:00000001"},  // written again when unchanged
      {2, "\"ConnectionType\"=dword:00000002"},
      {0xFFFFFFFF, "\"ConnectionType\"=dword:ffffffff"},
      {0, "\"ConnectionType\"=dword:00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ConnectionSetting(registry).StoreConnectionType(c.value);
    EXPECT_EQ(ConnectionSetting(registry).ReadConnectionType(), c.value);
    // Comparing the whole file shows that a repeated store replaces the line instead of adding a
    // second one, and that the text is on disk while the registry is still open.
    EXPECT_EQ(HiveText(), kHeader + kSection + c.line + "\n\n");
  }
}

TEST_F(StoredSettingTest, StoringKeepsEveryOtherKeyAndValue) {
  // Keys stand before and after the program's own, so a store that moved, dropped or reformatted a
  // neighbour would change the compared text.
  const std::string others =
      "[HKEY_CURRENT_USER\\SOFTWARE\\Another\\Program]\n"
      "\"Name\"=\"keep me\"\n"
      "\"Blob\"=hex:de,ad,be,ef\n"
      "\n";
  const std::string last =
      "\n[HKEY_CURRENT_USER\\SOFTWARE\\Zeta]\n@=hex(b):01,02,03,04,05,06,07,08\n\n";
  WriteHive(kHeader + others + kSection + "\"Before\"=dword:00000007\n" + last);

  FileRegistry registry(m_hive);
  // The key exists but lacks the value, so the new line goes after "Before" and ahead of the blank
  // line that opens the last part.
  ConnectionSetting(registry).StoreConnectionType(1);
  EXPECT_EQ(HiveText(), kHeader + others + kSection +
                            "\"Before\"=dword:00000007\n\"ConnectionType\"=dword:00000001\n" +
                            last);
  // Now the value exists and is changed where it stands.
  ConnectionSetting(registry).StoreConnectionType(0);
  EXPECT_EQ(HiveText(), kHeader + others + kSection +
                            "\"Before\"=dword:00000007\n\"ConnectionType\"=dword:00000000\n" +
                            last);
}

// ----- The exact calls made on the registry -----

class MockRegistry : public IRegistry {
 public:
  MOCK_METHOD(LONG, RegOpenKeyExW, (HKEY, const char16_t*, DWORD, DWORD, HKEY*), (override));
  MOCK_METHOD(LONG, RegQueryValueExW, (HKEY, const char16_t*, DWORD*, DWORD*, uint8_t*, DWORD*),
              (override));
  MOCK_METHOD(LONG, RegCreateKeyExW,
              (HKEY, const char16_t*, DWORD, char16_t*, DWORD, DWORD, void*, HKEY*, DWORD*),
              (override));
  MOCK_METHOD(LONG, RegSetValueExW, (HKEY, const char16_t*, DWORD, DWORD, const uint8_t*, DWORD),
              (override));
  MOCK_METHOD(LONG, RegCloseKey, (HKEY), (override));
};

// The null check comes first because a string view must not be built from a null pointer.
MATCHER_P(IsText, text, "") {
  return arg != nullptr && std::u16string_view(arg) == text;
}
// Reads as many bytes as the expected array holds; the size argument needs a matcher of its own.
MATCHER_P(PointsToBytes, bytes, "") {
  return arg != nullptr && std::equal(bytes.begin(), bytes.end(), arg);
}

// Only passed around and compared, not dereferenced; it has to differ from null, which means no
// open key here.
const HKEY kHandle = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x40));

// Expects exactly one open, with the caller's handle null beforehand. The handle is filled in only
// on success. The result is captured by value because the action runs after this function has
// returned.
void ExpectOpen(MockRegistry& registry, LONG result) {
  EXPECT_CALL(registry, RegOpenKeyExW(HKEY_CURRENT_USER, IsText(u"SOFTWARE\\Quenbrook\\Horvane"), 0,
                                      KEY_ALL_ACCESS, _))
      .WillOnce([result](HKEY, const char16_t*, DWORD, DWORD, HKEY* key) {
        EXPECT_EQ(*key, nullptr);
        if (result == ERROR_SUCCESS) *key = kHandle;
        return result;
      });
}

TEST(ConnectionSettingCallsTest, ReadingQueriesOnlyAnOpenKeyAndClosesIt) {
  struct Case {
    const char* name;
    LONG open;
    LONG query;
    uint32_t expected;
  };
  const Case cases[] = {
      {"one byte of another type", ERROR_SUCCESS, ERROR_SUCCESS, 7},
      {"value missing", ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, 0},
      {"value too long, buffer scribbled on", ERROR_SUCCESS, ERROR_MORE_DATA, 0},
      {"key missing", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockRegistry> registry;
    ExpectOpen(registry, c.open);
    // After a failed open nothing more is expected, and the strict mock turns a query or a close
    // into a failure.
    if (c.open == ERROR_SUCCESS) {
      EXPECT_CALL(registry, RegQueryValueExW(kHandle, IsText(u"ConnectionType"), nullptr, _, _, _))
          .WillOnce([&c](HKEY, const char16_t*, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
            // The size goes in as the buffer's capacity and comes back as the stored length. The
            // buffer must start zeroed: one byte 7 then reads as 07 00 00 00, which is 7.
            EXPECT_EQ(*type, 0u);
            EXPECT_EQ(*size, 4u);
            EXPECT_EQ((std::array<uint8_t, 4>{data[0], data[1], data[2], data[3]}),
                      (std::array<uint8_t, 4>{0, 0, 0, 0}));
            // Written even when the query reports an error, so those cases yield 0 only if the
            // reader goes by the result code and not by the buffer.
            data[0] = 7;
            *type = REG_BINARY;
            *size = 1;
            return c.query;
          });
      // Expected for failed queries too: an opened key is closed whatever the query returns.
      EXPECT_CALL(registry, RegCloseKey(kHandle)).WillOnce(Return(ERROR_SUCCESS));
    }
    EXPECT_EQ(ConnectionSetting(registry).ReadConnectionType(), c.expected);
  }
}

TEST(ConnectionSettingCallsTest, StoringOpensElseCreatesThenWritesFourBytes) {
  struct Case {
    const char* name;
    LONG open;
    std::optional<LONG> create;  // nullopt: not called
    bool written;
  };
  const Case cases[] = {
      {"key exists", ERROR_SUCCESS, std::nullopt, true},
      {"key created", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, true},
      {"creation fails", ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<MockRegistry> registry;
    ExpectOpen(registry, c.open);
    // Creation is expected only after a failed open; for an existing key the strict mock rejects
    // the call.
    if (c.create) {
      EXPECT_CALL(registry,
                  RegCreateKeyExW(HKEY_CURRENT_USER, IsText(u"SOFTWARE\\Quenbrook\\Horvane"), 0,
                                  nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, _, _))
          .WillOnce([&c](HKEY, const char16_t*, DWORD, char16_t*, DWORD, DWORD, void*, HKEY* key,
                         DWORD*) {
            if (*c.create == ERROR_SUCCESS) *key = kHandle;
            return *c.create;
          });
    }
    // When creation fails there is no handle, so neither a write nor a close may follow. Otherwise
    // the close is still due after the failed write.
    if (c.written) {
      // The result of the write is not looked at: a failure goes unnoticed.
      EXPECT_CALL(registry,
                  RegSetValueExW(kHandle, IsText(u"ConnectionType"), 0, REG_DWORD,
                                 PointsToBytes(std::array<uint8_t, 4>{0x04, 0x03, 0x02, 0x01}), 4))
          .WillOnce(Return(ERROR_ACCESS_DENIED));
      EXPECT_CALL(registry, RegCloseKey(kHandle)).WillOnce(Return(ERROR_INVALID_HANDLE));
    }
    // Four different bytes make the order visible: 0x01020304 must arrive as 04 03 02 01.
    ConnectionSetting(registry).StoreConnectionType(0x01020304);
  }
}

}  // namespace
