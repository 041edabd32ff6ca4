// SPDX-License-Identifier: MIT
// horvane-timed as a program: its command line, its messages, its exit status, and
// giving up root. Every server listens on 127.0.0.1 only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buildconfig/BuildConfig.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TlsTestKit.h"

// Starts the built program as a child process and judges it from outside: by exit status, by the
// text it writes to two pipes, by its HTTP answers and by its entry in /proc. Constructing a Timed
// starts the child. Tests of a running server then wait in AwaitStderr for the "serving" line,
// mostly take the port from it with ServedPort, and talk to that port. Wait collects the exit
// status and reads the rest of both pipes, so output is complete only after it has seen the exit.
// A child that was never waited for is killed when its Timed goes out of scope.
extern char** environ;

namespace {

// horvane-timed run with the given arguments, its stdout and stderr read through pipes.
class Timed {
 public:
  explicit Timed(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of the started program; the copies made on
    // descriptors 1 and 2 lose the flag and stay open. If no pipe can be made, m_pid stays -1 and
    // Pid() reports it.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_out = rawhttp::Socket(out[0]);
    m_err = rawhttp::Socket(err[0]);
    Spawn(arguments, out[1], err[1]);
  }

  // A listening socket as systemd passes it, with its FileDescriptorName=.
  struct Passed {
    int fd;
    std::string name;
  };

  // Started as systemd starts a socket-activated service: listener on descriptor 3,
  // LISTEN_FDS=1, and LISTEN_PID naming the new process (or, with otherPid, another).
  Timed(const std::vector<std::string>& arguments, int listener, bool otherPid)
      : Timed(arguments, std::vector<Passed>{{listener, ""}}, otherPid) {}

  // The same with several sockets, on descriptors 3 on, named by LISTEN_FDNAMES.
  Timed(const std::vector<std::string>& arguments, const std::vector<Passed>& listeners,
        bool otherPid) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    m_out = rawhttp::Socket(out[0]);
    m_err = rawhttp::Socket(err[0]);
    std::vector<std::string> environment{"LISTEN_FDS=" + std::to_string(listeners.size())};
    std::string names;
    for (size_t i = 0; i < listeners.size(); ++i) names += (i ? ":" : "") + listeners[i].name;
    if (names.find_first_not_of(':') != std::string::npos)
      environment.push_back("LISTEN_FDNAMES=" + names);
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LISTEN_", 7) != 0) environment.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    char listenPid[32] = "LISTEN_PID=";
    envp.push_back(listenPid);
    envp.push_back(nullptr);
    std::vector<char*> argv = Argv(arguments);
    std::vector<int> fds;
    for (const Passed& listener : listeners) fds.push_back(listener.fd);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
      // Only what is safe between fork and exec.
      unsigned long pid =
          otherPid ? static_cast<unsigned long>(parent) : static_cast<unsigned long>(getpid());
      char digits[24];
      int n = 0;
      do digits[n++] = static_cast<char>('0' + pid % 10);
      while ((pid /= 10) != 0);
      char* at = listenPid + 11;
      while (n > 0) *at++ = digits[--n];
      *at = '\0';
      if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(127);
      // Out of the way first: a listener or a pipe may already be descriptor 3 on.
      for (int& fd : fds)
        if ((fd = fcntl(fd, F_DUPFD, 100)) < 0) _exit(127);
      for (size_t i = 0; i < fds.size(); ++i)
        if (dup2(fds[i], 3 + static_cast<int>(i)) < 0) _exit(127);
      execve(HORVANE_TIMED_EXE, argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
  }

  ~Timed() {
    // Once Wait has collected the child its id may belong to another process, so it must not be
    // signalled again. The blocking waitpid after SIGKILL leaves no zombie.
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  pid_t Pid() const { return m_pid; }

  // Reads stderr until it holds a whole line containing text, or timeoutMs passes.
  bool AwaitStderr(const std::string& text, int timeoutMs) {
    // The deadline is fixed once, so output that trickles in cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_stderr.find(text) == std::string::npos ||
           m_stderr.find('\n', m_stderr.find(text)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd ready{m_err.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t got = ::read(m_err.Get(), buffer, sizeof buffer);
      // End of file means that the child has closed its stderr, so there is no point in waiting
      // out the time. What was read so far stays in m_stderr for the failure message.
      if (got <= 0) return false;
      m_stderr.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  // Waits for the exit (at most timeoutMs); the exit status, or -1 for none or a signal.
  int Wait(int timeoutMs) {
    // Asks every 10 ms without blocking; a timeout of 10000 means up to 1001 tries. Nothing reads
    // the pipes meanwhile, so the child's unread output has to fit into the pipe buffers or it
    // would block before it exits.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        // The exited child has closed its write ends, as the parent did after starting it, so
        // these reads end at end of file. They append to whatever AwaitStderr has already taken.
        Drain(m_err, &m_stderr);
        Drain(m_out, &m_stdout);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child still runs here and its remaining output is unread; m_exited stays false, so the
    // destructor kills it.
    return -1;
  }

  const std::string& Stdout() const { return m_stdout; }
  const std::string& Stderr() const { return m_stderr; }

 private:
  static std::vector<char*> Argv(const std::vector<std::string>& arguments) {
    // The entries borrow the characters of the caller's strings, which have to outlive the exec
    // call. The casts only satisfy its signature.
    std::vector<char*> argv{const_cast<char*>(HORVANE_TIMED_EXE)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
  }

  // Takes over both write ends and closes them in the parent. Were one left open, Drain would
  // never see end of file.
  void Spawn(const std::vector<std::string>& arguments, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> argv = Argv(arguments);
    // After a failed posix_spawn the id it stored is unspecified, hence the explicit -1.
    if (posix_spawn(&m_pid, HORVANE_TIMED_EXE, &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    ::close(err);
  }

  static void Drain(const rawhttp::Socket& fd, std::string* into) {
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fd.Get(), buffer, sizeof buffer)) > 0)
      into->append(buffer, static_cast<size_t>(got));
  }

  pid_t m_pid = -1;
  bool m_exited = false;
  rawhttp::Socket m_out, m_err;
  std::string m_stdout, m_stderr;
};

// The "serving" line names the port the program got (for HTTPS with that scheme).
uint16_t ServedPort(const std::string& stderrText, const std::string& scheme = "http") {
  const std::string lead = scheme + "://127.0.0.1:";
  const size_t at = stderrText.find(lead);
  return at == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::stoul(stderrText.substr(at + lead.size())));
}

// Gives what follows "key:" in the process's status file, with its leading tab, such as
// "\t1000\t1000\t1000\t1000" for Uid. The result is empty when the process is gone or has no such
// line.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// Root that may actually change its user and groups (CAP_SETUID and CAP_SETGID).
bool CanSwitchUser() {
  if (geteuid() != 0) return false;
  // CapEff is a hexadecimal mask, and stoull skips the tab in front of it. Bit 6 is CAP_SETGID and
  // bit 7 is CAP_SETUID, so both are present when the mask contains 0xC0. Root in a container may
  // lack them.
  const unsigned long long effective = std::stoull(StatusLine(getpid(), "CapEff"), nullptr, 16);
  return (effective & (1ull << 6)) && (effective & (1ull << 7));
}

TEST(TimedExecutable, AnswersItsCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* inStdout;
    const char* inStderr;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "Usage: horvane-timed", ""},
      {"unknown option", {"--bogus"}, 2, "", "horvane-timed: unknown option '--bogus'\n"},
      {"bad port", {"--port", "99999"}, 2, "", "not a port number: '99999'"},
      {"host name", {"--address", "localhost"}, 2, "", "not a numeric IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timed timed(c.arguments);
    ASSERT_GT(timed.Pid(), 0);
    // Wait comes before the text checks because it is what fills Stdout() and Stderr().
    EXPECT_EQ(timed.Wait(10000), c.exitStatus);
    EXPECT_NE(timed.Stdout().find(c.inStdout), std::string::npos) << timed.Stdout();
    EXPECT_NE(timed.Stderr().find(c.inStderr), std::string::npos) << timed.Stderr();
  }
}

TEST(TimedExecutable, SaysWhyWhenThePortIsTaken) {
  std::string error;
  // Port 0 lets the kernel choose a free port, and holding the listener open keeps that port taken
  // while the program tries to bind it.
  const UniqueFd taken = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(taken.Valid()) << error;
  const std::string port = std::to_string(BoundPort(taken.Get()));

  Timed timed({"--address", "127.0.0.1", "--port", port});
  EXPECT_EQ(timed.Wait(10000), 1);
  EXPECT_EQ(timed.Stderr(),
            "horvane-timed: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
}

TEST(TimedExecutable, ServesThePageAndEndsCleanlyOnTerm) {
  // Started as root, the program changes to this user; started otherwise, it keeps its own, as
  // NotRootKeepsItsUser shows.
  Timed timed({"--address", "127.0.0.1", "--port", "0", "--user", "nobody"});
  ASSERT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
  const uint16_t port = ServedPort(timed.Stderr());
  ASSERT_NE(port, 0);

  const rawhttp::Answer answer = rawhttp::Exchange(port, rawhttp::Get("/cgi-bin/timer.pl"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(" UTC</p>"), std::string::npos) << answer.body;

  ASSERT_EQ(::kill(timed.Pid(), SIGTERM), 0);
  // Status 0 shows that the program handled the signal and returned: a child killed by SIGTERM
  // would give -1.
  EXPECT_EQ(timed.Wait(10000), 0) << timed.Stderr();
  // A line as it starts and one as it stops, with nothing of its own in front.
  EXPECT_EQ(timed.Stderr(), "horvane-timed: version " + std::string(kVersion) +
                                ", serving http://127.0.0.1:" + std::to_string(port) +
                                "/cgi-bin/timer.pl\nhorvane-timed: stopped on SIGTERM\n");
}

// Stopped while clients wait: those with a whole request get their page at its half
// second, those still sending theirs are closed, and the log says so.
TEST(TimedExecutable, AnswersTheHeldRequestsBeforeItStops) {
  // Both counts also stand as digits in the expected log line below, so they have to change
  // together.
  constexpr int kHeld = 50, kPartial = 20;
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Timed timed({"--address", "127.0.0.1", "--port", "0", "--user", "nobody"});
    ASSERT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
    const uint16_t port = ServedPort(timed.Stderr());
    ASSERT_NE(port, 0);

    // Starting just after the half second leaves about 0.95 s until the next one, the time in
    // which all connections must be made and the signal sent.
    rawhttp::SleepUntilFraction(0.55);  // the pages now wait almost a second
    const time_t second = rawhttp::RealNow().tv_sec;
    std::vector<rawhttp::Socket> held, partial;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(rawhttp::Connect(port));
      ASSERT_TRUE(rawhttp::SendAll(held.back(), rawhttp::Get("/cgi-bin/timer.pl")));
    }
    for (int i = 0; i < kPartial; ++i) {
      partial.push_back(rawhttp::Connect(port));
      // The blank line that ends the headers is missing, so the server has to treat this request
      // as unfinished.
      ASSERT_TRUE(
          rawhttp::SendAll(partial.back(), "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n"));
    }
    // All of them in, the pages still held until the next half second.
    const timespec sent = rawhttp::RealNow();
    // On a slow machine the half second could pass during sending and the pages would no longer be
    // held, so the test stops here with the time it took.
    ASSERT_TRUE(sent.tv_sec == second && rawhttp::Fraction(sent) < 0.9)
        << "sending took until " << rawhttp::Seconds(sent) - second << " s into the second";
    // Gives the server time to read what was sent: sending that ends at 0.60 waits until 0.8,
    // while an end between 0.75 and 0.9 goes straight to the signal.
    if (rawhttp::Fraction(sent) < 0.75) rawhttp::SleepUntilFraction(0.8);
    ASSERT_EQ(::kill(timed.Pid(), signal), 0);

    for (const rawhttp::Socket& socket : held) {
      const rawhttp::Answer answer = rawhttp::Read(socket, 5000);
      EXPECT_EQ(answer.status, 200) << answer.head;
      EXPECT_NE(answer.body.find(" UTC</p>"), std::string::npos) << answer.body;
      EXPECT_GE(rawhttp::Fraction(answer.firstByte), 0.4);
      EXPECT_EQ(rawhttp::Header(answer.head, "Connection"), "close");
    }
    for (const rawhttp::Socket& socket : partial) {
      const rawhttp::Answer answer = rawhttp::Read(socket, 5000);
      EXPECT_TRUE(answer.closed);
      EXPECT_EQ(answer.status, 0) << answer.head;
    }
    EXPECT_EQ(timed.Wait(10000), 0) << timed.Stderr();
    EXPECT_NE(timed.Stderr().find("stopping: answered 50 requests held for their half second, "
                                  "closed 20 connections in the middle of a request\n"),
              std::string::npos)
        << timed.Stderr();
    EXPECT_NE(timed.Stderr().find(std::string("stopped on ") +
                                  (signal == SIGTERM ? "SIGTERM" : "SIGHUP")),
              std::string::npos)
        << timed.Stderr();
    EXPECT_EQ(timed.Stderr().find("error"), std::string::npos) << timed.Stderr();
  }
}

TEST(TimedExecutable, PrintsTheVersionTheBuildGaveIt) {
  Timed timed({"--version"});
  EXPECT_EQ(timed.Wait(10000), 0);
  EXPECT_EQ(timed.Stdout(), "horvane-timed " + std::string(kVersion) + "\n");
  // The project's version, as CMakeLists.txt sets it.
  std::ifstream lists(HORVANE_SOURCE_DIR "/CMakeLists.txt");
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(lists)), std::istreambuf_iterator<char>());
  // The space after the version makes the match exact: 1.2 is not found in a line that says 1.2.3.
  EXPECT_NE(text.find("project(Horvane VERSION " + std::string(kVersion) + " "), std::string::npos);
}

// Started by systemd with a socket, the service serves it and binds nothing: here
// --address and --port name that very socket, so binding would fail.
TEST(TimedExecutable, ServesTheSocketSystemdPasses) {
  std::string error;
  const UniqueFd passed = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(passed.Valid()) << error;
  const uint16_t port = BoundPort(passed.Get());
  Timed timed({"--address", "127.0.0.1", "--port", std::to_string(port)}, passed.Get(),
              /*otherPid=*/false);
  ASSERT_TRUE(timed.AwaitStderr("on the socket systemd passed", 10000)) << timed.Stderr();
  EXPECT_EQ(ServedPort(timed.Stderr()), port);
  // This process still holds the listener but never accepts on it, so the answer can only come
  // from the child.
  const rawhttp::Answer answer = rawhttp::Exchange(port, rawhttp::Get("/cgi-bin/timer.pl"));
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(::kill(timed.Pid(), SIGTERM), 0);
  EXPECT_EQ(timed.Wait(10000), 0) << timed.Stderr();
}

// Variables meant for another process (LISTEN_PID not its own) are not a socket.
TEST(TimedExecutable, OpensItsOwnSocketWhenTheSocketIsNotForIt) {
  std::string error;
  const UniqueFd passed = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(passed.Valid()) << error;
  // Descriptor 3 is passed here as well; only LISTEN_PID differs, naming the test process. Port 0
  // lets the program's own bind succeed.
  Timed timed({"--address", "127.0.0.1", "--port", "0"}, passed.Get(), /*otherPid=*/true);
  ASSERT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
  EXPECT_EQ(timed.Stderr().find("systemd"), std::string::npos);
  const uint16_t port = ServedPort(timed.Stderr());
  // The passed listener keeps its port occupied, so a socket the program opened itself must have
  // another one.
  EXPECT_NE(port, BoundPort(passed.Get()));
  EXPECT_EQ(rawhttp::Exchange(port, rawhttp::Get("/cgi-bin/timer.pl")).status, 200);
}

TEST(TimedExecutable, StartedAsRootGivesUpRootForTheUser) {
  if (!CanSwitchUser()) GTEST_SKIP() << "needs root with CAP_SETUID and CAP_SETGID";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);

  Timed timed({"--address", "127.0.0.1", "--port", "0", "--user", "nobody"});
  ASSERT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
  // The four numbers are the real, effective, saved and filesystem ids. All must change, since a
  // saved id of 0 would let the process become root again.
  const std::string all = uid + "\t" + uid + "\t" + uid + "\t" + uid;
  EXPECT_EQ(StatusLine(timed.Pid(), "Uid"), "\t" + all);
  EXPECT_EQ(StatusLine(timed.Pid(), "Gid"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
  // The kernel writes a space after each group, so this means one supplementary group, that of the
  // user, and none left over from root.
  EXPECT_EQ(StatusLine(timed.Pid(), "Groups"), "\t" + gid + " ");
  EXPECT_EQ(StatusLine(timed.Pid(), "CapEff"), "\t0000000000000000");
}

TEST(TimedExecutable, StartedAsRootRefusesToGoOnAsRoot) {
  if (!CanSwitchUser()) GTEST_SKIP() << "needs root with CAP_SETUID and CAP_SETGID";
  struct Case {
    const char* user;
    const char* message;
  };
  const Case cases[] = {
      {"horvane-no-such-user", "horvane-timed: no such user: horvane-no-such-user\n"},
      {"root", "horvane-timed: will not run as root: user root has uid 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Timed timed({"--address", "127.0.0.1", "--port", "0", "--user", c.user});
    EXPECT_EQ(timed.Wait(10000), 1);
    // Comparing all of stderr also shows that no "serving" line was written before the refusal.
    EXPECT_EQ(timed.Stderr(), c.message);
  }
}

TEST(TimedExecutable, NotRootKeepsItsUser) {
  if (geteuid() == 0) GTEST_SKIP() << "runs only when not root";
  // The name does not exist, so reaching the "serving" line shows that a missing user is no
  // obstacle without root.
  Timed timed({"--address", "127.0.0.1", "--port", "0", "--user", "horvane-no-such-user"});
  EXPECT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
  // Skips the tab and takes as many characters as this process's id has, so for id 1000 the line
  // "\t1000\t1000..." is cut to "1000", the real user id.
  EXPECT_EQ(StatusLine(timed.Pid(), "Uid").substr(1, std::to_string(getuid()).size()),
            std::to_string(getuid()));
}

// With a certificate and key it serves HTTPS on a port of its own beside HTTP, the
// log naming both. Run as root it becomes nobody, who cannot read the key in the
// test's private folder: served all the same, the key was read before.
TEST(TimedExecutable, ServesHttpsBesideHttp) {
  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  Timed timed({"--address", "127.0.0.1", "--port", "0", "--tls-port", "0", "--tls-certificate",
               folder.Write("certificate.pem", pair.certificate), "--tls-key",
               folder.Write("key.pem", pair.key)});
  ASSERT_TRUE(timed.AwaitStderr("serving http://127.0.0.1:", 10000)) << timed.Stderr();
  const uint16_t plain = ServedPort(timed.Stderr());
  const uint16_t tls = ServedPort(timed.Stderr(), "https");
  ASSERT_NE(plain, 0);
  ASSERT_NE(tls, 0);
  EXPECT_NE(timed.Stderr().find("/cgi-bin/timer.pl and https://127.0.0.1:" + std::to_string(tls) +
                                "/cgi-bin/timer.pl\n"),
            std::string::npos)
      << timed.Stderr();

  EXPECT_EQ(rawhttp::Exchange(plain, rawhttp::Get("/cgi-bin/timer.pl")).status, 200);
  tlstest::Client client(tls, pair.certificate);
  ASSERT_TRUE(client.Ready()) << client.Error();
  ASSERT_TRUE(client.Send(rawhttp::Get("/cgi-bin/timer.pl")));
  const rawhttp::Answer answer = client.Read(5000);
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_NE(answer.body.find(" UTC</p>"), std::string::npos) << answer.body;

  ASSERT_EQ(::kill(timed.Pid(), SIGTERM), 0);
  EXPECT_EQ(timed.Wait(10000), 0) << timed.Stderr();
  // The key's text goes nowhere.
  EXPECT_EQ(timed.Stderr().find("PRIVATE"), std::string::npos) << timed.Stderr();
}

// What it cannot serve TLS with stops it at once, saying why; nothing is served.
TEST(TimedExecutable, RefusesToStartWithoutAUsableCertificateAndKey) {
  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  const tlstest::Pair other = tlstest::MakePair();
  const std::string certificate = folder.Write("certificate.pem", pair.certificate);
  const std::string key = folder.Write("key.pem", pair.key);
  const std::string otherKey = folder.Write("other-key.pem", other.key);
  const std::string missing = folder.Path() + "/missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> tls;
    int exitStatus;
    std::string message;
  };
  const Case cases[] = {
      {"another certificate's key",
       {"--tls-certificate", certificate, "--tls-key", otherKey},
       1,
       "horvane-timed: the TLS key " + otherKey + " is not the key of the certificate " +
           certificate + "\n"},
      {"the key missing",
       {"--tls-certificate", certificate, "--tls-key", missing},
       1,
       "horvane-timed: cannot read the TLS key " + missing + ": No such file or directory\n"},
      {"the key alone",
       {"--tls-key", key},
       2,
       "horvane-timed: options '--tls-certificate' and '--tls-key' go together\n"
       "horvane-timed: try 'horvane-timed --help'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--address", "127.0.0.1", "--port", "0", "--tls-port", "0"};
    arguments.insert(arguments.end(), c.tls.begin(), c.tls.end());
    Timed timed(arguments);
    EXPECT_EQ(timed.Wait(10000), c.exitStatus);
    EXPECT_EQ(timed.Stderr(), c.message);
  }
}

// Under systemd the socket named tls is the HTTPS one: one without a certificate, or a
// certificate without such a socket, is a mistake in the units, said as it starts.
TEST(TimedExecutable, WantsTheTlsSocketAndTheCertificateTogether) {
  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  const std::vector<std::string> tls{"--tls-certificate",
                                     folder.Write("certificate.pem", pair.certificate), "--tls-key",
                                     folder.Write("key.pem", pair.key)};
  std::string error;
  const UniqueFd plain = OpenListener({"127.0.0.1", 0}, 16, &error);
  const UniqueFd secure = OpenListener({"127.0.0.1", 0}, 16, &error);
  ASSERT_TRUE(plain.Valid() && secure.Valid()) << error;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Timed::Passed> sockets;
    const char* message;
  };
  const Case cases[] = {
      {"a tls socket, no certificate",
       {},
       {{plain.Get(), "horvane-timed.socket"}, {secure.Get(), "tls"}},
       "horvane-timed: systemd passed a socket named tls, but --tls-certificate and "
       "--tls-key were not given\n"},
      {"a certificate, no tls socket",
       tls,
       {{plain.Get(), "horvane-timed.socket"}},
       "horvane-timed: --tls-certificate was given, but systemd passed no socket named tls "
       "(FileDescriptorName=tls)\n"},
      {"two tls sockets",
       tls,
       {{plain.Get(), "tls"}, {secure.Get(), "tls"}},
       "horvane-timed: systemd passed more than one socket named tls; one of each is served\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timed timed(c.arguments, c.sockets, /*otherPid=*/false);
    EXPECT_EQ(timed.Wait(10000), 1);
    EXPECT_EQ(timed.Stderr(), c.message);
  }
}

// A renewed certificate takes a restart: systemd keeps both sockets listening, the
// stopping service answers what it holds (with the old certificate), and whoever
// comes meanwhile waits in the queue for the new one, which shows the new certificate.
TEST(TimedExecutable, ARestartForARenewedCertificateLosesNoRequest) {
  constexpr int kHeldTls = 20, kHeldPlain = 5;
  const tlstest::Folder folder;
  const tlstest::Pair old = tlstest::MakePair("old");
  const tlstest::Pair renewed = tlstest::MakePair("renewed");
  const std::string certificate = folder.Path() + "/certificate.pem";
  const std::string key = folder.Path() + "/key.pem";
  const std::vector<std::string> arguments{"--tls-certificate", certificate, "--tls-key", key};
  std::string error;
  const UniqueFd plain = OpenListener({"127.0.0.1", 0}, 64, &error);
  const UniqueFd secure = OpenListener({"127.0.0.1", 0}, 64, &error);
  ASSERT_TRUE(plain.Valid() && secure.Valid()) << error;
  const std::vector<Timed::Passed> sockets{{plain.Get(), "horvane-timed.socket"},
                                           {secure.Get(), "tls"}};
  const uint16_t plainPort = BoundPort(plain.Get());
  const uint16_t tlsPort = BoundPort(secure.Get());

  folder.Write("certificate.pem", old.certificate);
  folder.Write("key.pem", old.key);
  Timed first(arguments, sockets, /*otherPid=*/false);
  ASSERT_TRUE(first.AwaitStderr("on the sockets systemd passed", 10000)) << first.Stderr();
  EXPECT_EQ(ServedPort(first.Stderr(), "https"), tlsPort);

  // The handshakes first, then the requests together just after a half second, so
  // the pages wait almost a second.
  std::vector<tlstest::Client> held;
  for (int i = 0; i < kHeldTls; ++i) {
    held.emplace_back(tlsPort, old.certificate);
    ASSERT_TRUE(held.back().Ready()) << held.back().Error();
  }
  rawhttp::SleepUntilFraction(0.55);
  const time_t second = rawhttp::RealNow().tv_sec;
  for (tlstest::Client& client : held) ASSERT_TRUE(client.Send(rawhttp::Get("/cgi-bin/timer.pl")));
  std::vector<rawhttp::Socket> heldPlain;
  for (int i = 0; i < kHeldPlain; ++i) {
    heldPlain.push_back(rawhttp::Connect(plainPort));
    ASSERT_TRUE(rawhttp::SendAll(heldPlain.back(), rawhttp::Get("/cgi-bin/timer.pl")));
  }
  const timespec sent = rawhttp::RealNow();
  ASSERT_TRUE(sent.tv_sec == second && rawhttp::Fraction(sent) < 0.9)
      << "sending took until " << rawhttp::Seconds(sent) - second << " s into the second";
  if (rawhttp::Fraction(sent) < 0.75) rawhttp::SleepUntilFraction(0.8);

  // The certificate is renewed, and the service restarted: stopped, then started anew.
  folder.Write("certificate.pem", renewed.certificate);
  folder.Write("key.pem", renewed.key);
  ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
  for (tlstest::Client& client : held) {
    const rawhttp::Answer answer = client.Read(5000);
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_NE(answer.body.find(" UTC</p>"), std::string::npos) << answer.body;
    EXPECT_GE(rawhttp::Fraction(answer.firstByte), 0.4);
    EXPECT_EQ(rawhttp::Header(answer.head, "Connection"), "close");
    EXPECT_EQ(client.PeerCertificate(), tlstest::Der(old.certificate));
  }
  for (const rawhttp::Socket& socket : heldPlain)
    EXPECT_EQ(rawhttp::Read(socket, 5000).status, 200);
  ASSERT_EQ(first.Wait(10000), 0) << first.Stderr();
  EXPECT_NE(first.Stderr().find("stopping: answered 20 requests held for their half second"),
            std::string::npos)
      << first.Stderr();
  EXPECT_NE(first.Stderr().find("stopping: answered 5 requests held for their half second"),
            std::string::npos)
      << first.Stderr();

  // Between the two, clients are queued by the sockets, not refused.
  rawhttp::Socket waitingTls = rawhttp::Connect(tlsPort);
  const rawhttp::Socket waitingPlain = rawhttp::Connect(plainPort);
  ASSERT_TRUE(waitingTls.Valid() && waitingPlain.Valid());
  ASSERT_TRUE(rawhttp::SendAll(waitingPlain, rawhttp::Get("/cgi-bin/timer.pl")));

  Timed restarted(arguments, sockets, /*otherPid=*/false);
  ASSERT_TRUE(restarted.AwaitStderr("on the sockets systemd passed", 10000)) << restarted.Stderr();
  EXPECT_EQ(rawhttp::Read(waitingPlain, 5000).status, 200);
  tlstest::Client queued(std::move(waitingTls), renewed.certificate);
  ASSERT_TRUE(queued.Ready()) << queued.Error();
  EXPECT_EQ(queued.PeerCertificate(), tlstest::Der(renewed.certificate));
  ASSERT_TRUE(queued.Send(rawhttp::Get("/cgi-bin/timer.pl")));
  EXPECT_EQ(queued.Read(5000).status, 200);
  // A client still trusting the old certificate alone is refused now.
  EXPECT_FALSE(tlstest::Client(tlsPort, old.certificate).Ready());
  ASSERT_EQ(::kill(restarted.Pid(), SIGTERM), 0);
  EXPECT_EQ(restarted.Wait(10000), 0) << restarted.Stderr();
}

}  // namespace
