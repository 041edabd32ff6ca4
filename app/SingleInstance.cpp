// One running copy per executable path, with flock(2) on a lock file and a local
// socket in a folder only this user can enter.
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A request is one line: the asking executable's path, percent-encoded so that any
// byte of a path fits on the line. Nothing is answered: the asking copy has ended
// by the time a busy copy reads it.
constexpr qint64 kMaxRequest = 16 * 1024;

bool IsPrivateFolderOfThisUser(const std::filesystem::path& dir, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The folder already keeps other users out; this also turns away a peer that got
// in with another identity (a process that changed its user after connecting).
bool PeerIsThisUser(qintptr descriptor) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         cred.uid == ::geteuid();
}

QString PathText(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// The one rule for "the same executable", on both ends of a request.
bool SameExecutable(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<Clock::rep>(0, left.count()));
}

}  // namespace

std::filesystem::path ExecutablePath() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe;
}

std::optional<std::filesystem::path> PrivateRuntimeFolder(const char* xdgRuntimeDir,
                                                          const std::filesystem::path& tmpBase) {
  if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0') {
    const std::filesystem::path runtime(xdgRuntimeDir);
    if (runtime.is_absolute() && IsPrivateFolderOfThisUser(runtime, true)) return runtime;
  }
  // /tmp is shared: whoever made the folder first owns it, so accept it only when it
  // is a real directory of ours that nobody else may enter.
  const std::filesystem::path fallback = tmpBase / ("horvane-" + std::to_string(::geteuid()));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!IsPrivateFolderOfThisUser(fallback, false)) return std::nullopt;
  return fallback;
}

std::string InstanceKey(const std::filesystem::path& exe) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(exe.native()), QCryptographicHash::Sha256);
  // 128 bits keep names distinct and the socket path well inside its 107 bytes.
  return "horvane-" + digest.toHex().left(32).toStdString();
}

InstancePaths InstancePathsFor(const std::filesystem::path& folder, const std::string& key) {
  return {folder / (key + ".lock"), folder / (key + ".sock")};
}

QList<QWidget*> BringWindowsToFront(QWidget* mainWindow) {
  QList<QWidget*> plain;
  QList<QWidget*> modal;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (!widget->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
    if (widget->isModal())
      modal.append(widget);
    else if (widget == mainWindow)
      plain.prepend(widget);
    else
      plain.append(widget);
  }
  // The modal window that takes input goes last of all, so it ends up on top.
  if (QWidget* active = QApplication::activeModalWidget(); active && modal.removeOne(active))
    modal.append(active);
  QList<QWidget*> order = plain + modal;
  for (QWidget* widget : order) {
    if (widget->isMinimized()) widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
    widget->raise();
    widget->activateWindow();
  }
  return order;
}

SingleInstance::SingleInstance(std::optional<std::filesystem::path> folder, std::string key,
                               std::filesystem::path exe, int attempts,
                               std::chrono::milliseconds interval)
    : m_folder(std::move(folder)),
      m_key(std::move(key)),
      m_exe(std::move(exe)),
      m_attempts(attempts),
      m_interval(interval) {}

std::unique_ptr<SingleInstance> SingleInstance::ForExecutable(
    std::optional<std::filesystem::path> folder, std::filesystem::path exe) {
  std::string key = InstanceKey(exe);
  return std::make_unique<SingleInstance>(std::move(folder), std::move(key), std::move(exe));
}

SingleInstance::~SingleInstance() {
  if (m_server != nullptr) m_server->close();  // removes the socket file
  // m_lockFd closes after this, which releases the lock. The file stays: removing
  // it could let two copies lock two different files of the same name.
}

SingleInstance::Start SingleInstance::Claim() {
  if (!m_folder || m_exe.empty()) return Start::Unchecked;
  const InstancePaths paths = InstancePathsFor(*m_folder, m_key);
  m_lockFd.Reset(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!m_lockFd) return Start::Unchecked;
  if (TryLock()) return Start::Running;
  if (errno == EWOULDBLOCK) {
    for (int look = 1; look <= m_attempts; ++look) {
      m_looks = look;
      const Clock::time_point deadline = Clock::now() + m_interval;
      if (LeaveRequest(deadline)) return Start::HandedOver;
      // The kernel lets go of a lock when its holder ends, crashed or not; this copy
      // then takes its place for the launches after it.
      if (TryLock()) return Start::Running;
      std::this_thread::sleep_until(deadline);
    }
  }
  m_lockFd.Reset();
  return Start::Unchecked;
}

bool SingleInstance::TryLock() {
  int rc;
  do {
    rc = ::flock(m_lockFd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  m_holdsLock = rc == 0;
  if (m_holdsLock) {
    // The lock names its holder's executable, so that a later launch can tell whose
    // window it finds without asking the holder's (perhaps busy) event loop. A write
    // that fails leaves a name no launch matches: later launches then open their own.
    const std::string& exe = m_exe.native();
    if (::ftruncate(m_lockFd.Get(), 0) == 0) {
      [[maybe_unused]] const ssize_t written = ::pwrite(m_lockFd.Get(), exe.data(), exe.size(), 0);
    }
  }
  return m_holdsLock;
}

QString SingleInstance::HolderPath() const {
  QByteArray bytes(kMaxRequest, Qt::Uninitialized);
  const ssize_t count = ::pread(m_lockFd.Get(), bytes.data(), bytes.size(), 0);
  bytes.resize(count > 0 ? count : 0);
  return QFile::decodeName(bytes);
}

bool SingleInstance::LeaveRequest(Clock::time_point deadline) {
  QLocalSocket socket;
  socket.connectToServer(PathText(InstancePathsFor(*m_folder, m_key).socket));
  // The kernel completes the connection into the listening socket's backlog even
  // while the running copy is busy; a socket file left by a copy that crashed
  // refuses it, and a copy still starting has none yet.
  if (!socket.waitForConnected(MillisecondsLeft(deadline))) return false;
  if (!PeerIsThisUser(socket.socketDescriptor()) ||
      !SameExecutable(HolderPath(), PathText(m_exe))) {
    socket.abort();
    return false;
  }
  socket.write(QByteArray::fromStdString(m_exe.native()).toPercentEncoding() + QByteArray("\n"));
  // The request fits the socket's buffer many times over; it waits there, read or not.
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(MillisecondsLeft(deadline))) {
  }
  const bool left = socket.bytesToWrite() == 0;
  socket.abort();
  return left;
}

bool SingleInstance::Answer(std::function<void()> comeForward) {
  if (!m_holdsLock || m_server != nullptr) return false;
  const QString socketPath = PathText(InstancePathsFor(*m_folder, m_key).socket);
  auto* server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // Whoever holds the lock owns the name; a socket file left there is stale.
  QLocalServer::removeServer(socketPath);
  if (!server->listen(socketPath)) {
    delete server;
    return false;
  }
  m_comeForward = std::move(comeForward);
  m_server = server;
  connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
  return true;
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* peer = m_server->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    if (!PeerIsThisUser(peer->socketDescriptor())) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { OnRequest(peer); });
    OnRequest(peer);
  }
}

void SingleInstance::OnRequest(QLocalSocket* peer) {
  if (!peer->canReadLine()) {
    if (peer->bytesAvailable() > kMaxRequest) peer->abort();
    return;
  }
  disconnect(peer, &QLocalSocket::readyRead, this, nullptr);  // one request per connection
  QByteArray line = peer->readLine(kMaxRequest);
  if (line.endsWith('\n')) line.chop(1);
  const QString asked = QFile::decodeName(QByteArray::fromPercentEncoding(line));
  if (SameExecutable(asked, PathText(m_exe)) && m_comeForward) m_comeForward();
  peer->disconnectFromServer();
}
