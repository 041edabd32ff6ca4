// SPDX-License-Identifier: MIT
// How close SET sets the clock to the true time. SET runs against our time service (the
// horvane-timed program, started here as a process of its own), one request each, with
// the real fetch, the real typing pace, the real clock and back ends; only the last
// step, the kernel's call or timedated's, records instead of setting. Service and client
// share this machine's clock, so the error of a change is what the clock would read
// after it less the true time: for an offset, the offset itself; for an instant, the
// instant less the true time when it is taken.
//
// Three conditions, each with the same number of SETs:
//   (a) the loopback, as quiet as the machine is
//   (b) the loopback with a busy thread on every core (made here)
//   (c) 20 +- 5 ms each way, through a relay here that holds each piece for a delay
//       drawn anew (the kernel has no netem)
// and (d) a plain server without the service's instants, where today's rule stands;
// then over TLS, against the same service's HTTPS port (a throw-away certificate made
// here, trusted by its pinned key):
//   (e) the loopback, quiet
//   (f) 20 +- 5 ms each way, through the same kind of relay
// For each condition the fetch's lead is shown too: from its start to the request's
// leaving (the session, the connection and, over TLS, the handshake).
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
// (the service's stamp and instants, the page's arrival and round trip) were off when
// the page arrived, and what SET added after that on its way to the clock. The
// yardstick of each condition is today's rule (half a second past the stamp and half
// the smallest round trip) on the same SET: the program's error with the one term
// swapped, exact to the nanosecond since nothing else differs.
//
//   set_accuracy_bench [--runs N] [--no-typing] [--only a|b|c|d|e|f] [--each]
//   (--each: the error of every SET as it comes, on the program's own path)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
#include "support/TiedProcess.h"
#include "sync/ExchangeEstimate.h"
#include "sync/ProgressLog.h"
#include "sync/Stamp.h"
#include "sync/StampClock.h"
#include "sync/TimeCommands.h"
#include "timed/TlsTestKit.h"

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
  kTodaysRule,  // the yardstick: kOffset's SET with today's rule in place of the instants
  kCut,
  kUncompensated,
  kAtArrival,       // the estimate's inputs, off by this at the page's arrival
  kAtArrivalToday,  // the same by today's rule
  kOwnPart,         // what SET added after that, on the program's own path (capability, offset)
};

// Keeps the page, and how far the estimate's inputs were off when it arrived: the
// stamp's second plus how far past it the service stood then (from the instants where
// the page has them, else by today's rule), against the true time then; and the same
// by today's rule alone. What SET adds to that on the way to the clock is its own part.
struct CapturingSource final : ITimePageSource {
  HttpTimePageSource inner;
  std::u16string lastPage;
  std::optional<double> atArrivalMs, atArrivalTodayMs;
  bool byInstants = false;
  std::optional<double> transitUs;  // t4 - t3: the page's way, from the service's reading on
  std::optional<double> requestUs;  // t2 - t1: the request's way, to the service's reading
  std::optional<double> leadMs;     // from the fetch's start to the request's leaving
  // Over https when `tls` is given, trusted as it says.
  CapturingSource(uint16_t port, const TlsTrust* tls)
      : inner(tls ? HttpTimePageSource(TimePageScheme::Https, "127.0.0.1", port, *tls)
                  : HttpTimePageSource("127.0.0.1", port)) {}
  TimePage FetchTimePage(int32_t accessType) override {
    const nanoseconds started = steady_clock::now().time_since_epoch();
    TimePage page = inner.FetchTimePage(accessType);
    const nanoseconds monotonic = steady_clock::now().time_since_epoch();
    const timespec real = RealtimeReading();
    lastPage = page.text;
    const StampResult stamp = ExtractStamp(page.text);
    if (page.status != FetchStatus::Fetched || !stamp.found) return page;
    const SYSTEMTIME utc = ParseStampClock(stamp.stamp);
    const double dayMs = 86'400'000;
    const double arrivalRealMs = MillisecondsBetween(real, timespec{}) -
                                 duration<double, std::milli>(monotonic - page.arrival).count();
    const double trueMs = std::fmod(arrivalRealMs, dayMs);
    const double stampMs = ((utc.wHour * 60 + utc.wMinute) * 60 + utc.wSecond) * 1e3;
    auto off = [&](nanoseconds past) {
      const double estimateMs = stampMs + duration<double, std::milli>(past).count();
      return std::fmod(estimateMs - trueMs + 1.5 * dayMs, dayMs) - dayMs / 2;
    };
    atArrivalMs = off(PastStampAtArrival(page, utc.wSecond));
    atArrivalTodayMs = off(PastStampByHalfSecond(page.roundTrip));
    byInstants =
        page.instants && PastStampByInstants(*page.instants, page.arrival, utc.wSecond).has_value();
    if (page.instants) {
      leadMs = duration<double, std::milli>(page.instants->clientSent - started).count();
      const auto realMs = [&](nanoseconds steady) {
        return MillisecondsBetween(real, timespec{}) -
               duration<double, std::milli>(monotonic - steady).count();
      };
      transitUs =
          (arrivalRealMs - duration<double, std::milli>(page.instants->serviceSent).count()) * 1e3;
      requestUs = (duration<double, std::milli>(page.instants->serviceReceived).count() -
                   realMs(page.instants->clientSent)) *
                  1e3;
    }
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
        v[kAtArrivalToday].errors.push_back(*source->atArrivalTodayMs);
        v[kOwnPart].errors.push_back(*kernel.errorMs - *source->atArrivalMs);
        // The same SET by today's rule: only the term past the stamp differs.
        v[kTodaysRule].errors.push_back(*kernel.errorMs + *source->atArrivalTodayMs -
                                        *source->atArrivalMs);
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

// A relay on the loopback that holds what passes through, each way, for a delay drawn
// anew for each message (uniform in [least, most]). A piece that follows the one before
// within a millisecond belongs to the same message (the page's head and body) and keeps
// its delay: drawing again would make it wait for the slower of two draws, and the
// page's way longer than the request's on average. Pieces keep their order, and each
// goes out as it falls due: without TCP_NODELAY a piece that follows another (the TLS
// request after the client's Finished) would wait for the first one's ACK, which the
// receiver delays by 40 ms.
class JitteryRelay {
 public:
  JitteryRelay(uint16_t target, milliseconds least, milliseconds most)
      : m_target(target), m_least(least), m_most(most) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("relay");
      std::exit(1);
    }
    m_port = ntohs(a.sin_port);
    m_accepting = std::thread([this] { Accept(); });
  }
  ~JitteryRelay() {
    shutdown(m_fd, SHUT_RDWR);
    m_accepting.join();
    close(m_fd);
    for (std::thread& t : m_pumps) t.join();
  }
  uint16_t Port() const { return m_port; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void Accept() {
    for (;;) {
      const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(m_target);
      if (connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      const int noDelay = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      // Each pump closes its reading end; the socket goes with the second one.
      auto shared = std::make_shared<Pair>(client, server);
      m_pumps.emplace_back([this, shared] { Pump(shared, shared->client, shared->server); });
      m_pumps.emplace_back([this, shared] { Pump(shared, shared->server, shared->client); });
    }
  }

  struct Pair {
    Pair(int c, int s) : client(c), server(s) {}
    ~Pair() {
      close(client);
      close(server);
    }
    int client, server;
  };

  // Reads from `from` and writes to `to` once each piece's delay has passed.
  void Pump(std::shared_ptr<Pair> keep, int from, int to) {
    struct Piece {
      steady_clock::time_point due;
      std::string bytes;  // empty: the end
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Piece> queue;
    std::thread writer([&] {
      for (;;) {
        Piece piece;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return !queue.empty(); });
          piece = std::move(queue.front());
          queue.pop_front();
        }
        std::this_thread::sleep_until(piece.due);
        if (piece.bytes.empty()) {
          shutdown(to, SHUT_WR);
          return;
        }
        (void)!write(to, piece.bytes.data(), piece.bytes.size());
      }
    });
    std::mt19937 random(NextSeed());
    std::uniform_int_distribution<long> delayUs(duration_cast<microseconds>(m_least).count(),
                                                duration_cast<microseconds>(m_most).count());
    steady_clock::time_point last{}, lastRead{};
    microseconds delay{0};
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(from, buffer, sizeof buffer);
      const auto now = steady_clock::now();
      if (now - lastRead > 1ms) delay = microseconds(delayUs(random));
      lastRead = now;
      const auto due = std::max(last, now + delay);
      last = due;
      {
        std::lock_guard lock(mutex);
        queue.push_back({due, n > 0 ? std::string(buffer, static_cast<size_t>(n)) : ""});
      }
      wake.notify_one();
      if (n <= 0) break;
    }
    writer.join();
    (void)keep;
  }

  // Each way of each connection draws its own delays; descriptors come back, so they
  // cannot seed them.
  unsigned NextSeed() {
    const std::lock_guard lock(m_seedMutex);
    return m_seeds();
  }

  uint16_t m_target;
  milliseconds m_least, m_most;
  std::mutex m_seedMutex;
  std::mt19937 m_seeds{std::random_device{}()};
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_accepting;
  std::vector<std::thread> m_pumps;
};

// A thread busy on every core while it lives.
class BusyCores {
 public:
  BusyCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      m_threads.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!m_stop.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }
  size_t Count() const { return m_threads.size(); }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// horvane-timed, the built program, on a free loopback port; stopped when this goes, or
// when this program is interrupted (the service gives up root, which clears the signal
// a parent's death would send it).
class TimedProcess {
 public:
  TimedProcess() {
    char log[] = "/tmp/horvane-set-accuracy-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return;
    close(fd);
    m_log = log;
    m_pid =
        SpawnTied({HORVANE_TIMED_EXE, "--address", "127.0.0.1", "--port", "0", "--tls-port", "0",
                   "--tls-certificate", m_folder.Write("certificate.pem", m_pair.certificate),
                   "--tls-key", m_folder.Write("key.pem", m_pair.key)},
                  m_log);
    s_pid = m_pid;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, &StopOnSignal);
    // It names both addresses it serves once it is ready.
    const std::string lead = "serving http://127.0.0.1:";
    const std::string tlsLead = "https://127.0.0.1:";
    for (int i = 0; i < 500 && m_port == 0 && m_pid > 0; ++i) {
      std::ifstream in(m_log);
      std::string line;
      while (std::getline(in, line)) {
        const size_t at = line.find(lead);
        const size_t tlsAt = line.find(tlsLead);
        if (at != std::string::npos && tlsAt != std::string::npos) {
          m_port = static_cast<uint16_t>(std::atoi(line.c_str() + at + lead.size()));
          m_tlsPort = static_cast<uint16_t>(std::atoi(line.c_str() + tlsAt + tlsLead.size()));
        }
      }
      if (m_port == 0) std::this_thread::sleep_for(10ms);
    }
    m_trust.pinnedKeys = tlstest::Pin(m_pair.certificate);
  }
  ~TimedProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_log.empty()) std::remove(m_log.c_str());
  }
  uint16_t Port() const { return m_port; }
  uint16_t TlsPort() const { return m_tlsPort; }
  // Whom a client of the HTTPS port trusts: the certificate's key, pinned.
  const TlsTrust& Trust() const { return m_trust; }

 private:
  static void StopOnSignal(int signal) {
    if (s_pid > 0) kill(s_pid, SIGTERM);
    _exit(128 + signal);
  }

  static inline volatile pid_t s_pid = -1;
  const tlstest::Folder m_folder;
  const tlstest::Pair m_pair = tlstest::MakePair();
  pid_t m_pid = -1;
  std::string m_log;
  uint16_t m_port = 0;
  uint16_t m_tlsPort = 0;
  TlsTrust m_trust;
};

struct Measured {
  std::vector<Variant> variants;
  int byInstants = 0, sets = 0;
  std::vector<double> transitUs, requestUs, leadMs;
};

// `tls`: over https, trusted as it says; else over http.
Measured Measure(uint16_t port, const TlsTrust* tls, int runs, bool typing, bool each,
                 PrivateSystemBus* bus) {
  Measured m;
  m.variants = {
      {"capability, offset (SET)", {}},
      {"capability, instant", {}},
      {"timedated, relative (SET)", {}},
      {"timedated, absolute", {}},
      {"today's rule, same SETs (yardstick)", {}},
      {"cut to ms, at the call (before)", {}},
      {"uncompensated", {}},
      {"of SET: inputs at the page's arrival", {}},
      {"  the same by today's rule", {}},
      {"of SET: added after the arrival", {}},
  };
  SystemTimeZone zone;
  for (int i = 0; i < runs; ++i) {
    CapturingSource source(port, tls);
    BenchClock clock;
    clock.bus = bus;
    clock.variants = &m.variants;
    clock.source = &source;
    clock.zone = &zone;
    PacedLog log;
    log.typing = typing;
    TimeCommands(log, source, clock, zone).OnSet();
    ++m.sets;
    if (source.byInstants) ++m.byInstants;
    if (source.transitUs) m.transitUs.push_back(*source.transitUs);
    if (source.requestUs) m.requestUs.push_back(*source.requestUs);
    if (source.leadMs) m.leadMs.push_back(*source.leadMs);
    if (each && !m.variants[kOffset].errors.empty())
      std::printf("  SET %2d: %+.4f ms\n", i + 1, m.variants[kOffset].errors.back());
  }
  return m;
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

// What each condition asks of SET's own path, in ms.
struct Goal {
  double median, largest, signedMedian;
};

void Print(const Measured& m, const Goal* goal) {
  const std::vector<Variant>& variants = m.variants;
  std::printf("  %-38s %14s %13s %13s %9s\n", "", "signed median", "median |e|", "largest |e|",
              "/ today");
  const Variant& yardstick = variants[kTodaysRule];
  const double today = yardstick.errors.empty() ? 0 : Summarize(yardstick.errors).absMedian;
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    if (v.errors.empty()) {
      std::printf("  %-38s no runs\n", v.name);
      continue;
    }
    const Summary s = Summarize(v.errors);
    std::printf("  %-38s %+11.4f ms %10.4f ms %10.4f ms", v.name, s.signedMedian, s.absMedian,
                s.absLargest);
    if (today > 0) std::printf(" %8.3fx", s.absMedian / today);
    if (goal && (i == kOffset || i == kRelative)) {
      const bool met = s.absMedian <= goal->median && s.absLargest <= goal->largest &&
                       std::abs(s.signedMedian) <= goal->signedMedian;
      std::printf("  goal %s", met ? "met" : "MISSED");
    }
    std::printf("   (%zu runs)\n", v.errors.size());
  }
  std::printf("  SETs by the service's instants: %d of %d\n", m.byInstants, m.sets);
  // Each way as the instants tell it: what stands between the two readings, network
  // and the wake of whoever reads. Half their difference is the estimate's error.
  for (const auto& [name, ways] :
       {std::pair{"request, t2 - t1", &m.requestUs}, std::pair{"page, t4 - t3", &m.transitUs}}) {
    if (ways->empty()) continue;
    std::printf("  %s: median %.1f us, least %.1f us, largest %.1f us\n", name, Median(*ways),
                *std::min_element(ways->begin(), ways->end()),
                *std::max_element(ways->begin(), ways->end()));
  }
  if (!m.leadMs.empty()) {
    std::printf(
        "  fetch's lead to the request's leaving: median %.3f ms, least %.3f ms, "
        "largest %.3f ms\n",
        Median(m.leadMs), *std::min_element(m.leadMs.begin(), m.leadMs.end()),
        *std::max_element(m.leadMs.begin(), m.leadMs.end()));
  }
  if (goal) {
    std::printf(
        "  goal: median |e| <= %.2f ms, largest |e| <= %.2f ms, signed median within "
        "+-%.2f ms\n",
        goal->median, goal->largest, goal->signedMedian);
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
  bool each = false;
  std::string only = "abcdef";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--no-typing") == 0) {
      typing = false;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--no-typing] [--only a|b|c|d|e|f] [--each]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](char condition) { return only.find(condition) != std::string::npos; };

  // Nothing here may reach the machine's own system bus, whatever happens below.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", DeadBusAddress().c_str(), 1);
  std::unique_ptr<PrivateSystemBus> bus = std::make_unique<PrivateSystemBus>();
  if (!bus->Ready()) {
    std::fprintf(stderr, "no timedated stand-in: %s\n", bus->Error().c_str());
    bus.reset();
  }

  const TimedProcess service;
  if (service.Port() == 0 || service.TlsPort() == 0 || service.Trust().pinnedKeys.empty()) {
    std::fprintf(stderr, "horvane-timed did not start (%s)\n", HORVANE_TIMED_EXE);
    return 1;
  }

  std::printf("Error of the clock after SET against the true time, in ms\n");
  std::printf(
      "(positive: set ahead; %d SETs per condition, one request each, typing %s; "
      "horvane-timed as a process of its own)\n\n",
      runs, typing ? "on" : "off");
  if (wanted('a')) {
    std::printf("(a) horvane-timed on the loopback, quiet\n");
    const Goal goal{0.03, 0.1, 0.01};
    Print(Measure(service.Port(), nullptr, runs, typing, each, bus.get()), &goal);
  }
  if (wanted('b')) {
    const BusyCores busy;
    std::printf("\n(b) horvane-timed on the loopback, a busy thread on each of %zu cores\n",
                busy.Count());
    const Goal goal{0.05, 0.3, 0.02};
    Print(Measure(service.Port(), nullptr, runs, typing, each, bus.get()), &goal);
  }
  if (wanted('c')) {
    const JitteryRelay relay(service.Port(), 15ms, 25ms);
    std::printf("\n(c) horvane-timed through a relay, 20 +- 5 ms each way\n");
    const Goal goal{2.0, 5.0, 0.5};
    Print(Measure(relay.Port(), nullptr, runs, typing, each, bus.get()), &goal);
  }
  if (wanted('d')) {
    PlainServer plain;
    std::printf("\n(d) plain server, truncated stamp at once (no instants: today's rule)\n");
    Print(Measure(plain.Port(), nullptr, runs, typing, each, bus.get()), nullptr);
  }
  if (wanted('e')) {
    std::printf("\n(e) horvane-timed over TLS on the loopback, quiet (pinned key)\n");
    const Goal goal{0.05, 0.2, 0.05};
    Print(Measure(service.TlsPort(), &service.Trust(), runs, typing, each, bus.get()), &goal);
  }
  if (wanted('f')) {
    const JitteryRelay relay(service.TlsPort(), 15ms, 25ms);
    std::printf("\n(f) horvane-timed over TLS through a relay, 20 +- 5 ms each way\n");
    const Goal goal{2.0, 5.0, 0.5};
    Print(Measure(relay.Port(), &service.Trust(), runs, typing, each, bus.get()), &goal);
  }
  return 0;
}
