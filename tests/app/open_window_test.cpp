// SPDX-License-Identifier: MIT
// The run command's last step, scripts/open-window.sh, where the time service cannot
// start: as a user who may not grant port 80, and with another server on it. The
// window opens all the same (a stand-in program that fetches the time page as GET
// does), and one line says why and what to do. Each case runs in a network namespace
// of its own, so port 80 is private, and a PID namespace, so nothing is left behind.
#include <sys/prctl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

#include <gtest/gtest.h>

namespace {

// Stands in for the program: says it opened, then what a GET of the page would find.
constexpr char kStandIn[] = R"(#!/bin/bash
echo "window opened with: $*"
page=$(timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 &&
  printf "GET /cgi-bin/timer.pl HTTP/1.0\r\n\r\n" >&3 && cat <&3' 2>/dev/null)
case "$page" in *UTC*) echo "page holds a stamp" ;; *) echo "page holds no stamp" ;; esac
exit 7
)";

// Run as root inside the namespaces before the script: the loopback up, and the server
// of the case on port 80 once it answers.
constexpr char kPrelude[] = R"(
ip link set lo up
serve() { "$@" >/dev/null 2>&1 & for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && return; sleep 0.05; done; }
)";

// After the script: whatever it started has ended.
constexpr char kCoda[] = R"(
status=$?
for _ in $(seq 40); do
  left=$(cat /proc/[0-9]*/comm 2>/dev/null | grep -c '^horvane-timed$' || true)
  [ "$left" -le "${kept:-0}" ] && break; sleep 0.05
done
[ "$left" -le "${kept:-0}" ] || echo "left behind: horvane-timed"
exit $status
)";

class OpenWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    ASSERT_TRUE(m_build.isValid());
    // Readable by the unprivileged user, as a build folder is by its owner.
    QFile::setPermissions(m_build.path(), QFile::permissions(m_build.path()) |
                                              QFileDevice::ExeOther | QFileDevice::ReadOther);
    const QString script = QStringLiteral(HORVANE_SOURCE_DIR "/scripts/open-window.sh");
    ASSERT_TRUE(QFile::copy(script, Path("open-window.sh")));
    ASSERT_TRUE(QFile::copy(HORVANE_TIMED_EXE, Path("horvane-timed")));
    Write("horvane", kStandIn);
    Write("CMakeCache.txt", "HORVANE_TIME_HOST:STRING=localhost\n");
  }

  QString Path(const char* name) const { return m_build.filePath(name); }

  void Write(const char* name, const char* text) {
    QFile file(Path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeOther |
                        QFileDevice::ReadOther);
  }

  struct Outcome {
    int status = -1;
    QByteArray out;
    QByteArray err;
  };

  // `before` runs as root in the namespaces; then the script, as `user`.
  Outcome Run(const QString& before, const QString& user) {
    const QString build = m_build.path();
    QString as =
        user == "root" ? QString() : "setpriv --reuid=" + user + " --regid=nogroup --clear-groups ";
    const QString body = QString::fromLatin1(kPrelude) + before + "\n" + as +
                         "env -u DISPLAY -u WAYLAND_DISPLAY " + build + "/open-window.sh " + build +
                         " -platform offscreen </dev/null" + QString::fromLatin1(kCoda);
    QProcess shell;
    // Should this test die, the namespaces go with it.
    shell.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    shell.start("unshare",
                {"--net", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", "-c", body});
    Outcome outcome;
    if (!shell.waitForFinished(60000)) {
      shell.kill();
      shell.waitForFinished();
      ADD_FAILURE() << "the script did not end";
    }
    outcome.status = shell.exitCode();
    outcome.out = shell.readAllStandardOutput();
    outcome.err = shell.readAllStandardError();
    return outcome;
  }

  QTemporaryDir m_build;
};

TEST_F(OpenWindow, OpensTheWindowAndSaysInOneLineWhyTheServiceDidNotStart) {
  const QByteArray timed = QFile::encodeName(Path("horvane-timed"));
  const QByteArray siteBuild = "or build for your site's time service: cmake -DHORVANE_TIME_HOST=";
  struct Case {
    const char* name;
    QString before;  // as root, ahead of the script
    QString user;
    QByteArray says;  // the one line's telling part; empty: no line
    const char* page;
  } const cases[] = {
      {"port free, as root", "", "root", "", "page holds a stamp"},
      {"port free, as a user who may not grant it", "", "nobody",
       "port 80 needs a capability: sudo setcap cap_net_bind_service=+ep " + timed + ", " +
           siteBuild,
       "page holds no stamp"},
      {"another server on it, as root", "serve /usr/bin/python3 -m http.server 80", "root",
       "port 80 of 127.0.0.1 is held by python3 (pid ", "page holds no stamp"},
      {"another server on it, as a user", "serve /usr/bin/python3 -m http.server 80", "nobody",
       "port 80 of 127.0.0.1 is held by another program (sudo ss -ltnp names it), which serves "
       "no time page; stop it, " +
           siteBuild,
       "page holds no stamp"},
      {"a time service already on it",
       "kept=1; serve " + QString::fromLocal8Bit(timed) + " --address 127.0.0.1 --port 80",
       "nobody", "", "page holds a stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Run(c.before, c.user);
    const QByteArray all = outcome.out + outcome.err;
    EXPECT_EQ(outcome.status, 7) << all.constData();  // the program's own
    EXPECT_TRUE(outcome.out.contains("window opened with: -platform offscreen\n"))
        << all.constData();
    EXPECT_TRUE(outcome.out.contains(c.page)) << all.constData();
    EXPECT_FALSE(all.contains("left behind")) << all.constData();
    const qsizetype lines = outcome.err.count("horvane-timed not started: ");
    if (c.says.isEmpty()) {
      EXPECT_EQ(lines, 0) << all.constData();
    } else {
      EXPECT_EQ(lines, 1) << all.constData();
      EXPECT_TRUE(outcome.err.contains(c.says)) << all.constData();
      EXPECT_TRUE(outcome.err.contains("; GET and SET will fail.\n")) << all.constData();
    }
  }
}

}  // namespace
