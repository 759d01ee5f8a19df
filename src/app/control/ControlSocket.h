// Where a program's control socket sits, and the socket itself: a Unix
// stream socket, never on the network. The user's program puts it at
// $XDG_RUNTIME_DIR/korimo/control (the folder made mode 0700, and used only
// when it is this user's and 0700), the service where --control says
// (/run/korimo/control). A lock beside it (flock on PATH.lock, held for the
// program's life: a killed program holds nothing) decides which program
// owns the path: a second program that finds the lock held serves without
// a control socket; one that finds it free replaces a socket file a killed
// program left. On an orderly end the socket file goes.
//
// Thread contract: SettleControlPlace and TControlSocket's making and end
// on the main thread; the listening descriptor is then the control
// thread's to accept on (TControlServer).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/model/StartSettings.h"
#include "base/FileLock.h"

namespace korimo {

// The default path under a runtime folder: RUNTIME/korimo/control.
std::string DefaultControlPath(const std::string& runtimeDir);
// Where the service's socket is: /run/korimo/control.
inline constexpr const char* kServiceControlPath = "/run/korimo/control";

// Settles `control` as the command line left it: --control off or no
// --control and no runtime folder (`runtimeDir`, XDG_RUNTIME_DIR, null or
// empty) leave no path (the latter said in one line on `err`); without
// --control the default path; a relative path is made absolute from the
// working folder now, before --directory moves it. Resolves --control-group's name. Returns 2
// (after a line on `err`) when the group is unknown, else nothing.
std::optional<int> SettleControlPlace(TControlSettings& control, const char* runtimeDir, FILE* err);

// A bound, listening control socket and the lock that makes its path this
// program's.
class TControlSocket {
 public:
  // Opens the socket where `control` says: the folder checked (or made),
  // the lock taken, a stale socket file replaced, the socket bound, its
  // file given the group and mode 0660 with a group (else 0600), and
  // listening. Null, with the reason in `why`, when it cannot be made (the
  // path is another live program's, the folder is not this user's, a call
  // failed).
  static std::unique_ptr<TControlSocket> Open(const TControlSettings& control, std::string& why);
  // Removes the socket file, then closes the socket and lets the lock go.
  ~TControlSocket();
  TControlSocket(const TControlSocket&) = delete;
  TControlSocket& operator=(const TControlSocket&) = delete;

  int Fd() const { return ListenFd; }
  const std::string& Path() const { return SocketPath; }

 private:
  TControlSocket(int listenFd, std::unique_ptr<TFileLock> lock, std::string path)
      : ListenFd(listenFd), Lock(std::move(lock)), SocketPath(std::move(path)) {}
  const int ListenFd;
  const std::unique_ptr<TFileLock> Lock;
  const std::string SocketPath;
};

}  // namespace korimo
