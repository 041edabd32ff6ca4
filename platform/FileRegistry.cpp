// SPDX-License-Identifier: MIT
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
#include <string_view>
#include <system_error>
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

// The lock beside `file`, the end of the hive's links, so that writers through any
// link to it share one lock; held while the returned descriptor stays open. A writer
// (LOCK_EX) makes the lock file; a reader (LOCK_SH) only takes one that is there.
// Fails when there is none to take, or the folder is missing or cannot be written.
UniqueFd LockBeside(const fs::path& file, int operation) {
  const int access = operation == LOCK_EX ? O_RDWR | O_CREAT : O_RDONLY;
  UniqueFd lock(::open(Beside(file, ".lock").c_str(), access | O_CLOEXEC, 0600));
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
  // A file far beyond what the program writes is not read at all: it could hold the
  // start-up for seconds and take gigabytes. It may still grow while it is read.
  if (uint64_t(status.st_size) > kHiveFileLimit) return {HiveState::Damaged, {}};
  std::string bytes;
  bytes.reserve(size_t(status.st_size));
  char buffer[8192];
  while (true) {
    ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return {HiveState::Unreadable, {}};
    }
    bytes.append(buffer, size_t(count));
    if (bytes.size() > kHiveFileLimit) return {HiveState::Damaged, {}};
  }
  auto parsed = ParseHiveText(bytes);
  if (!parsed) return {HiveState::Damaged, {}};
  return {HiveState::Healthy, std::move(*parsed)};
}

// The file that the hive's path leads to: the path itself, or where its chain of
// symbolic links ends (a file that may not exist yet). Empty when the chain is too long
// or cannot be read.
fs::path FollowLinks(const fs::path& hive) {
  fs::path file = hive;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    fs::path target = fs::read_symlink(file, error);
    if (error) {
      bool plain =
          error == std::errc::invalid_argument || error == std::errc::no_such_file_or_directory;
      return plain ? file : fs::path();
    }
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return {};
}

Snapshot ReadHive(const fs::path& hive) {
  if (hive.empty()) return {HiveState::Unreadable, {}};
  // Writers replace the file by renaming, so a read sees a whole file with or without
  // the lock; taken when there is one, it only puts the read after a change under way.
  // Without one (nothing written yet, or a read-only folder) nothing is made.
  const fs::path file = FollowLinks(hive);
  UniqueFd lock = file.empty() ? UniqueFd() : LockBeside(file, LOCK_SH);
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

constexpr std::string_view kTemporaryInfix = ".tmp-";

// Temporary files of writers that died before renaming theirs. Writers make them only
// under the exclusive lock, so while it is held every one found is stale.
void RemoveStaleTemporaries(const fs::path& file) {
  std::string prefix = file.filename().string();
  prefix += kTemporaryInfix;
  std::error_code error;
  for (fs::directory_iterator entry(FolderOf(file), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(prefix)) ::unlink(entry->path().c_str());
  }
}

bool WriteSynced(int fd, std::string_view text) {
  return ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
}

// The text in a file without a name in the file's folder, given the name *temporary
// only once it is whole, so that a writer killed while writing leaves nothing. False
// where the file system or a missing /proc does not allow this.
bool WriteUnnamed(const fs::path& file, std::string_view text, std::string& temporary) {
  UniqueFd fd(::open(FolderOf(file).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd || !WriteSynced(fd.Get(), text)) return false;
  std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = file.string();
    temporary += kTemporaryInfix;
    temporary += std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The text in a named temporary file beside the file.
bool WriteNamed(const fs::path& file, std::string_view text, std::string& temporary) {
  temporary = file.string();
  temporary += kTemporaryInfix;
  temporary += "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return false;
  bool written = WriteSynced(fd.Get(), text);
  written = fd.Close() && written;
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// Writes the new text beside the file and renames it over, so that the file is always
// either the old one or the new one, whole. The file is the end of the hive's links, so
// the links stay as they are.
bool StoreHive(const fs::path& file, const RegistryHive& contents) {
  std::string text = FormatHiveText(contents);
  // A file past the limit would read back as damaged.
  if (text.size() > kHiveFileLimit) return false;
  std::string temporary;
  if (!WriteUnnamed(file, text, temporary) && !WriteNamed(file, text, temporary)) return false;
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The new name reaches the disk with the folder; the value is already in place, so
  // a failure here is not reported.
  UniqueFd folder(::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.Get());
  return true;
}

// Renames a damaged file to <file>.damaged-<UTC time>, so that the user can still
// recover what it held. It holds what the hive held, so it is the user's alone too.
bool SetAside(const fs::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string base = std::string(".damaged-") + stamp;
  fs::path aside = Beside(file, base);
  struct stat status {};
  for (int n = 2; ::lstat(aside.c_str(), &status) == 0; ++n) {
    aside = Beside(file, base + "-" + std::to_string(n));
  }
  // Before the rename, so that the kept copy never has a wider mode under its new
  // name. A file of another owner is kept aside all the same.
  ::chmod(file.c_str(), 0600);
  return ::rename(file.c_str(), aside.c_str()) == 0;
}

// Runs change on the hive as it is on disk now, under the exclusive lock, and writes
// the result back when change returns true.
template <typename Change>
LONG ModifyHive(const fs::path& hive, Change&& change) {
  if (hive.empty() || !MakeFolders(hive.parent_path())) return ERROR_ACCESS_DENIED;
  const fs::path file = FollowLinks(hive);
  if (file.empty()) return ERROR_ACCESS_DENIED;
  UniqueFd lock = LockBeside(file, LOCK_EX);
  if (!lock) return ERROR_ACCESS_DENIED;
  RemoveStaleTemporaries(file);
  Snapshot snapshot = LoadHive(file);
  // A file that exists but cannot be read would be lost by replacing it.
  if (snapshot.state == HiveState::Unreadable) return ERROR_ACCESS_DENIED;
  if (snapshot.state == HiveState::Damaged && !SetAside(file)) return ERROR_ACCESS_DENIED;
  if (!change(snapshot.hive)) return ERROR_SUCCESS;
  return StoreHive(file, snapshot.hive) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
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
  // A handle is a number, not an address, as the system's are.
  return reinterpret_cast<HKEY>(id);  // NOLINT(performance-no-int-to-ptr)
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
