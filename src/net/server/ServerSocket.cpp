// The component over the listener: its settings while closed, and opening and closing it.
#include "net/server/ServerSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "base/ThreadCheck.h"
#include "net/server/Progress.h"

namespace korimo {

using namespace progress;

TServerSocket::TServerSocket() { Socket.SetCacheSize(kThreadCacheSize); }

TServerSocket::~TServerSocket() = default;

bool TServerSocket::Active() const { return Loading ? RecordedActive : Socket.IsConnected(); }

void TServerSocket::SetActive(bool value) {
  if (Loading) {
    RecordedActive = value;
    return;
  }
  if (value == Socket.IsConnected()) return;
  if (value) {
    Socket.Open(PortValue, ServiceName);
  } else {
    Socket.CloseAndJoinThreads();
  }
}

namespace {
const std::string& InUseMessage() {
  static const std::string k = Sjis("使用中のソケットは値を変更できません");
  return k;
}
}  // namespace

void TServerSocket::SetPort(int port) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  PortValue = port;
}

void TServerSocket::SetService(const std::string& service) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  ServiceName = service;
}

void TServerSocket::SetLimits(const TServerLimits& limits) {
  if (!Loading && Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetLimits(limits);
}

void TServerSocket::SetServerType(TServerType type) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.ServerType = type;
}

void TServerSocket::SetHandOff(THandOffQueue* handOff) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetHandOff(handOff);
}

void TServerSocket::SetBindHelper(std::string path) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.SetBindHelper(std::move(path));
}

void TServerSocket::SetCorkConnections(bool on) {
  if (Socket.IsConnected()) throw ESocketError(InUseMessage());
  Socket.CorkConnections = on;
}

void TServerSocket::Loaded() {
  Loading = false;
  if (RecordedActive) Socket.Open(PortValue, ServiceName);
}

}  // namespace korimo
