// SPDX-License-Identifier: MIT
// What the hive file costs at its size limit: one query (the file read and parsed) and
// one change (read, parsed, formatted, written and synced) on a valid hive just under
// kHiveFileLimit, against two yardsticks measured in the same run: the same bytes read
// or written and synced as a plain file, and the same operation on a hive of one value.
// Two large hives: every value in one key, and every value in a key of its own, the
// worst cases for finding values and keys; each also at half the size, to show that
// the cost grows in proportion to the size.
//
//   registry_read_bench [--runs N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchStats.h"
#include "platform/FileRegistry.h"
#include "platform/RegistryHiveText.h"
#include "settings/ConnectionSetting.h"

namespace fs = std::filesystem;

namespace {

// Median time of fn over runs, in milliseconds.
double MedianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return Median(times);
}

// A valid hive just under the limit (or another size), laid out as the registry writes it (so that
// a change keeps its size): values "V<n>" either all in the Horvane key or each in a key of its
// own; ConnectionType last, in the Horvane key.
std::string LargeHive(bool keyPerValue, size_t limit = kHiveFileLimit) {
  std::string text(kHiveHeader);
  text += "\n\n";
  const std::string horvane = "[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n";
  const std::string setting = "\"ConnectionType\"=dword:00000001\n\n";
  if (!keyPerValue) text += horvane;
  const size_t room = limit - setting.size() - (keyPerValue ? horvane.size() : 0);
  for (int n = 0;; ++n) {
    std::string entry;
    if (keyPerValue) entry = "[HKEY_CURRENT_USER\\Software\\K" + std::to_string(n) + "]\n";
    entry += "\"V" + std::to_string(n) + "\"=dword:0000002a\n";
    if (keyPerValue) entry += "\n";
    if (text.size() + entry.size() > room) break;
    text += entry;
  }
  if (keyPerValue) text += horvane;
  return text + setting;
}

std::string SmallHive() {
  return std::string(kHiveHeader) +
         "\n\n[HKEY_CURRENT_USER\\Software\\Quenbrook\\Horvane]\n\"ConnectionType\"=dword:"
         "00000001\n\n";
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void ReadPlain(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
  ::close(fd);
  if (bytes.empty()) std::abort();
}

void WritePlain(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

void Query(FileRegistry& registry, HKEY key) {
  uint8_t data[4] = {};
  DWORD size = 4;
  if (registry.RegQueryValueExW(key, kConnectionTypeValue, nullptr, nullptr, data, &size) !=
          ERROR_SUCCESS ||
      data[0] != 1) {
    std::abort();
  }
}

void Store(FileRegistry& registry, HKEY key) {
  const uint8_t data[4] = {1, 0, 0, 0};
  if (registry.RegSetValueExW(key, kConnectionTypeValue, 0, REG_DWORD, data, 4) != ERROR_SUCCESS) {
    std::abort();
  }
}

struct Figures {
  double query, store;
};

Figures Measure(const fs::path& hive, const std::string& bytes, int runs) {
  WriteFile(hive, bytes);
  FileRegistry registry(hive);
  HKEY key = nullptr;
  if (registry.RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    std::abort();
  }
  Figures figures{MedianMs(runs, [&] { Query(registry, key); }),
                  MedianMs(runs, [&] { Store(registry, key); })};
  registry.RegCloseKey(key);
  // The stores rewrote the same hive; anything else would measure another file.
  if (fs::file_size(hive) != bytes.size()) std::abort();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  std::string folder = (fs::temp_directory_path() / "horvane-registry-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  const fs::path hive = fs::path(folder) / "HKEY_CURRENT_USER.reg";

  const Figures small = Measure(hive, SmallHive(), runs);
  std::printf("runs %d (medians); limit %llu bytes\n", runs,
              static_cast<unsigned long long>(kHiveFileLimit));
  std::printf("%-34s %10s %10s %12s %12s\n", "hive", "query ms", "store ms", "q/plain", "q/small");
  std::printf("%-34s %10.3f %10.3f %12s %12s\n", "one value (yardstick)", small.query, small.store,
              "", "");
  for (bool keyPerValue : {false, true}) {
    const std::string bytes = LargeHive(keyPerValue);
    const fs::path plain = fs::path(folder) / "plain";
    WriteFile(plain, bytes);
    const double plainRead = MedianMs(runs, [&] { ReadPlain(plain); });
    const double plainWrite = MedianMs(runs, [&] { WritePlain(plain, bytes); });
    const Figures large = Measure(hive, bytes, runs);
    char name[64];
    std::snprintf(name, sizeof name, "%zu bytes, %s", bytes.size(),
                  keyPerValue ? "a key per value" : "one key");
    std::printf("%-34s %10.3f %10.3f %12.1f %12.1f\n", name, large.query, large.store,
                large.query / plainRead, large.query / small.query);
    std::printf("%-34s %10.3f %10.3f   store/plain write+sync %.1f, store/small %.1f\n",
                "  same bytes as a plain file", plainRead, plainWrite, large.store / plainWrite,
                large.store / small.store);
    // Linear work doubles with the size; work that grows with the square quadruples.
    const Figures half = Measure(hive, LargeHive(keyPerValue, kHiveFileLimit / 2), runs);
    std::printf("%-34s %10.3f %10.3f   full/half: query %.2f, store %.2f (linear 2, square 4)\n",
                "  half the size", half.query, half.store, large.query / half.query,
                large.store / half.store);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
