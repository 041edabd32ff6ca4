// The registry of the current user kept in one hive file, in regedit's export text.
#include "platform/FileRegistry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/RegistryHiveText.h"
#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace {

enum class HiveState { Missing, Healthy, Damaged, Unreadable };

struct Snapshot {
  HiveState state;
  RegistryHive hive;  // empty unless Healthy
  // Keys can be looked up: a missing file is an empty hive, a damaged one has nothing.
  bool Readable() const { return state == HiveState::Missing || state == HiveState::Healthy; }
};

fs::path Beside(const fs::path& hive, const std::string& suffix) {
  fs::path path = hive;
  path += suffix;
  return path;
}

fs::path FolderOf(const fs::path& hive) {
  fs::path folder = hive.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The lock is held while the returned descriptor stays open. Fails when the folder
// is missing or cannot be written.
UniqueFd LockHive(const fs::path& hive, int operation) {
  UniqueFd lock(::open(Beside(hive, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return lock;
  while (::flock(lock.Get(), operation) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return lock;
}

// Creates the folder and the missing ones above it, readable by the user alone.
bool MakeFolders(const fs::path& folder) {
  if (folder.empty()) return true;
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  if (errno != ENOENT || !MakeFolders(folder.parent_path())) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) return errno == EEXIST;
  ::chmod(folder.c_str(), 0700);  // whatever the umask took away
  return true;
}

Snapshot LoadHive(const fs::path& hive) {
  // Non-blocking so that a pipe put in the file's place cannot hang the program.
  UniqueFd file(::open(hive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return {errno == ENOENT ? HiveState::Missing : HiveState::Unreadable, {}};
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {HiveState::Unreadable, {}};
  }
  std::string bytes;
  char buffer[8192];
  while (true) {
    ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return {HiveState::Unreadable, {}};
    }
    bytes.append(buffer, size_t(count));
  }
  auto parsed = ParseHiveText(bytes);
  if (!parsed) return {HiveState::Damaged, {}};
  return {HiveState::Healthy, std::move(*parsed)};
}

Snapshot ReadHive(const fs::path& hive) {
  if (hive.empty()) return {HiveState::Unreadable, {}};
  // Without a lock (no folder yet, or a read-only one) the read still sees a whole
  // file, since writers replace it by renaming.
  UniqueFd lock = LockHive(hive, LOCK_SH);
  return LoadHive(hive);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(count));
  }
  return true;
}

// Writes a new file beside the hive and renames it over, so that the hive is always
// either the old file or the new one, whole.
bool StoreHive(const fs::path& hive, const RegistryHive& contents) {
  std::string text = FormatHiveText(contents);
  std::string temporary = Beside(hive, ".tmp-XXXXXX").string();
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return false;
  bool written =
      ::fchmod(file.Get(), 0600) == 0 && WriteAll(file.Get(), text) && ::fsync(file.Get()) == 0;
  written = file.Close() && written;
  if (!written || ::rename(temporary.c_str(), hive.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The new name reaches the disk with the folder; the value is already in place, so
  // a failure here is not reported.
  UniqueFd folder(::open(FolderOf(hive).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.Get());
  return true;
}

// Renames a damaged hive to hive.damaged-<UTC time>, so that the user can still
// recover what it held.
bool SetAside(const fs::path& hive) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = std::string(".damaged-") + stamp;
  fs::path aside = Beside(hive, base);
  struct stat status {};
  for (int n = 2; ::lstat(aside.c_str(), &status) == 0; ++n) {
    aside = Beside(hive, base + "-" + std::to_string(n));
  }
  return ::rename(hive.c_str(), aside.c_str()) == 0;
}

// Runs change on the hive as it is on disk now, under the exclusive lock, and writes
// the result back when change returns true.
template <typename Change>
LONG ModifyHive(const fs::path& hive, Change&& change) {
  if (hive.empty() || !MakeFolders(hive.parent_path())) return ERROR_ACCESS_DENIED;
  UniqueFd lock = LockHive(hive, LOCK_EX);
  if (!lock) return ERROR_ACCESS_DENIED;
  Snapshot snapshot = LoadHive(hive);
  // A file that exists but cannot be read would be lost by replacing it.
  if (snapshot.state == HiveState::Unreadable) return ERROR_ACCESS_DENIED;
  if (snapshot.state == HiveState::Damaged && !SetAside(hive)) return ERROR_ACCESS_DENIED;
  if (!change(snapshot.hive)) return ERROR_SUCCESS;
  return StoreHive(hive, snapshot.hive) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG NotReadable(const Snapshot& snapshot) {
  return snapshot.state == HiveState::Unreadable ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

fs::path AccountHome() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

FileRegistry::FileRegistry(fs::path hive) : m_hive(std::move(hive)) {}

fs::path FileRegistry::DefaultHivePath() {
  fs::path config;
  // Relative settings of the variable are ignored, as the XDG rules ask.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    fs::path base = home && *home ? fs::path(home) : AccountHome();
    if (base.empty()) return {};
    config = base / ".config";
  }
  return config / "horvane" / "HKEY_CURRENT_USER.reg";
}

HKEY FileRegistry::AddHandle(std::u16string path) {
  std::lock_guard guard(m_handlesMutex);
  uintptr_t id = m_nextHandle++;
  if (id == reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER)) id = m_nextHandle++;
  m_handles.emplace(id, std::move(path));
  return reinterpret_cast<HKEY>(id);
}

bool FileRegistry::FindHandle(HKEY key, std::u16string& path) {
  if (key == HKEY_CURRENT_USER) {
    path.clear();
    return true;
  }
  std::lock_guard guard(m_handlesMutex);
  auto found = m_handles.find(reinterpret_cast<uintptr_t>(key));
  if (found == m_handles.end()) return false;
  path = found->second;
  return true;
}

LONG FileRegistry::RegOpenKeyExW(HKEY root, const char16_t* subKey, DWORD /*options*/,
                                 DWORD /*access*/, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (root != HKEY_CURRENT_USER) return ERROR_INVALID_HANDLE;
  std::u16string_view path = subKey ? subKey : u"";
  if (!IsValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
  Snapshot snapshot = ReadHive(m_hive);
  if (!snapshot.Readable()) return NotReadable(snapshot);
  if (!snapshot.hive.HasKey(path)) return ERROR_FILE_NOT_FOUND;
  *result = AddHandle(std::u16string(path));
  return ERROR_SUCCESS;
}

LONG FileRegistry::RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved,
                                    DWORD* type, uint8_t* data, DWORD* size) {
  std::u16string path;
  if (!FindHandle(key, path)) return ERROR_INVALID_HANDLE;
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Snapshot snapshot = ReadHive(m_hive);
  if (!snapshot.Readable()) return NotReadable(snapshot);
  const RegistryKey* found = snapshot.hive.FindKey(path);
  const RegistryValue* value = found ? found->FindValue(valueName ? valueName : u"") : nullptr;
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  auto needed = DWORD(value->data.size());
  if (data) {
    if (needed > *size) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed > 0) std::memcpy(data, value->data.data(), needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

LONG FileRegistry::RegCreateKeyExW(HKEY root, const char16_t* subKey, DWORD reserved,
                                   char16_t* /*cls*/, DWORD /*options*/, DWORD /*access*/,
                                   void* /*security*/, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (root != HKEY_CURRENT_USER) return ERROR_INVALID_HANDLE;
  std::u16string_view path = subKey ? subKey : u"";
  if (reserved != 0 || !IsValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
  DWORD outcome = REG_OPENED_EXISTING_KEY;
  LONG status = ModifyHive(m_hive, [&](RegistryHive& hive) {
    if (hive.HasKey(path)) return false;
    hive.AddKey(path);
    outcome = REG_CREATED_NEW_KEY;
    return true;
  });
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = outcome;
  *result = AddHandle(std::u16string(path));
  return ERROR_SUCCESS;
}

LONG FileRegistry::RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                                  const uint8_t* data, DWORD size) {
  std::u16string path;
  if (!FindHandle(key, path)) return ERROR_INVALID_HANDLE;
  RegistryValue value{valueName ? valueName : u"", type, {}};
  if (reserved != 0 || (!data && size != 0) || !IsValidValueName(value.name)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (size > 0) value.data.assign(data, data + size);
  return ModifyHive(m_hive, [&](RegistryHive& hive) {
    // The handle stands for the key even when another writer, or a damaged file set
    // aside, took its section away.
    RegistryKey* target = hive.FindKey(path);
    if (!target) target = &hive.AddKey(path);
    target->SetValue(std::move(value));
    return true;
  });
}

LONG FileRegistry::RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  std::lock_guard guard(m_handlesMutex);
  return m_handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                                : ERROR_INVALID_HANDLE;
}
