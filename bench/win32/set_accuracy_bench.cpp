// SPDX-License-Identifier: MIT
// How close SET sets the clock on Windows, under Wine: SET runs against our time service
// through bench/windows_set_accuracy_bench.sh's relay, with the real fetch (WinINet), the
// real typing pace, zone and clock reading; only the last step records instead of
// setting. Service and Wine share the machine's clock, so the error of a change is the
// time it would set, moved on to the moment of the call, less the true time then. Runs
// in Universal Time (TZ=UTC), so that the local clock is the true time's own.
//
// The yardstick is today's rule on the same SET (half a second past the stamp, round
// trip unknown): the program's error with that one term swapped, exact since nothing
// else differs.
//
//   set_accuracy_bench HOST PORT [RUNS] [--no-typing]   (default 20 SETs)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchStats.h"
#include "http/HttpTimePageSource.h"
#include "platform/win32/WinClock.h"
#include "platform/win32/WinTimeZone.h"
#include "support/KeepingTimePageSource.h"
#include "sync/ExchangeEstimate.h"
#include "sync/ProgressLog.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"

namespace {

using namespace std::chrono;

class NoPanel final : public ILogPanel {
 public:
  void SetText(const std::u16string&) override {}
  int32_t GetTextLength() override { return 0; }
  void SetSel(int32_t, int32_t) override {}
  void ScrollCaret() override {}
  void ReplaceSel(const std::u16string&) override {}
  void Invalidate() override {}
};

sys_time<nanoseconds> TimeOf(const SYSTEMTIME& st) {
  const sys_days date = year{st.wYear} / month{st.wMonth} / day{st.wDay};
  return date + hours{st.wHour} + minutes{st.wMinute} + seconds{st.wSecond} +
         milliseconds{st.wMilliseconds};
}

// Records each change's error instead of making it.
class RecordingClock final : public IClock {
 public:
  void GetLocalTime(SYSTEMTIME* st) override { m_clock.GetLocalTime(st); }
  using IClock::SetLocalTime;
  bool SetLocalTime(const SYSTEMTIME* st, nanoseconds heldAt) override {
    const nanoseconds at = MonotonicNow();
    const sys_time<nanoseconds> truth = system_clock::now();
    error = TimeOf(*st) + (at - heldAt) - truth;
    return true;
  }
  nanoseconds MonotonicNow() override { return m_clock.MonotonicNow(); }
  std::optional<nanoseconds> error;

 private:
  WinClock m_clock;
};

double Ms(nanoseconds d) {
  return duration<double, std::milli>(d).count();
}

void Report(const char* name, const std::vector<double>& errors) {
  std::vector<double> magnitudes;
  for (double e : errors) magnitudes.push_back(std::fabs(e));
  double largest = 0;
  for (double m : magnitudes) largest = std::max(largest, m);
  std::printf("  %-38s %+10.3f ms %10.3f ms %10.3f ms\n", name, Median(errors), Median(magnitudes),
              largest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [RUNS] [--no-typing]\n", argv[0]);
    return 2;
  }
  int runs = 20;
  bool typing = true;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-typing") == 0)
      typing = false;
    else
      runs = std::atoi(argv[i]);
  }

  RecordingClock clock;
  SYSTEMTIME local;
  clock.GetLocalTime(&local);
  if (std::chrono::abs(TimeOf(local) - system_clock::now()) > 2s) {
    std::fprintf(stderr, "the local clock is not Universal Time: run with TZ=UTC\n");
    return 2;
  }

  // Keeping the last page for the yardstick.
  KeepingTimePageSource<HttpTimePageSource> source(argv[1],
                                                   static_cast<uint16_t>(std::atoi(argv[2])));
  WinTimeZone zone;
  NoPanel panel;
  ProgressLog log(panel, typing ? Pause(SleepPause) : Pause([](milliseconds) {}));
  std::vector<double> errors;
  std::vector<double> todays;
  int withInstants = 0;
  for (int run = 0; run < runs; ++run) {
    clock.error.reset();
    TimeCommands(log, source, clock, zone).OnSet();
    if (!clock.error) {
      std::fprintf(stderr, "SET %d did not reach the clock\n", run + 1);
      return 1;
    }
    const TimePage& page = source.page;
    const SYSTEMTIME stamped = ParseStampClock(ExtractStamp(page.text).stamp);
    const nanoseconds swap = PastStampByHalfSecond(0ns) - PastStampAtArrival(page, stamped.wSecond);
    if (page.instants) ++withInstants;
    errors.push_back(Ms(*clock.error));
    todays.push_back(Ms(*clock.error + swap));
  }
  std::printf("Windows program (Wine), %d SETs%s, %d with the service's instants\n", runs,
              typing ? "" : " without typing", withInstants);
  std::printf("  %-38s %13s %13s %13s\n", "", "signed median", "median |e|", "largest |e|");
  Report("SET (the service's instants)", errors);
  Report("yardstick: today's rule, round trip 0", todays);
  return 0;
}
