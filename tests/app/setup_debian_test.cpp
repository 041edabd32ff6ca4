// SPDX-License-Identifier: MIT
// The set-up for a user who cannot install packages (no sudo, or a sudo that wants a
// password where nobody can type it): it names what is missing and how to install it,
// and tries no install. Stand-ins on PATH report every package missing.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SetupDebian, WithoutRootOrSudoNamesWhatIsMissingAndHowToInstallIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the set-up as another user, which needs root";
  QTemporaryDir stubs;
  ASSERT_TRUE(stubs.isValid());
  QFile::setPermissions(stubs.path(), QFile::permissions(stubs.path()) | QFileDevice::ExeOther |
                                          QFileDevice::ReadOther);
  const auto stub = [&](const char* name, const char* body) {
    QFile file(stubs.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("#!/bin/sh\n") + body + "\n");
    file.close();
    file.setPermissions(QFile::permissions(file.fileName()) | QFileDevice::ExeOwner |
                        QFileDevice::ExeOther | QFileDevice::ReadOther);
  };
  stub("dpkg-query", "exit 1");  // nothing installed
  // Would any install be tried, it says so.
  stub("apt-get", "echo 'apt-get ran' >&2; exit 1");
  stub("flock", "echo 'flock ran' >&2; exit 1");
  const QString withSudo = stubs.filePath("with-sudo");
  ASSERT_TRUE(QDir().mkpath(withSudo));
  QFile::setPermissions(withSudo, QFile::permissions(withSudo) | QFileDevice::ExeOther);
  {
    QFile sudo(withSudo + "/sudo");
    ASSERT_TRUE(sudo.open(QIODevice::WriteOnly));
    sudo.write("#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
    sudo.close();
    sudo.setPermissions(QFile::permissions(sudo.fileName()) | QFileDevice::ExeOther);
  }

  struct Case {
    const char* name;
    QStringList arguments;
    QString path;          // searched ahead of the system's folders
    const char* packages;  // the start of what is missing
  } const cases[] = {
      {"building and running, no sudo", {}, stubs.path(), "build-essential cmake ninja-build"},
      {"with the tests, a sudo that wants a password",
       {"--tests"},
       withSudo + ":" + stubs.path(),
       "build-essential cmake ninja-build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess setup;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The system's folders only: a sudo of the machine's own is left out.
    environment.insert("PATH", c.path + ":/usr/sbin:/usr/bin:/sbin:/bin");
    setup.setProcessEnvironment(environment);
    setup.setStandardInputFile(QProcess::nullDevice());
    setup.start("setpriv", QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                       "bash", HORVANE_SOURCE_DIR "/scripts/setup-debian.sh"} +
                               c.arguments);
    ASSERT_TRUE(setup.waitForFinished(60000));
    const QByteArray err = setup.readAllStandardError();
    EXPECT_EQ(setup.exitCode(), 1) << err.constData();
    EXPECT_TRUE(err.startsWith(QByteArray("Missing Debian packages: ") + c.packages))
        << err.constData();
    EXPECT_TRUE(err.contains(QByteArray("\nInstall them as root: apt-get install "
                                        "--no-install-recommends ") +
                             c.packages))
        << err.constData();
    EXPECT_EQ(err.contains("unzip"), c.arguments.contains("--tests")) << err.constData();
    EXPECT_FALSE(err.contains("ran")) << err.constData();
    EXPECT_EQ(err.count('\n'), 2) << err.constData();
    EXPECT_TRUE(setup.readAllStandardOutput().isEmpty());
  }
}

}  // namespace
