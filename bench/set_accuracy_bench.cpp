// SPDX-License-Identifier: MIT
// How close SET sets the clock to the true time. SET runs against our time service on
// the loopback, one request each, with the real fetch, the real typing pace, the real
// clock and back ends; only the last step, the kernel's call or timedated's, records
// instead of setting. Service and client share this machine's clock, so the error of
// a change is what the clock would read after it less the true time: for an offset,
// the offset itself; for an instant, the instant less the true time when it is taken.
//
// Each SET hands its one estimate to every way of setting the clock in turn:
//   capability, offset    clock_adjtime with ADJ_SETOFFSET (as the program does)
//   capability, instant   clock_settime, against the true time at the call
//   timedated, relative   SetTime relative, to a mock timedated on a private bus (as
//                         the program does)
//   timedated, absolute   SetTime absolute, against the true time the mock took it
// and two yardsticks: the estimate cut to the whole millisecond and set as it stands
// at the call (as SET did before), and the stamp's time of day as it stands. The
// error of the program's own path is split in two: how far the estimate's inputs
// (the service's stamp, the page's arrival and round trip) were off when the page
// arrived, and what SET added after that on its way to the clock.
//
//   set_accuracy_bench [--runs N] [--no-typing] [--no-plain] [--each]
//   (--each: the error of every SET as it comes, on the program's own path)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "http/HttpTimePageSource.h"
#include "platform/ClockBackend.h"
#include "platform/PosixClockBackend.h"
#include "platform/SystemClock.h"
#include "platform/TimeZone.h"
#include "platform/TimedatedClockBackend.h"
#include "support/PrivateSystemBus.h"
#include "sync/ProgressLog.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"
#include "timed/Listener.h"
#include "timed/TimeService.h"

namespace {

using namespace std::chrono;

timespec RealtimeReading() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

double Milliseconds(int64_t seconds, int64_t nanoseconds) {
  return static_cast<double>(seconds) * 1e3 + static_cast<double>(nanoseconds) / 1e6;
}

// a - b, exact in integers before it becomes a double.
double MillisecondsBetween(const timespec& a, const timespec& b) {
  return Milliseconds(int64_t{a.tv_sec} - b.tv_sec, int64_t{a.tv_nsec} - b.tv_nsec);
}

// The kernel's calls, recorded: the error each change would have had.
struct KernelRecorder final : IRealtimeCalls {
  std::optional<double> errorMs;
  int SetTo(const timespec& to) override {
    errorMs = MillisecondsBetween(to, RealtimeReading());
    return 0;
  }
  int ShiftBy(const timespec& by) override {
    errorMs = Milliseconds(by.tv_sec, by.tv_nsec);
    return 0;
  }
};

// A back end as SET's used to be: the target read as it stands at the call.
struct AtTheCall final : IClockBackend {
  std::optional<double> errorMs;
  bool SetRealtime(RealtimeInstant target, nanoseconds) override {
    const auto now = time_point_cast<microseconds>(system_clock::now());
    errorMs = duration<double, std::milli>(target - now).count();
    return true;
  }
};

struct Variant {
  const char* name;
  std::vector<double> errors;  // milliseconds, positive = set ahead
};

enum VariantIndex {
  kOffset,
  kInstant,
  kRelative,
  kAbsolute,
  kCut,
  kUncompensated,
  kAtArrival,  // the estimate's inputs, off by this at the page's arrival
  kOwnPart,    // what SET added after that, on the program's own path (capability, offset)
};

// Keeps the page, and how far the estimate's inputs were off when it arrived: the
// stamp's second + 500 ms + half the round trip, against the true time then. What
// SET adds to that on the way to the clock is its own part of the error.
struct CapturingSource final : ITimePageSource {
  HttpTimePageSource inner;
  std::u16string lastPage;
  std::optional<double> atArrivalMs;
  explicit CapturingSource(uint16_t port) : inner("127.0.0.1", port) {}
  TimePage FetchTimePage(int32_t accessType) override {
    TimePage page = inner.FetchTimePage(accessType);
    const nanoseconds monotonic = steady_clock::now().time_since_epoch();
    const timespec real = RealtimeReading();
    lastPage = page.text;
    const StampResult stamp = ExtractStamp(page.text);
    if (page.status != FetchStatus::Fetched || !stamp.found) return page;
    const SYSTEMTIME utc = ParseStampClock(stamp.stamp);
    const double dayMs = 86'400'000;
    const double trueMs =
        std::fmod(MillisecondsBetween(real, timespec{}) -
                      duration<double, std::milli>(monotonic - page.arrival).count(),
                  dayMs);
    const double estimateMs = ((utc.wHour * 60 + utc.wMinute) * 60 + utc.wSecond) * 1e3 + 500 +
                              duration<double, std::milli>(page.roundTrip).count() / 2;
    double off = std::fmod(estimateMs - trueMs + 1.5 * dayMs, dayMs) - dayMs / 2;
    atArrivalMs = off;
    return page;
  }
  std::u16string HostName() const override { return inner.HostName(); }
};

// The device clock as SET sees it: real readings; every change goes to each way of
// setting the clock, which records it.
struct BenchClock final : IClock {
  AtTheCall unused;
  SystemClock reader{unused};  // readings only
  PrivateSystemBus* bus = nullptr;
  std::vector<Variant>* variants = nullptr;
  const CapturingSource* source = nullptr;
  ITimeZone* zone = nullptr;
  SYSTEMTIME lastReading;

  void GetLocalTime(SYSTEMTIME* st) override {
    reader.GetLocalTime(st);
    lastReading = *st;
  }
  using IClock::SetLocalTime;
  bool SetLocalTime(const SYSTEMTIME* st, nanoseconds heldAt) override {
    std::vector<Variant>& v = *variants;
    // The yardsticks first, at the call, as SET made it before.
    AtTheCall cutAtTheCall;
    SystemClock(cutAtTheCall).SetLocalTime(st);
    if (cutAtTheCall.errorMs) v[kCut].errors.push_back(*cutAtTheCall.errorMs);
    // The uncompensated rule: the stamp's time of day on the reading's date, the
    // device's own milliseconds kept, set as it stands.
    SYSTEMTIME record = lastReading;
    UtcToLocalClock(ParseStampClock(ExtractStamp(source->lastPage).stamp), &record, *zone);
    AtTheCall uncompensated;
    SystemClock(uncompensated).SetLocalTime(&record);
    if (uncompensated.errorMs) v[kUncompensated].errors.push_back(*uncompensated.errorMs);

    for (const auto& [index, form] : {std::pair{kOffset, ClockChangeForm::Offset},
                                      std::pair{kInstant, ClockChangeForm::Instant}}) {
      KernelRecorder kernel;
      PosixClockBackend backend(form, kernel);
      if (SystemClock(backend).SetLocalTime(st, heldAt) && kernel.errorMs)
        v[index].errors.push_back(*kernel.errorMs);
      if (index == kOffset && kernel.errorMs && source->atArrivalMs) {
        v[kAtArrival].errors.push_back(*source->atArrivalMs);
        v[kOwnPart].errors.push_back(*kernel.errorMs - *source->atArrivalMs);
      }
    }
    if (bus != nullptr) {
      for (const auto& [index, form] : {std::pair{kRelative, ClockChangeForm::Offset},
                                        std::pair{kAbsolute, ClockChangeForm::Instant}}) {
        RequirePrivateSystemBus();
        TimedatedClockBackend backend(form);
        if (!SystemClock(backend).SetLocalTime(st, heldAt)) continue;
        const PrivateSystemBus::SetTimeRequest request = bus->LastSetTime();
        const int64_t errorUs =
            request.relative ? request.usecUtc : request.usecUtc - request.receivedUsec;
        v[index].errors.push_back(static_cast<double>(errorUs) / 1e3);
      }
    }
    return true;
  }
  nanoseconds MonotonicNow() override { return reader.MonotonicNow(); }
};

// Waits as the log types, without a window.
struct PacedLog final : ILog {
  bool typing = true;
  void Clear() override {}
  void AppendLog(std::u16string message) override {
    if (typing) SleepPause(ProgressLog::kTypingPause * static_cast<int64_t>(message.size()));
  }
};

// A server that answers every request at once with the current second, cut down to
// the whole second, as a plain time page would.
class PlainServer {
 public:
  PlainServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0) {
      std::perror("plain server");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~PlainServer() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  uint16_t Port() const { return m_port; }

 private:
  void Serve() {
    while (!m_stop) {
      const int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      char body[64];
      std::snprintf(body, sizeof body, "<p>%02d:%02d:%02d UTC</p>", utc.tm_hour, utc.tm_min,
                    utc.tm_sec);
      char answer[256];
      const int n = std::snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: "
                                  "close\r\n\r\n%s",
                                  std::strlen(body), body);
      (void)!write(c, answer, static_cast<size_t>(n));
      close(c);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::vector<Variant> Measure(uint16_t port, int runs, bool typing, bool each,
                             PrivateSystemBus* bus) {
  std::vector<Variant> variants = {
      {"capability, offset (SET)", {}},
      {"capability, instant", {}},
      {"timedated, relative (SET)", {}},
      {"timedated, absolute", {}},
      {"cut to ms, at the call (before)", {}},
      {"uncompensated", {}},
      {"of SET: inputs at the page's arrival", {}},
      {"of SET: added after the arrival", {}},
  };
  SystemTimeZone zone;
  for (int i = 0; i < runs; ++i) {
    CapturingSource source(port);
    BenchClock clock;
    clock.bus = bus;
    clock.variants = &variants;
    clock.source = &source;
    clock.zone = &zone;
    PacedLog log;
    log.typing = typing;
    TimeCommands(log, source, clock, zone).OnSet();
    if (each && !variants[kOffset].errors.empty())
      std::printf("  SET %2d: %+.4f ms\n", i + 1, variants[kOffset].errors.back());
  }
  return variants;
}

struct Summary {
  double signedMedian = 0, absMedian = 0, absLargest = 0;
};

Summary Summarize(const std::vector<double>& errors) {
  Summary s;
  std::vector<double> magnitudes;
  for (const double e : errors) magnitudes.push_back(std::abs(e));
  s.signedMedian = Median(errors);
  s.absMedian = Median(magnitudes);
  s.absLargest = *std::max_element(magnitudes.begin(), magnitudes.end());
  return s;
}

constexpr double kGoalMedianMs = 0.3;
constexpr double kGoalLargestMs = 1.0;

void Print(const std::vector<Variant>& variants, bool goals) {
  std::printf("  %-38s %14s %13s %13s %9s\n", "", "signed median", "median |e|", "largest |e|",
              "/ before");
  const Variant& yardstick = variants[kCut];
  const double before = yardstick.errors.empty() ? 0 : Summarize(yardstick.errors).absMedian;
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    if (v.errors.empty()) {
      std::printf("  %-38s no runs\n", v.name);
      continue;
    }
    const Summary s = Summarize(v.errors);
    std::printf("  %-38s %+11.4f ms %10.4f ms %10.4f ms", v.name, s.signedMedian, s.absMedian,
                s.absLargest);
    if (before > 0) std::printf(" %8.2fx", s.absMedian / before);
    if (goals && i < kCut) {
      const bool met = s.absMedian <= kGoalMedianMs && s.absLargest <= kGoalLargestMs;
      std::printf("  goal %s", met ? "met" : "MISSED");
    }
    std::printf("   (%zu runs)\n", v.errors.size());
  }
  // The same estimate set both ways: what the form alone changes.
  for (const auto& [offset, instant] :
       {std::pair{kOffset, kInstant}, std::pair{kRelative, kAbsolute}}) {
    const std::vector<double>& a = variants[offset].errors;
    const std::vector<double>& b = variants[instant].errors;
    if (a.empty() || a.size() != b.size()) continue;
    std::vector<double> gains;
    for (size_t i = 0; i < a.size(); ++i) gains.push_back((std::abs(b[i]) - std::abs(a[i])) * 1e3);
    std::printf("  |%s| - |%s|, same SET: median %+.1f us, least %+.1f us\n",
                variants[instant].name, variants[offset].name, Median(gains),
                *std::min_element(gains.begin(), gains.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  bool typing = true;
  bool plainToo = true;
  bool each = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-typing") == 0) {
      typing = false;
    } else if (std::strcmp(argv[i], "--no-plain") == 0) {
      plainToo = false;
    } else if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--no-typing] [--no-plain] [--each]\n", argv[0]);
      return 2;
    }
  }

  // Nothing here may reach the machine's own system bus, whatever happens below.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", DeadBusAddress().c_str(), 1);
  std::unique_ptr<PrivateSystemBus> bus = std::make_unique<PrivateSystemBus>();
  if (!bus->Ready()) {
    std::fprintf(stderr, "no timedated stand-in: %s\n", bus->Error().c_str());
    bus.reset();
  }

  std::string error;
  TimeService service;
  UniqueFd listener = OpenListener({"127.0.0.1", 0}, 64, &error);
  if (!listener.Valid() || !service.Start(std::move(listener), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  std::printf("Error of the clock after SET against the true time, in ms\n");
  std::printf(
      "(positive: set ahead; %d SETs, one request each, typing %s; goal: median |e| <= "
      "%.1f ms, largest |e| <= %.1f ms)\n\n",
      runs, typing ? "on" : "off", kGoalMedianMs, kGoalLargestMs);
  std::printf("(a) horvane-timed on the loopback, answer at the middle of its second\n");
  Print(Measure(service.Port(), runs, typing, each, bus.get()), true);
  if (plainToo) {
    PlainServer plain;
    std::printf("\n(b) plain server, truncated stamp at once\n");
    Print(Measure(plain.Port(), runs, typing, each, bus.get()), false);
  }
  return 0;
}
