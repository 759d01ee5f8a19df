// The component over the listener: its settings while closed, and opening and closing it with them.
#include "net/server/ServerSocket.h"

#include <unistd.h>

namespace korimo {

// The cache size is given to the listener before any open; the listener keeps it across closes,
// since its close sequence restores it.
TServerSocket::TServerSocket() { Socket.SetCacheSize(kThreadCacheSize); }

TServerSocket::~TServerSocket() = default;

// While loading, this reads back the recorded value rather than the listener's state, so a
// SetActive(true) before Loaded reports true.
bool TServerSocket::Active() const { return Loading ? RecordedActive : Socket.IsConnected(); }

void TServerSocket::SetActive(bool value) {
  if (Loading) {
    RecordedActive = value;
    return;
  }
  // Asking for the current state does nothing, so reopening with changed settings needs a close
  // first.
  if (value == Socket.IsConnected()) return;
  if (value) {
    // Open copies Settings into the listener, which uses that copy from then on.
    Socket.Open(Settings);
  } else {
    Socket.CloseAndJoinThreads();
  }
}

void TServerSocket::RequireClosed() const {
  static const std::string inUse = Sjis("使用中のソケットは値を変更できません");
  if (Socket.IsConnected()) throw ESocketError(inUse);
}

void TServerSocket::SetPort(int port) {
  RequireClosed();
  Settings.Port = port;
}

void TServerSocket::SetService(const std::string& service) {
  RequireClosed();
  Settings.Service = service;
}

void TServerSocket::SetLimits(const TServerLimits& limits) {
  RequireClosed();
  Settings.Limits = limits;
}

void TServerSocket::SetHandOff(THandOffQueue* handOff) {
  RequireClosed();
  Settings.HandOff = handOff;
}

void TServerSocket::SetBindHelper(std::string path) {
  RequireClosed();
  Settings.BindHelper = std::move(path);
}

void TServerSocket::SetCorkConnections(bool on) {
  RequireClosed();
  Settings.CorkConnections = on;
}

void TServerSocket::SetOnGetThread(TGetThreadEvent handler) {
  RequireClosed();
  Settings.OnGetThread = std::move(handler);
}

void TServerSocket::SetOnWorkerError(TWorkerErrorEvent handler) {
  RequireClosed();
  Settings.OnWorkerError = std::move(handler);
}

void TServerSocket::Loaded() {
  Loading = false;
  // Loading is cleared before opening, so if Open raises ESocketError later SetActive calls act
  // directly.
  if (RecordedActive) Socket.Open(Settings);
}

}  // namespace korimo
