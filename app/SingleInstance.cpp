// SPDX-License-Identifier: MIT
// One running copy per executable path, with flock(2) on a lock file and an AF_UNIX
// socket in a folder only this user can enter. Plain sockets: the check runs before
// the window opens, where a socket library would cost more than the check itself.
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFile>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A request is one line: the asking executable's path, percent-encoded so that any
// byte of a path fits on the line, then fields " name=value": "activation" carries
// the launcher's activation token. Fields a copy does not know are passed over, so a
// line of an older copy (the path alone) and one of a newer copy both serve. Nothing
// is answered: the asking copy ends once its line is sent, and a copy in a command
// comes forward only once the command has returned.
constexpr qsizetype kMaxRequest = qsizetype{16} * 1024;
constexpr QByteArrayView kActivationField = "activation=";
constexpr char kActivationVariable[] = "XDG_ACTIVATION_TOKEN";

bool IsPrivateFolderOfThisUser(const std::filesystem::path& dir, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The folder already keeps other users out; this also turns away a peer that got
// in with another identity (a process that changed its user after connecting).
bool PeerIsThisUser(int descriptor) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         cred.uid == ::geteuid();
}

// False when the path does not fit an AF_UNIX address.
bool SocketAddress(const std::filesystem::path& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, bytes.data(), bytes.size());
  return true;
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

QByteArray TakeActivationToken() {
  QByteArray token = qgetenv(kActivationVariable);
  if (token.isEmpty()) token = qgetenv("DESKTOP_STARTUP_ID");
  qunsetenv(kActivationVariable);
  qunsetenv("DESKTOP_STARTUP_ID");
  return IsActivationToken(token) ? token : QByteArray();
}

bool IsActivationToken(const QByteArray& token) {
  return !token.isEmpty() && token.size() <= 255 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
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

// One accepted connection until its request line has been read. It owns the
// descriptor and stops watching it before closing it.
class SingleInstance::Request final : public QSocketNotifier {
 public:
  Request(UniqueFd fd, SingleInstance* owner)
      : QSocketNotifier(fd.Get(), QSocketNotifier::Read, owner),
        m_owner(owner),
        m_fd(std::move(fd)) {
    startTimer(kRequestDeadline);
  }
  ~Request() override { setEnabled(false); }

  int Fd() const { return m_fd.Get(); }
  QByteArray& Received() { return m_received; }

  // Hangs up now; the object goes once the event loop is back.
  void Finish() {
    setEnabled(false);
    m_fd.Reset();
    deleteLater();
  }

 protected:
  // Its time to send the line is up.
  void timerEvent(QTimerEvent*) override { m_owner->HangUp(this); }

 private:
  SingleInstance* m_owner;
  UniqueFd m_fd;
  QByteArray m_received;
};

SingleInstance::~SingleInstance() {
  if (m_listenFd) {
    m_listening.reset();
    m_listenFd.Reset();
    // Later launches then find no socket rather than one that refuses them.
    ::unlink(InstancePathsFor(*m_folder, m_key).socket.c_str());
  }
  // m_lockFd closes after this, which releases the lock. The file stays: removing
  // it could let two copies lock two different files of the same name.
}

SingleInstance::Start SingleInstance::Claim(const QByteArray& activationToken) {
  if (!m_folder || m_exe.empty()) return Start::Unchecked;
  const InstancePaths paths = InstancePathsFor(*m_folder, m_key);
  m_lockFd.Reset(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!m_lockFd) return Start::Unchecked;
  if (TryLock()) return Start::Running;
  if (errno == EWOULDBLOCK) {
    for (int look = 1; look <= m_attempts; ++look) {
      m_looks = look;
      const Clock::time_point deadline = Clock::now() + m_interval;
      if (LeaveRequest(deadline, activationToken)) return Start::HandedOver;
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
    // The file is only rewritten when it names another: emptying a file costs a
    // journal commit on some file systems, before the window is up.
    const std::string& exe = m_exe.native();
    const QByteArray named = HolderBytes();
    if (named.toStdString() != exe) {
      if (::pwrite(m_lockFd.Get(), exe.data(), exe.size(), 0) != static_cast<ssize_t>(exe.size()) ||
          ::ftruncate(m_lockFd.Get(), static_cast<off_t>(exe.size())) != 0) {
        [[maybe_unused]] const int emptied = ::ftruncate(m_lockFd.Get(), 0);
      }
    }
  }
  return m_holdsLock;
}

QByteArray SingleInstance::HolderBytes() const {
  QByteArray bytes(kMaxRequest, Qt::Uninitialized);
  const ssize_t count = ::pread(m_lockFd.Get(), bytes.data(), bytes.size(), 0);
  bytes.resize(count > 0 ? count : 0);
  return bytes;
}

QString SingleInstance::HolderPath() const {
  return QFile::decodeName(HolderBytes());
}

bool SingleInstance::LeaveRequest(Clock::time_point deadline, const QByteArray& token) {
  sockaddr_un address;
  if (!SocketAddress(InstancePathsFor(*m_folder, m_key).socket, &address)) return false;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // The kernel completes the connection into the listening socket's backlog even
  // while the running copy is busy; a socket file left by a copy that crashed
  // refuses it, and a copy still starting has none yet. A full backlog is the one
  // refusal worth waiting out.
  while (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EAGAIN) return false;
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
    ::poll(nullptr, 0, std::min(left, 10));
  }
  if (!PeerIsThisUser(fd.Get()) || !SameExecutable(HolderPath(), PathText(m_exe))) return false;

  // The request fits the socket's buffer many times over; it waits there, read or not.
  QByteArray line = QByteArray::fromStdString(m_exe.native()).toPercentEncoding();
  if (IsActivationToken(token)) line += ' ' + kActivationField.toByteArray() + token;
  line += '\n';
  qsizetype sent = 0;
  while (sent < line.size()) {
    const ssize_t count = ::send(fd.Get(), line.constData() + sent,
                                 static_cast<size_t>(line.size() - sent), MSG_NOSIGNAL);
    if (count >= 0) {
      sent += count;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd writable{fd.Get(), POLLOUT, 0};
    const int left = MillisecondsLeft(deadline);
    if (left == 0 || (::poll(&writable, 1, left) < 0 && errno != EINTR)) return false;
  }
  return true;
}

bool SingleInstance::Answer(std::function<void()> comeForward) {
  if (!m_holdsLock || m_listenFd) return false;
  const std::filesystem::path socketPath = InstancePathsFor(*m_folder, m_key).socket;
  sockaddr_un address;
  if (!SocketAddress(socketPath, &address)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // Whoever holds the lock owns the name; a socket file left there is stale.
  ::unlink(socketPath.c_str());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  // The folder already keeps others out; the socket itself is the owner's only.
  if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
    ::unlink(socketPath.c_str());
    return false;
  }
  m_comeForward = std::move(comeForward);
  m_listenFd = std::move(fd);
  m_listening = std::make_unique<QSocketNotifier>(m_listenFd.Get(), QSocketNotifier::Read, this);
  QObject::connect(m_listening.get(), &QSocketNotifier::activated, this,
                   [this] { OnConnectable(); });
  return true;
}

void SingleInstance::OnConnectable() {
  for (;;) {
    UniqueFd peer(::accept4(m_listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) PauseAccepting();
      return;  // EAGAIN: the backlog is empty
    }
    if (!PeerIsThisUser(peer.Get())) continue;  // closed unheard
    auto* request = new Request(std::move(peer), this);
    m_pending.push_back(request);
    QObject::connect(request, &QSocketNotifier::activated, this,
                     [this, request] { OnReadable(request); });
    OnReadable(request);  // a busy copy finds the whole line waiting
    // A silent connection costs a descriptor for as long as it is kept: past the bound
    // the one that has kept silent longest goes.
    if (std::ssize(m_pending) > kPendingRequests) HangUp(m_pending.front());
  }
}

// The connection stays queued and the socket readable while accept cannot succeed
// (no descriptor left, in this process or the system): watching it meanwhile would
// spin the event loop.
void SingleInstance::PauseAccepting() {
  m_listening->setEnabled(false);
  if (m_acceptPause == 0) m_acceptPause = startTimer(kAcceptPause);
}

void SingleInstance::ResumeAccepting() {
  if (m_acceptPause != 0) killTimer(m_acceptPause);
  m_acceptPause = 0;
  if (m_listening) m_listening->setEnabled(true);
}

void SingleInstance::timerEvent(QTimerEvent*) {
  ResumeAccepting();  // the pause is its only timer
}

void SingleInstance::HangUp(Request* request) {
  const auto found = std::find(m_pending.begin(), m_pending.end(), request);
  if (found == m_pending.end()) return;
  m_pending.erase(found);
  request->Finish();
  ResumeAccepting();  // its descriptor is free again
}

void SingleInstance::OnReadable(Request* request) {
  QByteArray& received = request->Received();
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::recv(request->Fd(), chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;  // the rest of the line is still coming
    if (count <= 0) break;                     // hung up, or failed, before the line ended
    received.append(chunk, count);
    const qsizetype end = received.indexOf('\n');
    if (end >= 0 && end < kMaxRequest) {
      // One request per connection.
      const QList<QByteArray> fields = received.left(end).split(' ');
      const QString asked = QFile::decodeName(QByteArray::fromPercentEncoding(fields.first()));
      QByteArray token;
      for (const QByteArray& field : fields.mid(1)) {
        if (field.startsWith(kActivationField)) token = field.mid(kActivationField.size());
      }
      HangUp(request);
      if (SameExecutable(asked, PathText(m_exe)) && m_comeForward) {
        m_requestToken = IsActivationToken(token) ? token : QByteArray();
        m_comeForward();
        m_requestToken.clear();
      }
      return;
    }
    if (received.size() >= kMaxRequest) break;
  }
  HangUp(request);
}
