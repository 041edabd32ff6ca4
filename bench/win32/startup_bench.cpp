// SPDX-License-Identifier: MIT
// The Windows program's start to first paint against a bare dialog's, under Wine:
//   startup_bench RUNS PROGRAM BARE
// Starts each program RUNS times, alternating, and takes the time from CreateProcess to
// the moment its window has been painted and it waits for input (WaitForInputIdle: the
// dialog manager's loop finds its queue empty only once the first WM_PAINT is done). Then
// ends the process. Prints both medians in milliseconds and their ratio.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double StartToFirstPaintMs(const std::wstring& program) {
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const auto start = std::chrono::steady_clock::now();
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start %ls\n", program.c_str());
    std::exit(1);
  }
  const DWORD idle = WaitForInputIdle(process.hProcess, 30000);
  const auto painted = std::chrono::steady_clock::now();
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (idle != 0) {
    std::fprintf(stderr, "%ls never waited for input\n", program.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(painted - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::wstring Widen(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: startup_bench RUNS PROGRAM BARE\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::wstring program = Widen(argv[2]);
  const std::wstring bare = Widen(argv[3]);
  // One of each first, unmeasured: the files come into the cache.
  StartToFirstPaintMs(program);
  StartToFirstPaintMs(bare);
  std::vector<double> programMs, bareMs;
  for (int i = 0; i < runs; ++i) {
    programMs.push_back(StartToFirstPaintMs(program));
    bareMs.push_back(StartToFirstPaintMs(bare));
  }
  const double p = Median(programMs), b = Median(bareMs);
  std::printf("start to first paint, median of %d under Wine:\n", runs);
  std::printf("  horvane.exe   %7.1f ms\n", p);
  std::printf("  bare dialog   %7.1f ms\n", b);
  std::printf("  ratio         %7.2f (goal: at most 1.50)\n", p / b);
  return 0;
}
