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

// A request is one line: the asking executable's path, percent-encoded so that any
// byte of a path fits on the line. The answer is one line too.
constexpr char kComeForward[] = "ok\n";
constexpr char kNotThisExecutable[] = "no\n";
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
    if (AskRunningCopy()) return Start::HandedOver;
    // The running copy may have ended while this one waited; then this copy takes
    // its place for the launches after it.
    if (TryLock()) return Start::Running;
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
  return m_holdsLock;
}

bool SingleInstance::AskRunningCopy() {
  using Clock = std::chrono::steady_clock;
  const QString socketPath = PathText(InstancePathsFor(*m_folder, m_key).socket);
  const QByteArray request =
      QByteArray::fromStdString(m_exe.native()).toPercentEncoding() + QByteArray("\n");
  QLocalSocket socket;
  for (int attempt = 0; attempt < m_attempts; ++attempt) {
    const Clock::time_point deadline = Clock::now() + m_interval;
    const auto left = [&] {
      return static_cast<int>(std::max<Clock::rep>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    if (socket.state() != QLocalSocket::ConnectedState) {
      socket.abort();
      socket.connectToServer(socketPath);
      if (socket.waitForConnected(left())) {
        if (PeerIsThisUser(socket.socketDescriptor())) {
          socket.write(request);
          socket.waitForBytesWritten(left());
        } else {
          socket.abort();
        }
      }
    }
    // A copy that is busy with a command answers when the command ends; keep the
    // connection and wait on it, one interval per look.
    while (socket.state() == QLocalSocket::ConnectedState && !socket.canReadLine() &&
           socket.waitForReadyRead(left())) {
    }
    if (socket.canReadLine()) {
      if (socket.readLine(16) == kComeForward) return true;
      socket.abort();  // another executable under this name: look again later
    }
    std::this_thread::sleep_until(deadline);
  }
  return false;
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
  const bool same = asked.compare(PathText(m_exe), Qt::CaseInsensitive) == 0;
  // Come forward before answering, so that the asking copy ends only once the
  // windows are in front.
  if (same && m_comeForward) m_comeForward();
  peer->write(same ? kComeForward : kNotThisExecutable);
  peer->disconnectFromServer();
}
