// SPDX-License-Identifier: MIT
// Opening the window: start to first paint and peak memory of the program against
// a bare Qt dialog built beside it, run after run in turns, offscreen and under a
// virtual X display (one Xvfb for the whole run). The same dialog with one labelled
// button runs in the same turns: what any window that shows text pays first.
//
//   startup_bench [--runs N] [--platform offscreen|xcb|both] [--horvane PATH]
//                 [--bare PATH] [--also PATH]... [--goal RATIO]
//
// Each run starts a build with the first paint probe linked in (the program's own
// start-up is horvane-probed, built beside it), takes the time from the fork to the
// probe's line on the program's standard output, then ends the program and reads its
// peak resident memory from wait4. --also adds another probed build of the program
// (an older one, say) to the same turns, so that both are measured alike.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/FirstPaintProbe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = std::chrono::seconds(30);

struct Settings {
  int runs = 15;
  bool offscreen = true;
  bool xcb = true;
  std::string horvane = HORVANE_PROBED_EXE;
  std::string bare = HORVANE_BARE_DIALOG_EXE;
  std::vector<std::string> also;
  double goal = 1.2;
};

struct Run {
  double paintMs = 0;
  double peakMiB = 0;
};

struct Program {
  std::string label;
  std::vector<std::string> command;  // the executable and its arguments
  std::vector<double> paintMs;
  std::vector<double> peakMiB;
};

// The child's environment: ours, with the platform chosen, and
// folders of its own so that no running copy or stored setting takes part.
std::vector<std::string> ChildEnvironment(const std::string& platform, const std::string& display,
                                          const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("QT_QPA_PLATFORM=") || text.starts_with("DISPLAY=") ||
        text.starts_with("XDG_RUNTIME_DIR=") || text.starts_with("XDG_CONFIG_HOME=") ||
        text.starts_with("WAYLAND_DISPLAY="))
      continue;
    env.emplace_back(text);
  }
  env.push_back("QT_QPA_PLATFORM=" + platform);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.push_back("XDG_RUNTIME_DIR=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// One start of `command`; nothing when it failed or never reported its paint.
std::optional<Run> StartOnce(std::vector<std::string> command, std::vector<std::string> env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> argv = Pointers(command);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return std::nullopt;
  }

  std::string seen;
  bool painted = false;
  const Clock::time_point limit = start + kRunLimit;
  while (!painted && Clock::now() < limit) {
    pollfd waiting{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;  // the program ended without painting
    seen.append(buffer, static_cast<size_t>(got));
    painted = seen.find(kFirstPaintLine) != std::string::npos;
  }
  const Clock::time_point paint = Clock::now();
  kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  close(out[0]);
  if (!painted) return std::nullopt;
  return Run{std::chrono::duration<double, std::milli>(paint - start).count(),
             usage.ru_maxrss / 1024.0};  // ru_maxrss is in KiB
}

// A virtual X display for the whole run; killed when the object goes.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (pipe(ready) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(ready[0]);
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      const std::string fd = std::to_string(ready[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    char c;
    while (m_pid > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (!number.empty()) m_display = ":" + number;
  }
  ~VirtualDisplay() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

struct Platform {
  std::string name;               // QT_QPA_PLATFORM
  std::string display;            // DISPLAY, for xcb
  std::vector<Program> programs;  // the program first, the bare dialog last
};

bool ParseArguments(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    ++i;
    if (arg == "--runs") {
      settings->runs = std::max(1, std::atoi(value));
    } else if (arg == "--platform") {
      const std::string which = value;
      settings->offscreen = which == "offscreen" || which == "both";
      settings->xcb = which == "xcb" || which == "both";
      if (!settings->offscreen && !settings->xcb) return false;
    } else if (arg == "--horvane") {
      settings->horvane = value;
    } else if (arg == "--bare") {
      settings->bare = value;
    } else if (arg == "--also") {
      settings->also.push_back(value);
    } else if (arg == "--goal") {
      settings->goal = std::atof(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--platform offscreen|xcb|both] [--horvane PATH] "
                 "[--bare PATH] [--also PATH]... [--goal RATIO]\n",
                 argv[0]);
    return 2;
  }
  char folder[] = "/tmp/horvane-startup-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path home(folder);

  // The program first, the bare dialog last: the goal compares these two.
  std::vector<Program> programs{{"program", {settings.horvane}, {}, {}}};
  for (size_t i = 0; i < settings.also.size(); ++i)
    programs.push_back({"also " + std::to_string(i + 1), {settings.also[i]}, {}, {}});
  programs.push_back({"text", {settings.bare, "--text"}, {}, {}});
  programs.push_back({"bare", {settings.bare}, {}, {}});

  std::optional<VirtualDisplay> display;
  std::vector<Platform> platforms;
  if (settings.offscreen) platforms.push_back({"offscreen", "", programs});
  if (settings.xcb) {
    display.emplace();
    if (display->Display().empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::filesystem::remove_all(home);
      return 1;
    }
    platforms.push_back({"xcb", display->Display(), programs});
  }

  bool failed = false;
  // One start of each beforehand, unmeasured, so that all find the same caches.
  for (int round = -1; round < settings.runs && !failed; ++round) {
    for (Platform& platform : platforms) {
      const std::vector<std::string> env = ChildEnvironment(platform.name, platform.display, home);
      // Each round starts with the next program, so none always goes first.
      const size_t count = platform.programs.size();
      for (size_t turn = 0; turn < count && !failed; ++turn) {
        Program& program = platform.programs[(turn + static_cast<size_t>(round + 1)) % count];
        const std::optional<Run> run = StartOnce(program.command, env);
        if (!run) {
          std::fprintf(stderr, "%s did not paint on %s\n", program.command[0].c_str(),
                       platform.name.c_str());
          failed = true;
        } else if (round >= 0) {
          program.paintMs.push_back(run->paintMs);
          program.peakMiB.push_back(run->peakMiB);
        }
      }
    }
  }
  std::filesystem::remove_all(home);
  if (failed) return 1;

  std::printf("start to first paint and peak memory, median of %d interleaved runs each\n",
              settings.runs);
  for (const Program& program : programs) {
    std::string command;
    for (const std::string& part : program.command) command += " " + part;
    std::printf("  %-8s%s\n", program.label.c_str(), command.c_str());
  }
  std::printf("%-10s %-8s %9s %7s   %9s %7s\n", "platform", "", "paint ms", "ratio", "peak MiB",
              "ratio");
  bool met = true;      // the program against the bare dialog
  bool metText = true;  // the program against the dialog with text
  const auto within = [&](const Program& program, const Program& yardstick) {
    return Median(program.paintMs) <= settings.goal * Median(yardstick.paintMs) &&
           Median(program.peakMiB) <= settings.goal * Median(yardstick.peakMiB);
  };
  for (const Platform& platform : platforms) {
    const Program& bare = platform.programs.back();
    const double barePaint = Median(bare.paintMs);
    const double barePeak = Median(bare.peakMiB);
    met = met && within(platform.programs.front(), bare);
    metText = metText && within(platform.programs.front(), platform.programs.end()[-2]);
    for (size_t i = 0; i < platform.programs.size(); ++i) {
      const Program& program = platform.programs[i];
      const double paint = Median(program.paintMs);
      const double peak = Median(program.peakMiB);
      const char* shown = platform.name == "xcb" ? "Xvfb" : platform.name.c_str();
      std::printf("%-10s %-8s %9.1f %6.2fx   %9.1f %6.2fx\n", i == 0 ? shown : "",
                  program.label.c_str(), paint, paint / barePaint, peak, peak / barePeak);
    }
  }
  std::printf("goal: the program within %.2fx of the bare dialog in paint and peak: %s\n",
              settings.goal, met ? "met" : "not met");
  std::printf("      the program within %.2fx of the dialog with text in paint and peak: %s\n",
              settings.goal, metText ? "met" : "not met");
  return 0;
}
