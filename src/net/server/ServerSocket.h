// The threaded connection server as the operator window holds it. Its
// parts, one header each: ServerWinSocket.h (the listener),
// ServerAcceptThread.h, ServerClientThread.h (the workers),
// ServerClientWinSocket.h (a connection); each record beside its type.
#pragma once

#include <string>

#include "net/server/ListenerSettings.h"
#include "net/server/ServerAcceptThread.h"
#include "net/server/ServerClientThread.h"
#include "net/server/ServerClientWinSocket.h"
#include "net/server/ServerWinSocket.h"

namespace korimo {

// The server component on the operator window. Its owner's thread (the
// main thread: opening and closing check it).
class TServerSocket {
 public:
  TServerSocket();
  ~TServerSocket();

  // Owner's thread.
  bool Active() const;
  // While loading, only records the value; Loaded() then opens. Otherwise
  // true opens and false closes; raises ESocketError when opening fails.
  // Owner's thread.
  void SetActive(bool value);
  // The settings the listener opens with. Their setters raise ESocketError
  // (in use) while it is open. Owner's thread, while closed.
  int Port() const { return Settings.Port; }
  void SetPort(int port);
  const std::string& Service() const { return Settings.Service; }
  void SetService(const std::string& service);
  void SetCorkConnections(bool on);
  // Any thread; takes ListGuard.
  int ThreadCacheSize() { return Socket.ThreadCacheSize(); }
  // Any time, open or closed. Any thread; takes ListGuard.
  void SetThreadCacheSize(int n) { Socket.SetCacheSize(n); }
  // Owner's thread, while closed, as every setter below.
  void SetLimits(const TServerLimits& limits);
  void SetOnGetThread(TGetThreadEvent handler);
  void SetOnWorkerError(TWorkerErrorEvent handler);
  // See TListenerSettings::HandOff.
  void SetHandOff(THandOffQueue* handOff);
  void SetBindHelper(std::string path);

  // End of loading: opens the server when Active was set meanwhile.
  // Owner's thread.
  void Loaded();
  // Owner's thread; the listener's own members say who may call them.
  TServerWinSocket& ServerSocket() { return Socket; }

 private:
  // Raises ESocketError (in use) while the listener is open.
  void RequireClosed() const;

  TServerWinSocket Socket;
  TListenerSettings Settings;
  bool Loading = true;
  bool RecordedActive = false;
};

}  // namespace korimo
