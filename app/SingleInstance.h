// SPDX-License-Identifier: MIT
// One running copy per executable path: a lock file marks the running copy and names
// its executable, its local (AF_UNIX) socket announces its main window, and a later
// launch leaves a come-forward request on that socket and ends.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

class QSocketNotifier;

// The running executable's full path, links resolved (/proc/self/exe); empty when
// it cannot be read.
std::filesystem::path ExecutablePath();

// The folder for the lock and the socket: xdgRuntimeDir when it is an absolute path
// to a directory of this user that nobody else may enter; otherwise
// <tmpBase>/horvane-<uid>, created with mode 0700 and accepted on the same terms
// (and only if it is no symbolic link). Nothing when neither qualifies.
std::optional<std::filesystem::path> PrivateRuntimeFolder(
    const char* xdgRuntimeDir, const std::filesystem::path& tmpBase = "/tmp");

// The name shared by the lock and the socket of one executable: "horvane-" and 32
// hex digits of the SHA-256 of the path's bytes. Letter case counts.
std::string InstanceKey(const std::filesystem::path& exe);

struct InstancePaths {
  std::filesystem::path lock;    // <folder>/<key>.lock
  std::filesystem::path socket;  // <folder>/<key>.sock
};
InstancePaths InstancePathsFor(const std::filesystem::path& folder, const std::string& key);

// The token a launcher hands a new process so that the window system lets its window
// take the focus: XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (the same
// token on Wayland desktops). Unsets both, so that no child reuses it. Empty when
// neither holds an activation token.
QByteArray TakeActivationToken();

// True for a token that may travel in a come-forward request and reach the window
// system: 1 to 255 printable ASCII characters, no space.
bool IsActivationToken(const QByteArray& token);

// Lives on the thread whose event loop serves the requests; the notifiers of its
// socket and of the requests being read are its children.
class SingleInstance final : public QObject {
 public:
  enum class Start {
    Running,     // this copy holds the lock; later launches hand over to it
    HandedOver,  // the running copy has this copy's request to come forward; end
    Unchecked,   // no lock to be had, or the running copy's window never showed: go on
  };

  static constexpr int kAttempts = 40;
  static constexpr std::chrono::milliseconds kInterval{250};
  // Connections read at once; a new one makes the oldest of them give way. A launch
  // sends its line as soon as it connects, so only a silent connection is kept waiting.
  static constexpr int kPendingRequests = 8;
  // How long a connection may take to send its line before it is hung up on.
  static constexpr std::chrono::milliseconds kRequestDeadline{1000};
  // How long accepting rests when the process has no descriptor left for a connection.
  static constexpr std::chrono::milliseconds kAcceptPause{250};

  // folder: where the lock and socket live (nothing: no check at all). key: their
  // name. exe: the path a request names and an answer is compared with.
  SingleInstance(std::optional<std::filesystem::path> folder, std::string key,
                 std::filesystem::path exe, int attempts = kAttempts,
                 std::chrono::milliseconds interval = kInterval);
  // The production form: the key is InstanceKey(exe).
  static std::unique_ptr<SingleInstance> ForExecutable(std::optional<std::filesystem::path> folder,
                                                       std::filesystem::path exe);
  ~SingleInstance() override;

  // Takes the lock, or hands over to the copy that holds it: as soon as that copy's
  // window is announced (its socket takes connections and its lock names this
  // executable, letter case ignored) the request is left there, to be served when
  // that copy's event loop runs again, and this returns HandedOver at once, busy
  // copy or not. Up to `attempts` looks, `interval` apart, for a window that is not
  // there yet; blocks for at most about attempts x interval. The request carries
  // `activationToken` when it is one (IsActivationToken). Call once.
  Start Claim(const QByteArray& activationToken = {});

  // The looks Claim made for the running copy's window: 0 when it took the lock at
  // once, 1 when it handed over at the first look.
  int Looks() const { return m_looks; }

  // For the copy that holds the lock, once its main window exists: announces the
  // window, and from then on each request naming this executable (letter case
  // ignored) calls comeForward from the event loop. Returns false when this copy
  // does not hold the lock or cannot listen.
  bool Answer(std::function<void()> comeForward);

  // While comeForward runs: the activation token the request carried, else empty.
  const QByteArray& RequestActivationToken() const { return m_requestToken; }

 private:
  class Request;

  bool TryLock();
  QByteArray HolderBytes() const;  // the lock file's content, up to the request bound
  QString HolderPath() const;
  bool LeaveRequest(std::chrono::steady_clock::time_point deadline, const QByteArray& token);
  void OnConnectable();
  void OnReadable(Request* request);
  void HangUp(Request* request);  // once per request; lets accepting resume
  void PauseAccepting();
  void ResumeAccepting();
  void timerEvent(QTimerEvent* event) override;  // the pause is over

  std::optional<std::filesystem::path> m_folder;
  std::string m_key;
  std::filesystem::path m_exe;
  int m_attempts;
  std::chrono::milliseconds m_interval;
  UniqueFd m_lockFd;  // held open (and locked) while this copy runs
  bool m_holdsLock = false;
  int m_looks = 0;
  UniqueFd m_listenFd;                           // the announced window's socket, listening
  std::unique_ptr<QSocketNotifier> m_listening;  // on m_listenFd; goes before it
  int m_acceptPause = 0;                         // its timer while m_listening is off
  std::vector<Request*> m_pending;               // being read, oldest first; children
  std::function<void()> m_comeForward;
  QByteArray m_requestToken;
};
