// SPDX-License-Identifier: MIT
// The registry of the current user kept in one hive file, in regedit's export text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/Registry.h"

// Dispositions reported by RegCreateKeyExW.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Largest hive file read or written, in bytes. The program keeps one value; a larger
// file is treated as damaged without being read, and a change that would make the file
// larger fails.
inline constexpr uint64_t kHiveFileLimit = 1 << 20;

// Every operation reads the file afresh; every change rewrites it whole, atomically
// (the file is replaced, never edited in place), under a lock beside it
// (<file> + ".lock") so that writers in other processes do not lose each other's keys.
// When the hive is a symbolic link, the file it leads to is replaced and locked beside,
// and the link kept. A read makes no file.
// A writer that dies leaves no temporary file behind once the next change is done. A
// file that cannot be understood, or is larger than kHiveFileLimit, reads as an empty
// hive; before a change replaces it, it is kept aside beside it as
// <file>.damaged-<UTC time>, readable by the user alone. The folder is made 0700 and
// the file 0600. Only HKEY_CURRENT_USER is served; key paths and value names compare
// ignoring the case of ASCII letters. Access masks, options and classes are accepted
// and ignored. Handles belong to this object.
class FileRegistry final : public IRegistry {
 public:
  explicit FileRegistry(std::filesystem::path hive = DefaultHivePath());
  FileRegistry(const FileRegistry&) = delete;
  FileRegistry& operator=(const FileRegistry&) = delete;

  // $XDG_CONFIG_HOME (else $HOME/.config, else the account's home/.config)
  // /horvane/HKEY_CURRENT_USER.reg; empty when no home can be found.
  static std::filesystem::path DefaultHivePath();
  const std::filesystem::path& HivePath() const { return m_hive; }

  // Succeeds only for a key that exists; *result is null after a failure.
  LONG RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD options, DWORD access,
                     HKEY* result) override;
  // A missing key or value gives ERROR_FILE_NOT_FOUND. With data null, only the type
  // and size are reported. A value longer than *size gives ERROR_MORE_DATA with the
  // needed size in *size and leaves the buffer untouched.
  LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved, DWORD* type,
                        uint8_t* data, DWORD* size) override;
  // Creates the key, and the keys above it, when missing.
  LONG RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD reserved, char16_t* cls,
                       DWORD options, DWORD access, void* security, HKEY* result,
                       DWORD* disposition) override;
  // Writes the value with its type and bytes; the key is listed again if it has gone.
  LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                      const uint8_t* data, DWORD size) override;
  LONG RegCloseKey(HKEY key) override;

 private:
  HKEY AddHandle(std::u16string path);
  bool FindHandle(HKEY key, std::u16string& path);

  std::filesystem::path m_hive;
  std::mutex m_handlesMutex;
  std::unordered_map<uintptr_t, std::u16string> m_handles;  // handle -> key path
  uintptr_t m_nextHandle = 1;
};
