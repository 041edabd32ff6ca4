// SPDX-License-Identifier: MIT
// A registry held in memory for window tests: keys of HKEY_CURRENT_USER by path,
// typed values by name, and a count of the writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Registry.h"

// Keeps registry keys and values in maps, so that code written against IRegistry runs without a
// real registry. Opening or creating a key hands out a numbered handle; queries and writes turn
// the handle back into its path and then work on the shared keys map. Tests plant and read values
// in that same map without a handle. Handle numbers only count up, so a closed handle stays
// invalid.
class MemoryRegistry final : public IRegistry {
 public:
  struct Value {
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes;
  };
  // Path -> value name -> value.
  std::map<std::u16string, std::map<std::u16string, Value>> keys;
  int writes = 0;
  // Goes up with each open or create and down with each successful close, so 0 means that no
  // handle was leaked.
  int openHandles = 0;

  // Stores a REG_DWORD as the program stores it, creating the key.
  void SetDword(const std::u16string& path, const std::u16string& name, uint32_t number) {
    // The bytes go in lowest first: 0x01020304 is stored as 04 03 02 01. The write count stays as
    // it is, so it reflects only calls to RegSetValueExW.
    keys[path][name] = {
        REG_DWORD,
        {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)}};
  }
  // The DWORD stored under path and name, or -1 when there is none of that size.
  int64_t Dword(const std::u16string& path, const std::u16string& name) const {
    const auto key = keys.find(path);
    if (key == keys.end()) return -1;
    const auto value = key->second.find(name);
    if (value == key->second.end() || value->second.bytes.size() != 4) return -1;
    const std::vector<uint8_t>& b = value->second.bytes;
    // The 64-bit result keeps a stored 0xFFFFFFFF, read as 4294967295, apart from the -1 for a
    // missing value.
    return int64_t(b[0]) | int64_t(b[1]) << 8 | int64_t(b[2]) << 16 | int64_t(b[3]) << 24;
  }

  LONG RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD, DWORD, HKEY* result) override {
    // Only an exact path counts as a key; the parent of a stored path is not found.
    if (root != HKEY_CURRENT_USER || !keys.count(subKey)) return ERROR_FILE_NOT_FOUND;
    *result = Open(subKey);
    return ERROR_SUCCESS;
  }

  LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD*, DWORD* type, uint8_t* data,
                        DWORD* size) override {
    const std::u16string* path = PathOf(key);
    if (!path) return ERROR_INVALID_HANDLE;
    const auto& values = keys[*path];
    const auto value = values.find(valueName);
    if (value == values.end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = value->second.type;
    const DWORD needed = static_cast<DWORD>(value->second.bytes.size());
    // A buffer that is too small receives nothing but the needed size. With null data the call
    // only reports type and size and succeeds.
    if (data && needed > *size) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (data) std::copy(value->second.bytes.begin(), value->second.bytes.end(), data);
    *size = needed;
    return ERROR_SUCCESS;
  }

  LONG RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD, char16_t*, DWORD, DWORD, void*,
                       HKEY* result, DWORD*) override {
    if (root != HKEY_CURRENT_USER) return ERROR_INVALID_PARAMETER;
    // Creates an empty key, or leaves an existing one with its values.
    keys[subKey];
    *result = Open(subKey);
    return ERROR_SUCCESS;
  }

  LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD, DWORD type, const uint8_t* data,
                      DWORD size) override {
    const std::u16string* path = PathOf(key);
    if (!path) return ERROR_INVALID_HANDLE;
    ++writes;
    keys[*path][valueName] = {type, std::vector<uint8_t>(data, data + size)};
    return ERROR_SUCCESS;
  }

  LONG RegCloseKey(HKEY key) override {
    // Closing a handle twice fails and does not lower the count again.
    if (!m_handles.erase(Number(key))) return ERROR_INVALID_HANDLE;
    --openHandles;
    return ERROR_SUCCESS;
  }

 private:
  static uintptr_t Number(HKEY key) { return reinterpret_cast<uintptr_t>(key); }
  HKEY Open(const std::u16string& path) {
    ++openHandles;
    const uintptr_t number = ++m_nextHandle;
    m_handles[number] = path;
    return reinterpret_cast<HKEY>(number);
  }
  const std::u16string* PathOf(HKEY key) const {
    const auto it = m_handles.find(Number(key));
    return it == m_handles.end() ? nullptr : &it->second;
  }

  std::map<uintptr_t, std::u16string> m_handles;
  uintptr_t m_nextHandle = 0x1000;
};
