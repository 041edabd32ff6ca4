// SPDX-License-Identifier: MIT
// The hive file registry: the five operations, and the safety of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileRegistry.h"
#include "platform/RegistryHiveText.h"
#include "support/HiveFiles.h"
#include "support/ScopedEnvironment.h"

namespace fs = std::filesystem;

namespace {

// The tests compare whole files byte for byte, so this header opens each healthy hive they write
// or expect.
constexpr std::string_view kHeader = kHiveFileHeader;

// A hive file in a fresh temporary folder, two levels below it so that making the
// folders is part of every first write.
class HiveFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's inside pattern itself, so m_root may be set only after the call. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "horvane-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    // Only the path is formed here. Neither folder exists yet, so a test that wants one either
    // calls WriteHive or lets the registry make it.
    m_hive = m_root / "config" / "horvane" / "HKEY_CURRENT_USER.reg";
  }
  // The overload with an error code does not throw on a file system error, so a failed cleanup
  // does not turn into a failed test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }

  // Replaces whatever the file held, in place and without the registry's lock. The temporary
  // stream closes at the end of the statement, so the bytes are written before a registry looks at
  // the file.
  void WriteHive(std::string_view bytes) const {
    fs::create_directories(m_hive.parent_path());
    std::ofstream(m_hive, std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file; tests that care
  // about the difference check for existence separately.
  static std::string FileBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  std::string HiveBytes() const { return FileBytes(m_hive); }
  // Sorted because a directory iterator gives no particular order, while the tests compare the
  // whole list or index into it. It throws if the hive's folder does not exist.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_hive.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything a test makes must lie below this folder, since TearDown removes this tree and
  // nothing else.
  fs::path m_root;
  fs::path m_hive;
};

// Fixes the arguments these tests do not vary. The disposition may be left out, in which case the
// registry is given null for it.
LONG Create(FileRegistry& registry, const char16_t* path, HKEY* key, DWORD* disposition = nullptr) {
  return registry.RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, key, disposition);
}

// Stores the number lowest byte first whatever the host's byte order, so 0x2A becomes 2A 00 00 00.
LONG SetDword(FileRegistry& registry, HKEY key, const char16_t* name, uint32_t number) {
  const uint8_t bytes[4] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16),
                            uint8_t(number >> 24)};
  return registry.RegSetValueExW(key, name, 0, REG_DWORD, bytes, 4);
}

// Opens, queries and closes in one go. A missing key, a missing value and a value that is not four
// bytes long all come back as nothing. The value's type is not asked for, so four bytes of another
// type would pass as a number.
std::optional<uint32_t> QueryDword(FileRegistry& registry, const char16_t* path,
                                   const char16_t* name) {
  HKEY key = nullptr;
  if (registry.RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  uint8_t bytes[4] = {};
  DWORD size = 4;
  LONG status = registry.RegQueryValueExW(key, name, nullptr, nullptr, bytes, &size);
  registry.RegCloseKey(key);
  if (status != ERROR_SUCCESS || size != 4) return std::nullopt;
  // The bytes 02 01 00 00 give 0x102. The top byte is widened to unsigned before the shift,
  // because shifted as an int a byte of 0x80 or more would reach the sign bit.
  return uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
}

// ----- The operations -----

TEST_F(HiveFileTest, OpenSucceedsOnlyForKeysThatExist) {
  // Only the deepest key has a section of its own. The rows for "Software" and the empty path show
  // that its parents and the root open as well, although no line of the file names them
  // separately.
  WriteHive(std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n");
  struct Case {
    const char16_t* path;
    LONG result;
  };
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
    // Narrows the path unit by unit for the trace message, which is enough because the paths above
    // are plain ASCII.
    SCOPED_TRACE(c.path ? std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path))
                        : "null");
    // Starts as a non-null value, so the check below proves that a failed open sets the handle to
    // null and does not merely leave it untouched.
    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, c.path, 0, KEY_ALL_ACCESS, &key), c.result);
    EXPECT_EQ(key != nullptr, c.result == ERROR_SUCCESS);
    if (key) {
      EXPECT_EQ(registry.RegCloseKey(key), ERROR_SUCCESS);
    }
  }

  HKEY key = nullptr;
  // A handle that is neither HKEY_CURRENT_USER nor one this registry gave out; the open must
  // refuse it even though the path exists under the current user.
  HKEY otherRoot = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));
  EXPECT_EQ(registry.RegOpenKeyExW(otherRoot, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(HiveFileTest, OpenFailsWithoutAFile) {
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(fs::exists(m_hive.parent_path())) << "a read must not make folders";
}

TEST_F(HiveFileTest, QueryCopiesWhatFitsAndReportsTypeAndSize) {
  // The sizes in the rows follow from these values. Text is stored as 16-bit units with a
  // terminator, so "ab" takes (2 + 1) * 2 = 6 bytes and "default" (7 + 1) * 2 = 16. The number
  // 0x102 reads back as 02 01 00 00.
  WriteHive(std::string(kHeader) + Lines({
                                       "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                       "\"Number\"=dword:00000102",
                                       "\"Text\"=\"ab\"",
                                       "@=\"default\"",
                                   }));
  constexpr uint8_t E = 0xEE;  // what the buffer held before
  struct Case {
    const char* name;
    // Null asks for the key's default value, the one written as @ in the file.
    const char16_t* value;
    bool withBuffer;
    DWORD bufferSize;
    LONG result;
    DWORD type;
    DWORD size;
    std::vector<uint8_t> buffer;
  };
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
    // would change the filler and fail the comparison. In the same way, type 99 shows whether the
    // call set the type: for a missing value it must stay 99.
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
  // The reserved argument must be null, and the size pointer must be given whenever there is a
  // buffer; both calls name a value that exists, so the refusal comes from the arguments alone.
  DWORD reserved = 0;
  DWORD size = 4;
  uint8_t buffer[4];
  EXPECT_EQ(registry.RegQueryValueExW(key, u"Number", &reserved, nullptr, buffer, &size),
            ERROR_INVALID_PARAMETER);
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
  // The parents get no sections of their own. They exist because a deeper key names them, which
  // the open of Software\Quenbrook below confirms.
  EXPECT_EQ(HiveBytes(),
            std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n\n");

  // The same path in capitals must find the key just made and report it as opened, not add a
  // second one in another spelling.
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
  // The new section stands under Software\Quenbrook as first written, although the call spelled
  // both parts in capitals; only the new last part takes the caller's spelling.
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
  // A trailing backslash leaves an empty last part, which is refused. As with open, a failed
  // create must leave null in the handle.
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
  // Two opens of one key give two handles with separate lives. That is why closing the first
  // leaves the second fit for the write further down.
  EXPECT_NE(first, second);
  EXPECT_NE(first, HKEY_CURRENT_USER);
  EXPECT_EQ(registry.RegCloseKey(first), ERROR_SUCCESS);
  // A closed handle is forgotten at once: closing, setting and querying through it all report an
  // invalid handle instead of reaching the key.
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
  // Both objects work on the same file, yet the second has no record of this handle. The close
  // after it shows that the failed attempt did not disturb the owner.
  EXPECT_EQ(other.RegCloseKey(first), ERROR_INVALID_HANDLE);
  EXPECT_EQ(registry.RegCloseKey(first), ERROR_SUCCESS);
}

TEST_F(HiveFileTest, SetValueChangesOnlyThatValue) {
  // The changed key sits between two others, and its own values before and after the number have
  // different types. Comparing the whole file then shows whether rewriting altered the order,
  // spelling or type of anything else.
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
  // The name matches regardless of case and the stored spelling "Number" survives, as the expected
  // text below shows. The data is written as eight lowercase hex digits.
  EXPECT_EQ(SetDword(registry, key, u"NUMBER", 0x2A), ERROR_SUCCESS);
  const uint8_t bytes[] = {0xCA, 0xFE};
  EXPECT_EQ(registry.RegSetValueExW(key, u"Added", 0, REG_BINARY, bytes, 2), ERROR_SUCCESS);
  // A line break in a name, and null data with a length above zero, are refused. Neither may leave
  // a trace, since the file is compared as a whole at the end.
  EXPECT_EQ(registry.RegSetValueExW(key, u"Bad\nName", 0, REG_BINARY, bytes, 2),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry.RegSetValueExW(key, u"Null", 0, REG_BINARY, nullptr, 2),
            ERROR_INVALID_PARAMETER);
  registry.RegCloseKey(key);

  std::string after = before;
  // 23 is the length of the old entry: 8 for the quoted name, 1 for the equals sign, 6 for dword:
  // and 8 digits.
  after.replace(after.find("\"Number\"=dword:00000005"), 23, "\"Number\"=dword:0000002a");
  // The match begins at the newline that ends the "Last" line. One further is the start of the
  // blank line, so the new value lands at the end of its section, before the separator.
  after.insert(after.find("\n\n[HKEY_CURRENT_USER\\Software\\Zeta]") + 1, "\"Added\"=hex:ca,fe\n");
  EXPECT_EQ(HiveBytes(), after);
}

TEST_F(HiveFileTest, FileIsTheUsersAloneAndNoTemporaryFileStays) {
  // With a mask of 0 the modes asked for at creation come out unreduced, so the checks below see
  // what the registry itself requests.
  mode_t saved = ::umask(0);  // even when the umask would let everyone in
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  // The results are kept and asserted only after the mask is restored: a failed ASSERT returns
  // from the test at once and would leave the mask at 0 for the tests that follow.
  LONG created = Create(registry, kHorvaneKey, &key);
  LONG set = SetDword(registry, key, u"ConnectionType", 1);
  registry.RegCloseKey(key);
  ::umask(saved);
  ASSERT_EQ(created, ERROR_SUCCESS);
  ASSERT_EQ(set, ERROR_SUCCESS);

  struct stat status {};
  ASSERT_EQ(::stat(m_hive.c_str(), &status), 0);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so none of those
  // may be set either.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(m_hive.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // Both folders were made by the first write, so the outer one must be as private as the inner.
  ASSERT_EQ(::stat(m_hive.parent_path().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((m_hive.string() + ".lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The lock file is expected to stay after the write, while any further name would be a temporary
  // file left over.
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

// A valid hive of exactly `size` bytes: ConnectionType 1, then a comment filling it up.
std::string HiveOfSize(size_t size) {
  std::string text = std::string(kHeader) + Lines({
                                                "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                                "\"ConnectionType\"=dword:00000001",
                                            });
  // Two bytes are set aside for the semicolon and the newline. If the text so far had 100 bytes
  // and 1000 were wanted, 898 fill characters would be added. The size must be at least the text's
  // length plus 2, or the unsigned subtraction wraps.
  text += ";" + std::string(size - text.size() - 2, 'x') + "\n";
  return text;
}

TEST_F(HiveFileTest, FileAtTheSizeLimitIsRead) {
  // The limit itself still counts as readable. The damaged file test has the other side of the
  // boundary, the same hive one byte longer.
  WriteHive(HiveOfSize(kHiveFileLimit));
  FileRegistry registry(m_hive);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"ConnectionType"), 1u);
}

TEST_F(HiveFileTest, ChangeThatWouldMakeTheFileTooLargeFailsAndKeepsIt) {
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(registry, key, u"ConnectionType", 1), ERROR_SUCCESS);
  const std::string before = HiveBytes();
  // Written as hex, each byte takes three characters and more.
  const std::vector<uint8_t> large(kHiveFileLimit / 3);
  // The limit divided by 3, times at least three characters a byte, already comes to about the
  // limit; the header, the key and the value's name push it over. The change has to be refused
  // before the old file is touched, because a file past the limit would read as damaged next time.
  EXPECT_EQ(
      registry.RegSetValueExW(key, u"Large", 0, REG_BINARY, large.data(), DWORD(large.size())),
      ERROR_ACCESS_DENIED);
  registry.RegCloseKey(key);
  EXPECT_EQ(HiveBytes(), before);
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(HiveFileTest, DamagedFileReadsAsMissingAndIsKeptAsideWhenReplaced) {
  // The handle declared inside the loop hides this string, which serves only to build the rows.
  const std::string key =
      std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n";
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t sparseSize = 0;  // the file is made this long with a hole after the bytes
  };
  const Case cases[] = {
      {"garbage", "\x89PNG\r\n\x1A\n not a hive at all"},
      {"truncated section", std::string(kHeader) + "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Hor"},
      {"bad hex byte", key + "\"ConnectionType\"=hex:01,0x\n"},
      {"valid but one byte past the size limit", HiveOfSize(kHiveFileLimit + 1)},
      // Reading it would take seconds and gigabytes.
      {"four gigabytes", key, uint64_t(4) << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_hive.parent_path());
    WriteHive(c.bytes);
    // Extending the file this way fills the rest with zeros as a hole, on file systems that
    // support them, so the large row needs hardly any disk space.
    if (c.sparseSize) fs::resize_file(m_hive, c.sparseSize);
    // Gives the file a mode open to other readers, so that the 0600 found on the copy kept aside
    // must have been set by the registry.
    ASSERT_EQ(::chmod(m_hive.c_str(), 0644), 0);
    // Taken before the registry touches the file. For the sparse row it is the only thing compared
    // later, as reading four gigabytes back would defeat the purpose.
    const uint64_t size = fs::file_size(m_hive);
    FileRegistry registry(m_hive);
    HKEY key = nullptr;
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
    // Even the root, which opens in any healthy hive, is reported missing: a damaged hive counts
    // as no hive at all, not as an empty one.
    EXPECT_EQ(registry.RegOpenKeyExW(HKEY_CURRENT_USER, u"", 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
    if (!c.sparseSize) {
      EXPECT_EQ(HiveBytes(), c.bytes) << "a read must leave the file alone";
    }

    // The first write is what moves the damaged file aside and starts a new hive. Nothing is
    // rescued from the old one, not even the section line that was still well formed in the row
    // with the bad hex byte.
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
    // Asserted because the entries are indexed next. In sorted order ".reg" comes first, then
    // ".reg.damaged-" and then ".reg.lock".
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "HKEY_CURRENT_USER.reg");
    EXPECT_TRUE(entries[1].starts_with("HKEY_CURRENT_USER.reg.damaged-")) << entries[1];
    EXPECT_EQ(entries[2], "HKEY_CURRENT_USER.reg.lock");
    const fs::path aside = m_hive.parent_path() / entries[1];
    EXPECT_EQ(fs::file_size(aside), size);
    if (!c.sparseSize) {
      EXPECT_EQ(FileBytes(aside), c.bytes);
    }
    // It holds what the hive held: the user's alone, whatever mode the file had.
    struct stat status {};
    ASSERT_EQ(::stat(aside.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

TEST_F(HiveFileTest, EveryDamagedFileIsKeptEvenWithinOneSecond) {
  FileRegistry registry(m_hive);
  for (const char* garbage : {"first garbage", "second garbage", "third garbage"}) {
    // Overwrites the healthy hive that the round before left, so each round presents a new damaged
    // file to the same registry object.
    WriteHive(garbage);
    HKEY key = nullptr;
    ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
    registry.RegCloseKey(key);
  }
  std::vector<std::string> kept;
  // The three creates usually fall within one second, so a name made from the time alone would
  // collide and one copy would replace another. Comparing contents rather than names leaves the
  // naming scheme free.
  for (const auto& name : FolderEntries()) {
    if (name.find(".damaged-") != std::string::npos) {
      kept.push_back(FileBytes(m_hive.parent_path() / name));
    }
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first garbage", "second garbage", "third garbage"}));
}

TEST_F(HiveFileTest, FileThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(m_hive);  // a folder where the file belongs
  FileRegistry registry(m_hive);
  HKEY key = nullptr;
  // Which error a read gives is left open here; it must simply not succeed.
  EXPECT_NE(registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Failing to read is not the same as finding damage. The contents are unknown, so the create
  // must give up and leave the path alone instead of moving it aside and starting afresh.
  EXPECT_EQ(Create(registry, kHorvaneKey, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(fs::is_directory(m_hive));
}

TEST_F(HiveFileTest, ConcurrentWritersKeepEachOthersValuesAndReadersSeeWholeFiles) {
  constexpr uint32_t kRounds = 150;
  // Each writer counts in a key of its own and in a value of its own in a shared key.
  auto writer = [this](const char16_t* ownKey, const char16_t* sharedName) {
    // Built inside the child process after the fork, so the two writers share nothing but the
    // files on disk.
    FileRegistry registry(m_hive);
    for (uint32_t i = 0; i < kRounds; ++i) {
      for (const char16_t* path : {ownKey, kHorvaneKey}) {
        HKEY key = nullptr;
        if (Create(registry, path, &key) != ERROR_SUCCESS) return 1;
        // Compares pointers, not text. That works because the list above holds ownKey itself, so
        // the own key gets the value Count and the shared key gets the writer's own name.
        LONG set = SetDword(registry, key, path == ownKey ? u"Count" : sharedName, i);
        registry.RegCloseKey(key);
        if (set != ERROR_SUCCESS) return 1;
      }
    }
    return 0;
  };
  // Its return value becomes the exit status: 2 for a file that does not parse, 3 for a key that
  // was there and then was not.
  auto reader = [this] {
    FileRegistry registry(m_hive);
    bool seen = false;
    for (int i = 0; i < 3000; ++i) {
      std::ifstream file(m_hive, std::ios::binary);
      // The reader may start before either writer has made the file, so a missing file just uses
      // up a round.
      if (!file) continue;
      std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      // Reads the raw file without taking the lock. That it parses at any moment holds only if
      // writers put a complete new file in place in one step; writing into the existing file would
      // show up here as a cut text.
      if (!ParseHiveText(bytes)) return 2;
      HKEY key = nullptr;
      LONG opened = registry.RegOpenKeyExW(HKEY_CURRENT_USER, kHorvaneKey, 0, KEY_ALL_ACCESS, &key);
      if (opened == ERROR_SUCCESS) {
        // Once the shared key has been seen it must be found on each later open, as nothing in
        // this test deletes it. Before that, a failed open is normal.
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
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited, which would otherwise repeat the parent's output.
    if (pid == 0) ::_exit(work());
    children.push_back(pid);
  };
  spawn([&] { return writer(u"Software\\WriterA", u"A"); });
  spawn([&] { return writer(u"Software\\WriterB", u"B"); });
  spawn(reader);
  // A failed fork is recorded as -1 and caught here, before waitpid could take that number to mean
  // any child.
  for (pid_t child : children) {
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << child << " " << status;
  }

  FileRegistry registry(m_hive);
  // Counting starts at 0, so the last number written is 149. If a writer saved a hive it had read
  // before the other's last change, that change would be undone and a lower number would remain.
  EXPECT_EQ(QueryDword(registry, u"Software\\WriterA", u"Count"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, u"Software\\WriterB", u"Count"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"A"), kRounds - 1);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"B"), kRounds - 1);
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(HiveFileTest, WritersKilledMidWriteLeaveNothingBehind) {
  FileRegistry registry(m_hive);
  // The pause before the kill grows from 0 to 1800 microseconds in steps of 300 and then starts
  // over. The hive stays from round to round, so later writers are also killed while replacing an
  // existing file.
  for (int round = 0; round < 300; ++round) {
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      FileRegistry own(m_hive);
      // Loops without end, so this child never reaches the parent's code below; it ends by the
      // signal, or with status 1 if a create fails.
      for (uint32_t i = 0;; ++i) {
        HKEY key = nullptr;
        if (Create(own, kHorvaneKey, &key) != ERROR_SUCCESS) ::_exit(1);
        SetDword(own, key, u"Count", i);
        own.RegCloseKey(key);
      }
    }
    // Anywhere from before its first write to well into its writing.
    ::usleep(useconds_t(round % 7 * 300));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // Tells the intended kill from a writer that gave up by itself: a child that left through
    // _exit has not been signalled.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << status;
    // A writer killed early enough may not have produced a hive yet, so a missing file is
    // acceptable but a broken one is not.
    if (fs::exists(m_hive)) {
      ASSERT_TRUE(ParseHiveText(HiveBytes())) << "the hive must always be whole";
    }
  }
  HKEY key = nullptr;
  // Shows that a killed writer's lock does not outlive it, since this create would otherwise wait
  // or fail. After this write the folder must also be free of temporary files the killed writers
  // had begun.
  ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(registry, key, u"Count", 7), ERROR_SUCCESS);
  registry.RegCloseKey(key);
  EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"Count"), 7u);
  EXPECT_EQ(FolderEntries(),
            (std::vector<std::string>{"HKEY_CURRENT_USER.reg", "HKEY_CURRENT_USER.reg.lock"}));
}

TEST_F(HiveFileTest, HiveThatIsALinkIsWrittenThroughItAndTheLinkStays) {
  // The hive kept in a repository of dotfiles, linked into the configuration folder.
  const fs::path repository = m_root / "dotfiles";
  const fs::path file = repository / "horvane.reg";
  // Ends with a blank line, so a hive with one more section is exactly this text followed by the
  // new section, which the rows write as stored + value.
  const std::string stored =
      std::string(kHeader) + Lines({"[HKEY_CURRENT_USER\\Software\\Other]", "\"Q\"=hex:01", ""});
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // where, what it names
    std::optional<std::string> before;                 // the file's bytes; none: no file yet
    std::string after;                                 // the file's bytes afterwards
  };
  const std::string value = Lines({"[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                   "\"ConnectionType\"=dword:00000001", ""});
  const Case cases[] = {
      {"relative link", {{m_hive, "../../dotfiles/horvane.reg"}}, stored, stored + value},
      {"absolute link", {{m_hive, file}}, stored, stored + value},
      {"link to a file not made yet", {{m_hive, file}}, std::nullopt, std::string(kHeader) + value},
      {"link to a link",
       {{m_hive, repository / "current.reg"}, {repository / "current.reg", "horvane.reg"}},
       stored,
       stored + value},
      {"link to a damaged file", {{m_hive, file}}, "garbage", std::string(kHeader) + value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root / "config");
    fs::remove_all(repository);
    fs::create_directories(m_hive.parent_path());
    fs::create_directories(repository);
    if (c.before) {
      std::ofstream(file, std::ios::binary) << *c.before;
    }
    // create_symlink takes the target first. The target need not exist, so a chain can be made in
    // either order, and one row deliberately points at a file not made yet.
    for (const auto& [where, target] : c.links) fs::create_symlink(target, where);

    FileRegistry registry(m_hive);
    HKEY key = nullptr;
    ASSERT_EQ(Create(registry, kHorvaneKey, &key), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(registry, key, u"ConnectionType", 1), ERROR_SUCCESS);
    registry.RegCloseKey(key);

    for (const auto& [where, target] : c.links) {
      // Renaming a new file over the hive's own path would replace the link with a plain file. The
      // target is compared as well, so a relative link must stay relative and a link in the middle
      // of a chain must survive too.
      ASSERT_TRUE(fs::is_symlink(where)) << where;
      EXPECT_EQ(fs::read_symlink(where), target);
    }
    EXPECT_EQ(FileBytes(file), c.after);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The lock is beside the file, where any other link to it leads as well.
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"HKEY_CURRENT_USER.reg"}));
    EXPECT_TRUE(fs::exists(repository / "horvane.reg.lock"));
    // Beside the file: a damaged one kept aside, and no temporary file.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(repository)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("horvane.reg.") && name != "horvane.reg.lock") beside.push_back(name);
    }
    // An empty optional compares unequal to the text, so the row without a file expects nothing
    // kept aside, like the healthy ones.
    EXPECT_EQ(beside.size(), c.before == "garbage" ? 1u : 0u);
    for (const auto& name : beside) {
      EXPECT_TRUE(name.starts_with("horvane.reg.damaged-")) << name;
      EXPECT_EQ(FileBytes(repository / name), "garbage");
    }
  }
}

// The name of the value a writer adds in round `round` (below 100): its prefix, two digits.
std::u16string RoundValue(std::u16string_view prefix, uint32_t round) {
  // Round 42 with prefix A gives A42. From 100 on the first character would no longer be a digit.
  // The fixed width gives each round a name of its own.
  return std::u16string(prefix) + char16_t(u'0' + round / 10) + char16_t(u'0' + round % 10);
}

TEST_F(HiveFileTest, WritersThroughTwoLinksToOneFileKeepEachOthersKeys) {
  // The one real file that both writers must end up changing, whichever path they are given.
  const fs::path file = m_root / "dotfiles" / "horvane.reg";
  const fs::path other = m_root / "other" / "HKEY_CURRENT_USER.reg";
  struct Case {
    const char* name;
    fs::path first, second;  // the hive paths the two writers are given
  } const cases[] = {
      {"an absolute and a relative link", m_hive, other},
      {"the file and a link to it", file, other},
      {"a link to a link and a link", m_hive, other},
  };
  // Has to stay below 100 for RoundValue.
  constexpr uint32_t kRounds = 60;
  // Each writer adds a value of its own every round: a lost change loses one for good.
  auto writer = [](const fs::path& hive, const std::u16string& prefix) {
    // The registry gets the path as given, link or not, so the two writers exclude each other only
    // if both arrive at the same lock beside the real file.
    FileRegistry registry(hive);
    for (uint32_t i = 0; i < kRounds; ++i) {
      HKEY key = nullptr;
      if (Create(registry, kHorvaneKey, &key) != ERROR_SUCCESS) return 1;
      LONG set = SetDword(registry, key, RoundValue(prefix, i).c_str(), i);
      registry.RegCloseKey(key);
      if (set != ERROR_SUCCESS) return 1;
    }
    return 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root / "config");
    fs::remove_all(m_root / "dotfiles");
    fs::remove_all(m_root / "other");
    fs::create_directories(m_hive.parent_path());
    fs::create_directories(file.parent_path());
    fs::create_directories(other.parent_path());
    // The layout hangs on the row's name, so renaming that row also means changing this text. Here
    // m_hive leads to other and other to the file; in the remaining rows both links lead straight
    // to the file.
    if (std::string(c.name) == "a link to a link and a link") {
      fs::create_symlink(other, m_hive);
      fs::create_symlink(file, other);
    } else {
      fs::create_symlink(file, m_hive);
      // A relative target is resolved from the folder holding the link, so from "other" it goes up
      // one level and into "dotfiles". The file does not exist yet in any row, so the writers'
      // first creates happen through links to nothing or on a bare path.
      fs::create_symlink("../dotfiles/horvane.reg", other);
    }

    std::vector<pid_t> children;
    for (const auto& [hive, prefix] : {std::pair{c.first, u"A"}, std::pair{c.second, u"B"}}) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(writer(hive, prefix));
      children.push_back(pid);
    }
    for (pid_t child : children) {
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Opened by its real path, so a writer that had replaced a link with a file of its own would
    // have its values counted as missing.
    FileRegistry registry(file);
    int missing = 0;
    for (const char16_t* prefix : {u"A", u"B"}) {
      for (uint32_t i = 0; i < kRounds; ++i) {
        // Compares the number as well as its presence: no value at all and a wrong value both
        // count as lost.
        if (QueryDword(registry, kHorvaneKey, RoundValue(prefix, i).c_str()) != i) ++missing;
      }
    }
    EXPECT_EQ(missing, 0) << "values lost of " << 2 * kRounds;
  }
}

TEST_F(HiveFileTest, ReadsMakeNoLockFile) {
  const std::string stored =
      std::string(kHeader) + Lines({"[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]",
                                    "\"ConnectionType\"=dword:00000001", ""});
  struct Case {
    const char* name;
    bool file;  // the hive exists; otherwise only its folder
    bool link;  // the hive is a link to a file beside it
  } const cases[] = {
      {"a hive", true, false},
      {"no hive yet", false, false},
      {"a hive through a link", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_hive.parent_path());
    fs::create_directories(m_hive.parent_path());
    // In the linked row the real file lies beside the link, so a lock file at either place would
    // appear in the same listing.
    const fs::path file = c.link ? m_hive.parent_path() / "kept.reg" : m_hive;
    if (c.link) fs::create_symlink("kept.reg", m_hive);
    if (c.file) std::ofstream(file, std::ios::binary) << stored;
    // Taken after the setup and before the read. An equal list afterwards rules out a lock file
    // and anything else a read might leave.
    const std::vector<std::string> before = FolderEntries();

    FileRegistry registry(m_hive);
    // Goes through open, query and close, so all three are covered. Without a hive the open fails
    // and the query is not reached, yet even that failed attempt must create nothing.
    EXPECT_EQ(QueryDword(registry, kHorvaneKey, u"ConnectionType"),
              c.file ? std::optional<uint32_t>(1) : std::nullopt);
    EXPECT_EQ(FolderEntries(), before);
  }
}

// ----- Where the file lives -----

TEST(DefaultHivePathTest, FollowsTheConfigurationFolderRules) {
  // With neither variable set, the path falls back to the home folder in the account database. The
  // expected value is looked up the same way, so the test suits whichever user runs it.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const fs::path accountHome = account->pw_dir;
  struct Case {
    const char* name;
    // Null stands for a variable that is not set, and "" for one that is set but empty. Both must
    // lead to the same fallback, as must a relative path.
    const char* xdg;
    const char* home;
    fs::path expected;
  };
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
    // Both variables are set in each row, since a value from the surrounding environment would
    // otherwise decide the result. The objects have to live until the path has been computed.
    ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    // The path has to be worked out anew at each call: a result remembered from the first row
    // would be wrong for the second.
    EXPECT_EQ(FileRegistry::DefaultHivePath(), c.expected);
  }
}

}  // namespace
