// SPDX-License-Identifier: MIT
// The connection setting in the registry of Windows itself (Wine's, in the test's prefix):
// storing and reading back through the real calls, and values of other programs.
#include "platform/win32/WinRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ScratchSettingsKey.h"
#include "settings/ConnectionSetting.h"

namespace {

class WinRegistryTest : public ::testing::Test {
 protected:
  // A value under the settings' key as another program would write it.
  void WriteRaw(DWORD type, const std::vector<uint8_t>& bytes) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(m_registry.RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                         &disposition),
              ERROR_SUCCESS);
    m_registry.RegSetValueExW(key, kConnectionTypeValue, 0, type, bytes.data(),
                              static_cast<DWORD>(bytes.size()));
    m_registry.RegCloseKey(key);
  }

  ScratchSettingsKey m_scratch;
  WinRegistry m_registry;
  ConnectionSetting m_setting{m_registry};
};

TEST_F(WinRegistryTest, NoKeyReadsAsDirectAndStoringCreatesADword) {
  HKEY key = nullptr;
  EXPECT_EQ(m_registry.RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m_setting.ReadConnectionType(), 0u);

  m_setting.StoreConnectionType(1);
  EXPECT_EQ(m_setting.ReadConnectionType(), 1u);
  ASSERT_EQ(m_registry.RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  uint8_t data[8] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(m_registry.RegQueryValueExW(key, kConnectionTypeValue, nullptr, &type, data, &size),
            ERROR_SUCCESS);
  m_registry.RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data[0], 1);

  m_setting.StoreConnectionType(0);  // into the key that is there now
  EXPECT_EQ(m_setting.ReadConnectionType(), 0u);
}

TEST_F(WinRegistryTest, ValuesOfOtherProgramsFollowTheReadingRule) {
  struct Case {
    DWORD type;
    std::vector<uint8_t> bytes;
    uint32_t expected;
  };
  const Case cases[] = {
      {REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {REG_BINARY, {2, 1}, 0x0102u},               // short: the low bytes
      {REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, 0u},  // longer than four bytes: missing
      {REG_SZ, {'1', 0, 0, 0}, 0x31u},             // the type is not looked at
  };
  for (const Case& c : cases) {
    WriteRaw(c.type, c.bytes);
    EXPECT_EQ(m_setting.ReadConnectionType(), c.expected) << "type " << c.type;
  }
}

}  // namespace
